#include "texture/png_io.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "texture/image.h"

namespace vk::png_io {

void on_error(png_structp png, png_const_charp msg) {
  auto* error = static_cast<char*>(png_get_error_ptr(png));
  if (error) std::snprintf(error, kErrorBytes, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t len) {
  auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
  if (len > st->size - st->offset) png_error(png, "the PNG data is truncated");
  std::memcpy(out, st->data + st->offset, len);
  st->offset += len;
}

void on_write(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

void on_flush(png_structp) {}

bool begin_read(png_structp png, png_infop info, ReadState& st, png_uint_32& w, png_uint_32& h,
                int& bit_depth, int& color_type) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, 64u << 20);
  png_read_info(png, info);
  png_get_IHDR(png, info, &w, &h, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide) {
    std::snprintf(st.error, sizeof st.error, "image size %ux%u outside the limit of %u", w, h,
                  kMaxImageSide);
    return false;
  }
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  return true;
}

bool read_rows(png_structp png, png_infop info, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

Reader::Reader(std::string_view bytes) {
  st_.data = bytes.data();
  st_.size = bytes.size();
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
