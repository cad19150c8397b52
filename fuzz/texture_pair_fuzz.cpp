// Fuzzes the texture-pair reader: the first byte gives the header's length,
// the header follows, the rest is the data file. Properties: no crash, a
// header that reads has sane sizes, and data shorter than the image is
// refused without being decoded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ac_evo/texture_pair.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t header_size = std::min<std::size_t>(data[0], all.size());
  auto header = vk::parse_texture_header(all.substr(0, header_size));
  if (!header) return 0;
  require(header->width >= 1 && header->width <= 16384 && header->height >= 1 &&
          header->height <= 16384);
  require(header->tile_width >= 1 && header->tile_height >= 1);
  const std::string_view bytes = all.substr(header_size);
  auto image = vk::decode_texture_bytes(*header, bytes);
  require(image.ok() == (bytes.size() >= vk::texture_image_bytes(*header)));
  if (image) require(image->width == header->width && image->height == header->height);
  return 0;
}
