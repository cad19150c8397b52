// Fuzzes the readers of the game's files. The first byte picks the reader;
// the rest is the file. Properties: no crash or escaped exception, and a
// rewrite of any readable object is itself readable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ac_evo/saved_cars.h"
#include "ac_evo_link/external_livery.h"
#include "base/strict_json.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      vk::StrictJsonOptions options;
      options.bom = vk::StrictJsonOptions::Bom::Skip;
      options.repeats = vk::StrictJsonOptions::Repeats::LastWins;
      auto doc = vk::parse_strict_json(bytes, options);
      if (!doc) return 0;
      vk::prefix_texture_paths(*doc, "../x/");
      if (vk::set_external_livery_guid(*doc, "00000000-0000-0001-0000-00000000000a", "../y/")) {
        std::string text;
        try {
          text = doc->dump(2);
        } catch (const nlohmann::json::exception&) {
          return 0;  // text that is not UTF-8: refused by the writer
        }
        auto again = vk::parse_strict_json(text);
        require(again.ok());
        require((*again)["car_guid"] == "00000000-0000-0001-0000-00000000000a");
      }
      break;
    }
    case 1:
      (void)vk::external_livery_guid_of(bytes);
      break;
    case 2:
      (void)vk::livery_paint_of(bytes);
      break;
    case 3: {
      for (const vk::Paint& p : vk::read_file_paint(bytes)) require(p.color || p.paint);
      (void)vk::parse_guid(bytes);
      (void)vk::linker_for_guid(bytes);
      break;
    }
  }
  return 0;
}
