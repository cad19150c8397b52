// Fuzzes ACC's menuSettings.json reader, the strict JSON reader under every
// option and PNG decoding. The first byte picks the reader, the rest is the
// input. Properties: no crash or escaped exception; every JSON error ends with
// its position; a decoded image has the pixels its size says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strict_json.h"
#include "dds/menu_settings.h"
#include "texture/image.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto m = vk::parse_menu_settings(bytes);
      if (!m) require(m.error().detail.find(" at line ") != std::string::npos);
      break;
    }
    case 1: {
      vk::StrictJsonOptions o;
      o.bom = (data[0] & 8) ? vk::StrictJsonOptions::Bom::Skip : vk::StrictJsonOptions::Bom::Refuse;
      o.repeats = (data[0] & 16) ? vk::StrictJsonOptions::Repeats::LastWins
                                 : vk::StrictJsonOptions::Repeats::Refuse;
      o.signed_64 = (data[0] & 32) != 0;
      auto doc = vk::parse_strict_json(bytes, o);
      if (!doc) {
        require(doc.error().detail.find(" at line ") != std::string::npos);
        break;
      }
      // What was read is written and read again to the same tree.
      std::string text;
      try {
        text = doc->dump();
      } catch (const nlohmann::json::exception&) {
        break;
      }
      vk::StrictJsonOptions again_options;
      again_options.signed_64 = o.signed_64;
      auto again = vk::parse_strict_json(text, again_options);
      require(again.ok());
      require(again->dump() == text);
      break;
    }
    case 2: {
      auto image = vk::decode_png(bytes);
      if (image) require(image->pixels.size() == std::size_t(image->width) * image->height * 4);
      break;
    }
  }
  return 0;
}
