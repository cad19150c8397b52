// Fuzzes the readers of the service's replies: the first byte picks the record
// list, the rest is the body. Properties: no crash or escaped exception, every
// error ends with its position, and a list read back from its own JSON form is
// the same list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/records.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void check(const vk::Result<T>& r) {
  if (!r) require(r.error().detail.find(" at line ") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto list = vk::parse_livery_list(body);
      check(list);
      if (list) {
        vk::OrderedJson out = vk::OrderedJson::array();
        for (const auto& l : *list) out.push_back(vk::livery_to_json(l));
        std::string text;
        try {
          text = out.dump();
        } catch (const nlohmann::json::exception&) {
          return 0;  // a text that is not UTF-8 cannot be written back
        }
        auto again = vk::parse_livery_list(text);
        require(again.ok());
        require(*again == *list);
      }
      break;
    }
    case 1:
      check(vk::parse_collection_list(body));
      break;
    case 2:
      check(vk::parse_car_list(body));
      break;
    case 3:
      check(vk::parse_news_list(body));
      break;
    case 4:
      check(vk::parse_current_user(body));
      break;
  }
  return 0;
}
