// RGBA8 images: PNG decoding and encoding, and the separable resampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/error.h"

namespace vk {

// Images from outside are refused above this many pixels on either side,
// before any pixel memory is allocated.
inline constexpr std::uint32_t kMaxImageSide = 16384;

// 8 bits per channel, R G B A, rows top to bottom without gaps, straight
// (not premultiplied) alpha.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  Image() = default;
  // A zeroed image of the given size; a large one on huge pages where the
  // system has them.
  Image(std::uint32_t w, std::uint32_t h);
  bool empty() const { return width == 0 || height == 0; }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + std::size_t(y) * width * 4; }
  const std::uint8_t* row(std::uint32_t y) const {
    return pixels.data() + std::size_t(y) * width * 4;
  }
  bool operator==(const Image&) const = default;
};

// What one picture from outside may cost: the bytes of its file, and the
// bytes of its samples as decoded (checked against the header before any pixel
// memory is allocated).
struct PictureBudget {
  std::size_t file_bytes = std::size_t(1) << 30;
  std::uint64_t decoded_bytes = UINT64_MAX;
};

// Pictures that are only shown shrunk (thumbnails, garage previews): a real
// one is a few megapixels; a larger one is refused at once instead of costing
// gigabytes and seconds.
inline constexpr PictureBudget kDisplayPictureBudget{std::size_t(64) << 20, std::uint64_t(128)
                                                                                << 20};

// Decodes PNG bytes of any colour type and bit depth into RGBA8. Sizes above
// kMaxImageSide, a declared size beyond what the image data present can hold,
// decoded pixels above `max_decoded_bytes` (all refused before pixel memory is
// allocated), truncated and malformed data give an Image error.
Result<Image> decode_png(std::string_view bytes, std::uint64_t max_decoded_bytes = UINT64_MAX);

// Told, as a picture decodes, that its rows [0, rows) are complete; they lie
// width * 4 bytes apart from `pixels` on and stay there. Called on the
// decoding thread every few rows of a non-interlaced picture and once all rows
// are in (an interlaced one only then).
using RowsDecoded = std::function<void(const std::uint8_t* pixels, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t rows)>;
// decode_png into `image`, telling `on_rows` of the rows as they arrive so
// that they can be used before the rest. The rows reported stay readable in
// `image` until the caller lets go of it, also when decoding then fails.
Status decode_png_into(std::string_view bytes, std::uint64_t max_decoded_bytes, Image& image,
                       const RowsDecoded& on_rows);
// Reads a PNG file through the bounded reader (regular files only, at most
// budget.file_bytes; an Io error when it cannot be read) and decodes it.
Result<Image> read_png_file(const std::filesystem::path& path, const PictureBudget& budget = {});
// Encodes an RGBA8 image as PNG bytes.
Result<std::string> encode_png(const Image& image);

enum class ResizeFilter {
  Triangle,  // bilinear tent, radius 1 (scaled up when shrinking)
  Lanczos3,  // windowed sinc, radius 3 (scaled up when shrinking)
};

// Resamples to new_width x new_height (each at least 1) with a separable
// filter: normalised weights, edge pixels clamped, straight alpha, rows spread
// over the data-parallel pool. The same size gives a copy.
Image resize(const Image& image, std::uint32_t new_width, std::uint32_t new_height,
             ResizeFilter filter);

}  // namespace vk
