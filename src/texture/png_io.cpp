/*
 * Connects libpng to memory: bytes come from a ReadState, encoded output is appended to a string,
 * and errors become text plus a jump. A read runs in a fixed order: begin_read checks the header
 * and sets up the expansions, the caller updates libpng's info, check_budget weighs the decoded
 * size, and a row function reads the pixels. Reader and Writer own the libpng structures and the
 * error text that the callbacks fill.
 */
#include "texture/png_io.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "texture/image.h"

namespace vk::png_io {

void on_error(png_structp png, png_const_charp msg) {
  auto* error = static_cast<char*>(png_get_error_ptr(png));
  if (error) std::snprintf(error, kErrorBytes, "%s", msg ? msg : "PNG error");
  // libpng requires that an error handler never returns, so control goes back to the setjmp of the
  // function that is running.
  png_longjmp(png, 1);
}

// Warnings are dropped; libpng's default handler would print them to stderr.
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t len) {
  auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
  // Comparing with the remainder avoids the overflow that offset + len could have; offset never
  // passes size, so the subtraction cannot wrap.
  if (len > st->size - st->offset) png_error(png, "the PNG data is truncated");
  std::memcpy(out, st->data + st->offset, len);
  st->offset += len;
}

void on_write(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

// The string needs no flush, but with a null function libpng would fall back to its default, which
// treats the io pointer as a FILE.
void on_flush(png_structp) {}

namespace {

// Deflate codes a run of 258 bytes in two bits at best.
constexpr std::uint64_t kMaxInflateRatio = 1032;

std::uint32_t be32(const char* p) {
  return std::uint32_t(std::uint8_t(p[0])) << 24 | std::uint32_t(std::uint8_t(p[1])) << 16 |
         std::uint32_t(std::uint8_t(p[2])) << 8 | std::uint8_t(p[3]);
}

// The bytes of the IDAT chunks present, as far as the chunk list goes.
std::uint64_t idat_bytes(const char* data, std::size_t size) {
  std::uint64_t total = 0;
  // The chunk list starts after the 8-byte PNG signature.
  std::size_t at = 8;
  while (at <= size && size - at >= 8) {
    const std::uint64_t length = be32(data + at);
    const std::string_view type(data + at + 4, 4);
    // A chunk cut short counts only for what is there: a length of 1000 with 300 bytes left adds
    // 300 and ends the walk.
    const std::uint64_t present = std::min<std::uint64_t>(length, size - at - 8);
    if (type == "IDAT") total += present;
    if (type == "IEND" || present < length) break;
    // Without room for the 4-byte CRC the walk stops, which keeps `at` within `size`.
    if (size - at - 8 - length < 4) break;
    at += std::size_t(8 + length + 4);
  }
  return total;
}

// The bytes of filtered image data the header declares: one filter byte and
// the packed samples per row, per interlace pass.
std::uint64_t declared_data_bytes(std::uint64_t w, std::uint64_t h, unsigned bits_per_pixel,
                                  bool interlaced) {
  const auto rows_bytes = [&](std::uint64_t pw, std::uint64_t ph) -> std::uint64_t {
    if (pw == 0 || ph == 0) return 0;
    // Packed samples round up to whole bytes: 10 pixels of 1 bit take 2 bytes, 3 with the filter
    // byte.
    return ph * (1 + (pw * bits_per_pixel + 7) / 8);
  };
  if (!interlaced) return rows_bytes(w, h);
  static constexpr unsigned kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t total = 0;
  for (const auto& p : kPasses) {
    // Each pass lists x start, y start, x step and y step. For the second pass (start 4, step 8) a
    // width of 5 gives one column and a width of 4 none, so that pass has no filter bytes either.
    const std::uint64_t pw = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
    const std::uint64_t ph = h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0;
    total += rows_bytes(pw, ph);
  }
  return total;
}

}  // namespace

bool begin_read(png_structp png, png_infop info, ReadState& st, png_uint_32& w, png_uint_32& h,
                int& bit_depth, int& color_type) {
  // Errors raised by the libpng calls below land here, with the message already in the error text.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, 64u << 20);
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &w, &h, &bit_depth, &color_type, &interlace, nullptr, nullptr);
  if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide) {
    std::snprintf(st.error, sizeof st.error, "image size %ux%u outside the limit of %u", w, h,
                  kMaxImageSide);
    return false;
  }
  // Taken before the expansions below, since the compressed data holds the file's own layout: a
  // palette image counts one channel here.
  const unsigned bits_per_pixel = unsigned(png_get_channels(png, info)) * unsigned(bit_depth);
  // For example, 1000 x 1000 RGBA at 8 bits declares 4001000 bytes and needs at least 3871 IDAT
  // bytes to pass.
  const std::uint64_t declared =
      declared_data_bytes(w, h, bits_per_pixel, interlace != PNG_INTERLACE_NONE);
  // The chunk header and trailer of a zlib stream are six bytes.
  if (declared > (idat_bytes(st.data, st.size) + 6) * kMaxInflateRatio) {
    std::snprintf(st.error, sizeof st.error, "not enough image data for %ux%u pixels", w, h);
    return false;
  }
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  return true;
}

bool check_budget(png_structp png, png_infop info, ReadState& st, std::uint64_t max_bytes) {
  const std::uint64_t need =
      std::uint64_t(png_get_rowbytes(png, info)) * png_get_image_height(png, info);
  if (need <= max_bytes) return true;
  // The need is rounded up and the limit down, so one byte over a 1 MiB limit reads as 2 MiB
  // against 1.
  std::snprintf(st.error, sizeof st.error,
                "image size %ux%u needs %llu MiB, more than the %llu MiB allowed here",
                unsigned(png_get_image_width(png, info)), unsigned(png_get_image_height(png, info)),
                (unsigned long long)((need + (1u << 20) - 1) >> 20),
                (unsigned long long)(max_bytes >> 20));
  return false;
}

bool read_rows(png_structp png, png_infop info, png_bytep* rows) {
  // Set anew in each reading function, because a jump into one that has already returned is
  // undefined.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // An error after the last row still makes the read fail, although the pixels are already stored.
  png_read_end(png, info);
  return true;
}

bool read_rows_as_they_come(png_structp png, png_infop info, png_uint_32 height, RowAt row_at,
                            void* ctx) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row_at(ctx, y), nullptr);
  png_read_end(png, info);
  return true;
}

Reader::Reader(std::string_view bytes) {
  st_.data = bytes.data();
  st_.size = bytes.size();
  // libpng keeps the addresses of the error text and of st_, so the Reader must stay where it was
  // built.
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, st_.error, on_error, on_warning);
  if (!png_) return;
  info_ = png_create_info_struct(png_);
  if (info_) png_set_read_fn(png_, &st_, on_read);
}

Reader::~Reader() {
  if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
}

Writer::Writer(std::string& out) {
  png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, error_, on_error, on_warning);
  if (!png_) return;
  info_ = png_create_info_struct(png_);
  if (info_) png_set_write_fn(png_, &out, on_write, on_flush);
}

Writer::~Writer() {
  if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
}

}  // namespace vk::png_io
