/*
 * Handles PNG images in their own channel count with samples of 8 or 16 bits: decoding, encoding,
 * area-averaging scaling and thumbnails as data URLs. The depth decides which of samples8 and
 * samples16 holds the data, and the decoder, the encoder and the scaler branch on it. libpng
 * errors jump back into small helpers that return false, and the public functions turn the error
 * text into an AppError. A thumbnail goes through fit_size, area_scale and encode_png_keep_layout
 * and comes out as base64 text.
 */
#include "texture/pixel_image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "i18n/message.h"
#include "texture/png_io.h"

namespace vk {

namespace {

using png_io::ReadState;

// Reads the header and sets up the transformations; fills the layout.
bool read_header(png_structp png, png_infop info, ReadState& st, PixelImage& image) {
  png_uint_32 w = 0, h = 0;
  int bit_depth = 0, color_type = 0;
  if (!png_io::begin_read(png, info, st, w, h, bit_depth, color_type)) return false;
  if (setjmp(png_jmpbuf(png))) return false;
  if (bit_depth == 16) png_set_swap(png);  // host order for uint16_t samples
  png_set_interlace_handling(png);
  // Applies the transformations, so the channels and depth read below describe the rows as they
  // will arrive, not as the file stores them.
  png_read_update_info(png, info);
  image.width = w;
  image.height = h;
  image.channels = png_get_channels(png, info);
  image.depth = png_get_bit_depth(png, info);
  // The row size has to match the samples exactly, since decode_png_keep_layout counts a row as
  // width * channels samples: 100 RGB pixels at 16 bits must give 100 * 3 * 2 = 600 bytes.
  if (image.channels < 1 || image.channels > 4 || (image.depth != 8 && image.depth != 16) ||
      png_get_rowbytes(png, info) != std::size_t(w) * image.channels * (image.depth / 8)) {
    std::snprintf(st.error, sizeof st.error, "unsupported PNG pixel layout");
    return false;
  }
  return true;
}

bool write_all(png_structp png, png_infop info, const PixelImage& image, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Indexed by channels - 1, so 3 channels give RGB; the caller has checked the range 1 to 4.
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                   PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, image.width, image.height, image.depth, kTypes[image.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first. The call has to follow png_write_info, which gives
  // libpng the bit depth that png_set_swap tests.
  if (image.depth == 16) png_set_swap(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

float fract(float v) {
  return v - std::trunc(v);
}

// One output row band of the area-averaging scaler over samples of type T.
template <typename T>
void scale_samples(const T* src, std::uint32_t w, std::uint32_t h, unsigned c, T* dst,
                   std::uint32_t nw, std::uint32_t nh) {
  const float x_ratio = float(w) / float(nw);
  const float y_ratio = float(h) / float(nh);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return src + (std::size_t(y) * w + x) * c; };
  // Sums need 64 bits: 70000 samples of 65535 already exceed 32.
  std::uint64_t sum_a[4], sum_b[4];
  for (std::uint32_t oy = 0; oy < nh; ++oy) {
    const float bottomf = float(oy) * y_ratio;
    const float topf = bottomf + y_ratio;
    // The output row takes the source rows from bottom up to, but not including, top. From 5 rows
    // to 2 the ratio is 2.5, so the outputs take rows 0 to 2 and 3 to 4, with none shared or lost.
    // The limit h - 1 leaves the last row to an output that starts beyond it. When no source row
    // starts inside the span, bottom equals top and a blend below is used.
    const std::uint32_t bottom = std::min<std::uint32_t>(std::uint32_t(std::ceil(bottomf)), h - 1);
    const std::uint32_t top = std::clamp<std::uint32_t>(std::uint32_t(std::ceil(topf)), bottom, h);
    for (std::uint32_t ox = 0; ox < nw; ++ox) {
      const float leftf = float(ox) * x_ratio;
      const float rightf = leftf + x_ratio;
      const std::uint32_t left = std::min<std::uint32_t>(std::uint32_t(std::ceil(leftf)), w - 1);
      const std::uint32_t right =
          std::clamp<std::uint32_t>(std::uint32_t(std::ceil(rightf)), left, w);
      T* out = dst + (std::size_t(oy) * nw + ox) * c;
      std::fill(sum_a, sum_a + 4, 0);
      std::fill(sum_b, sum_b + 4, 0);
      if (bottom != top && left != right) {
        for (std::uint32_t y = bottom; y < top; ++y)
          for (std::uint32_t x = left; x < right; ++x)
            for (unsigned k = 0; k < c; ++k) sum_a[k] += at(x, y)[k];
        const std::uint64_t n = std::uint64_t(right - left) * (top - bottom);
        // Adding half of n makes the division round to nearest: a sum of 43 over 4 samples gives
        // 45 / 4 = 11.
        for (unsigned k = 0; k < c; ++k) out[k] = T((sum_a[k] + n / 2) / n);
      } else if (bottom != top) {
        // Enlarged across: blend the columns on either side.
        const float f = (fract(leftf) + fract(rightf)) / 2.0f;
        // Here left equals right and is at most w - 1, so column x + 1 exists. From 2 columns to
        // 5, output 1 spans 0.4 to 0.8: left and right are both 1, x is 0 and f is 0.6, so column
        // 0 counts 0.4 and column 1 counts 0.6.
        const std::uint32_t x = right - 1;
        for (std::uint32_t y = bottom; y < top; ++y)
          for (unsigned k = 0; k < c; ++k) {
            sum_a[k] += at(x, y)[k];
            sum_b[k] += at(x + 1, y)[k];
          }
        const float fb = f / float(top - bottom);
        const float fa = (1.0f - f) / float(top - bottom);
        for (unsigned k = 0; k < c; ++k) out[k] = T(fa * float(sum_a[k]) + fb * float(sum_b[k]));
      } else if (left != right) {
        // Enlarged downwards: blend the rows on either side.
        const float f = (fract(topf) + fract(bottomf)) / 2.0f;
        // Since bottom equals top and is at most h - 1, row y + 1 exists.
        const std::uint32_t y = top - 1;
        for (std::uint32_t x = left; x < right; ++x)
          for (unsigned k = 0; k < c; ++k) {
            sum_a[k] += at(x, y)[k];
            sum_b[k] += at(x, y + 1)[k];
          }
        const float fb = f / float(right - left);
        const float fa = (1.0f - f) / float(right - left);
        for (unsigned k = 0; k < c; ++k) out[k] = T(fa * float(sum_a[k]) + fb * float(sum_b[k]));
      } else {
        // Enlarged both ways: blend the four neighbours.
        const float fv = (fract(topf) + fract(bottomf)) / 2.0f;
        const float fh = (fract(leftf) + fract(rightf)) / 2.0f;
        const std::uint32_t x = right - 1, y = top - 1;
        // The t weights belong to row y + 1 and the r weights to column x + 1. With fv 0.25 and fh
        // 0.5, tr and tl are 0.125 and br and bl are 0.375, which add up to 1.
        const float w_tr = fv * fh, w_tl = fv * (1.0f - fh);
        const float w_br = (1.0f - fv) * fh, w_bl = (1.0f - fv) * (1.0f - fh);
        for (unsigned k = 0; k < c; ++k) {
          const float bl = float(at(x, y)[k]), tl = float(at(x, y + 1)[k]);
          const float br = float(at(x + 1, y)[k]), tr = float(at(x + 1, y + 1)[k]);
          out[k] = T(w_br * br + w_tr * tr + w_bl * bl + w_tl * tl);
        }
      }
    }
  }
}

}  // namespace

PixelImage pixel_image_from_rgba8(Image&& image) {
  PixelImage out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 4;
  out.depth = 8;
  out.samples8 = std::move(image.pixels);
  // Clears width and height too; otherwise the source would keep a size without the pixels for it.
  image = Image();
  return out;
}

Result<PixelImage> decode_png_keep_layout(std::string_view bytes, std::uint64_t max_decoded_bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return AppError::image("not a PNG file");
  // The size is refused from the header's own bytes, before libpng reads anything.
  if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
    // The IHDR data follows the 8-byte signature and the chunk's 4-byte length and 4-byte type, so
    // the width is at 16 and the height at 20, high byte first. The bytes 00 00 40 00 give 16384,
    // which is still allowed. The cast to uint8_t comes first because a signed char would spread
    // its sign bit over the higher bytes.
    auto be32 = [&](std::size_t at) {
      return std::uint32_t(std::uint8_t(bytes[at])) << 24 |
             std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
             std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
    };
    const std::uint32_t w = be32(16), h = be32(20);
    if (w > kMaxImageSide || h > kMaxImageSide)
      return AppError::image("image size " + std::to_string(w) + "x" + std::to_string(h) +
                             " outside the limit of " + std::to_string(kMaxImageSide));
  }
  png_io::Reader reader(bytes);
  if (!reader.ready()) return AppError::image("out of memory");
  PixelImage image;
  if (!read_header(reader.png(), reader.info(), reader.state(), image) ||
      !png_io::check_budget(reader.png(), reader.info(), reader.state(), max_decoded_bytes))
    return AppError::image(reader.error());
  const std::size_t row_samples = std::size_t(image.width) * image.channels;
  // Only the vector that fits the depth is filled; read_header has let through no depth but 8 and
  // 16.
  const bool read = image.depth == 8
                        ? png_io::read_image(reader.png(), reader.info(), reader.state(),
                                             image.samples8, row_samples, image.height)
                        : png_io::read_image(reader.png(), reader.info(), reader.state(),
                                             image.samples16, row_samples, image.height);
  if (!read) return AppError::image(reader.error());
  return image;
}

Result<std::string> encode_png_keep_layout(const PixelImage& image) {
  // write_all relies on this check for its colour type index and for row pointers that stay inside
  // the samples.
  const bool consistent =
      image.width > 0 && image.height > 0 && image.channels >= 1 && image.channels <= 4 &&
      (image.depth == 8 ? image.samples8.size() == image.sample_count()
                        : image.depth == 16 && image.samples16.size() == image.sample_count());
  if (!consistent) return AppError::image("cannot encode an empty or inconsistent image");
  std::string out;
  png_io::Writer writer(out);
  if (!writer.ready()) return AppError::image("out of memory");
  const std::size_t row_samples = std::size_t(image.width) * image.channels;
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = image.depth == 8 ? const_cast<png_bytep>(image.samples8.data() + y * row_samples)
                               : reinterpret_cast<png_bytep>(const_cast<std::uint16_t*>(
                                     image.samples16.data() + y * row_samples));
  if (!write_all(writer.png(), writer.info(), image, rows.data()))
    return AppError::image(writer.error());
  return out;
}

PixelImage area_scale(const PixelImage& image, std::uint32_t new_width, std::uint32_t new_height) {
  PixelImage out;
  out.width = new_width;
  out.height = new_height;
  out.channels = image.channels;
  out.depth = image.depth;
  if (image.depth == 8) {
    out.samples8.resize(out.sample_count());
    scale_samples(image.samples8.data(), image.width, image.height, image.channels,
                  out.samples8.data(), new_width, new_height);
  } else {
    out.samples16.resize(out.sample_count());
    scale_samples(image.samples16.data(), image.width, image.height, image.channels,
                  out.samples16.data(), new_width, new_height);
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t box) {
  // The smaller ratio makes the longer side fill the box, and small pictures grow too: with box
  // 512, 2048x1024 and 100x50 both give 512x256. Neither input side may be 0.
  const double r = std::min(double(box) / double(width), double(box) / double(height));
  const auto side = [&](std::uint32_t v) {
    // A very long picture keeps at least one pixel: 4000x2 in a box of 512 has ratio 0.128, and
    // 0.256 rounds to 0.
    return std::max<std::uint32_t>(1, std::uint32_t(std::round(double(v) * r)));
  };
  return {side(width), side(height)};
}

Result<std::string> thumbnail_data_url(const PixelImage& image) {
  // Must come before fit_size, which divides by both sides, and before the scaling, where a size
  // of 0 minus 1 would wrap.
  if (image.width == 0 || image.height == 0)
    return AppError::of(Message("backend.error.convertThumbnail").text("error", "empty image"));
  const auto [w, h] = fit_size(image.width, image.height, 512);
  auto png = encode_png_keep_layout(area_scale(image, w, h));
  if (!png)
    return AppError::of(
        Message("backend.error.convertThumbnail").text("error", png.error().detail));
  return "data:image/png;base64," + base64_encode(*png);
}

}  // namespace vk
