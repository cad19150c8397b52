// Fuzzes the release manifest reader and the version rule. Properties: no crash or escaped
// exception; a readable manifest written back for the page reads again as the same release
// (less the digests, which the page does not get); the version order is antisymmetric.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/release.h"
#include "update/version.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto release = vk::update::read_release(bytes);
  if (release) {
    std::string text;
    try {
      text = vk::update::release_to_json(*release).dump();
    } catch (const nlohmann::json::exception&) {
      return 0;  // text that is not UTF-8: refused by the writer
    }
    auto again = vk::update::read_release(text);
    require(again.ok());
    vk::update::Release stripped = *release;
    stripped.installer_sha256.reset();
    for (auto& f : stripped.files) f.sha256.reset();
    require(*again == stripped);
  }
  // Two version texts split at the first newline.
  const size_t cut = bytes.find('\n');
  if (cut != std::string_view::npos) {
    auto a = vk::update::parse_semver(vk::update::prepare_version(bytes.substr(0, cut)));
    auto b = vk::update::parse_semver(vk::update::prepare_version(bytes.substr(cut + 1)));
    if (a && b) {
      const int ab = vk::update::compare_versions(*a, *b);
      const int ba = vk::update::compare_versions(*b, *a);
      require(ab == -ba);
    }
  }
  return 0;
}
