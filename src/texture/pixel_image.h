// Images in the layout their PNG has: grey, grey with alpha, RGB or RGBA, 8 or
// 16 bits per sample. The garage thumbnails keep that layout from the decoded
// file to the PNG they send back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/error.h"
#include "texture/image.h"

namespace vk {

struct PixelImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::uint8_t depth = 8;     // bits per sample: 8 or 16
  // Samples row by row without gaps, channels interleaved; `samples8` holds
  // them at depth 8, `samples16` at depth 16 (the other one stays empty).
  std::vector<std::uint8_t> samples8;
  std::vector<std::uint16_t> samples16;

  std::size_t sample_count() const { return std::size_t(width) * height * channels; }
  bool operator==(const PixelImage&) const = default;
};

// Takes over the pixels of an RGBA8 image without copying them.
PixelImage pixel_image_from_rgba8(Image&& image);

// Decodes PNG bytes keeping the colour layout and bit depth: palettes become
// RGB (RGBA with transparency), grey below 8 bits becomes 8-bit grey, a
// transparency chunk becomes an alpha channel. Sizes above kMaxImageSide, a
// declared size beyond what the image data present can hold and decoded
// samples above `max_decoded_bytes` are refused before any pixel memory is
// allocated; bad data gives an Image error.
Result<PixelImage> decode_png_keep_layout(std::string_view bytes,
                                          std::uint64_t max_decoded_bytes = UINT64_MAX);

// Encodes in the image's own layout and depth.
Result<std::string> encode_png_keep_layout(const PixelImage& image);

// Scales by area averaging, keeping the layout: each target pixel is the mean
// of the source pixels its rectangle covers (halves rounded up); in a direction
// that is enlarged, the two neighbouring pixels are blended instead. The new
// size must be at least 1 x 1.
PixelImage area_scale(const PixelImage& image, std::uint32_t new_width, std::uint32_t new_height);

// The size that fits `width` x `height` into `box` x `box` keeping the aspect
// ratio (nearest integers, at least 1): the limiting side becomes `box`.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t box);

// The garage picture: fit into 512 x 512 by area averaging, encode as PNG in
// the image's layout, and give "data:image/png;base64,<Base64>". A failed
// encoding gives "backend.error.convertThumbnail" with `error`.
Result<std::string> thumbnail_data_url(const PixelImage& image);

}  // namespace vk
