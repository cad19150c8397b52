// The libpng glue of this module's PNG readers and writers: the error and
// warning handlers, reading from and writing to memory, and the header checks
// every reader makes. libpng reports through longjmp, so everything between
// setjmp and the calls that may jump holds only plain data; C++ objects live
// in the caller. The error pointer handed to libpng is always a char[256].
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.h"

namespace vk::png_io {

inline constexpr std::size_t kErrorBytes = 256;

// PNG bytes being read (the io pointer of a reader).
struct ReadState {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  char error[kErrorBytes] = {};
};

// Error handler: the message into the char[256] error pointer, then longjmp.
void on_error(png_structp png, png_const_charp msg);
void on_warning(png_structp png, png_const_charp msg);
// Reads from the ReadState io pointer; short data is a PNG error.
void on_read(png_structp png, png_bytep out, png_size_t len);
// Appends to the std::string io pointer.
void on_write(png_structp png, png_bytep data, png_size_t len);
void on_flush(png_structp png);

// Reads the header under the size limit (kMaxImageSide) and checks that the
// image data present in st's bytes can hold what the header declares (deflate
// makes at most 1032 bytes of one, so a short file declaring a huge picture
// fails here, before anything is allocated), then expands palettes, grey
// below 8 bits and tRNS. False with st.error on failure.
bool begin_read(png_structp png, png_infop info, ReadState& st, png_uint_32& width,
                png_uint_32& height, int& bit_depth, int& color_type);

// After the transformations are set up and png_read_update_info: false with
// st.error when the decoded rows (rowbytes x height) need more than
// `max_bytes`.
bool check_budget(png_structp png, png_infop info, ReadState& st, std::uint64_t max_bytes);

// Reads every row into `rows` and the end of the file. False with the error
// in the reader's error text on failure.
bool read_rows(png_structp png, png_infop info, png_bytep* rows);

// Where row y goes, asked for just before its data is read.
using RowAt = png_bytep (*)(void* ctx, png_uint_32 y);

// Reads a non-interlaced image row by row, then the end of the file. False
// with the error in the reader's error text on failure.
bool read_rows_as_they_come(png_structp png, png_infop info, png_uint_32 height, RowAt row_at,
                            void* ctx);

// Told that rows [0, rows) of a non-interlaced image are complete.
using RowsDone = std::function<void(png_uint_32 rows)>;
// The rows between two calls of a RowsDone.
inline constexpr png_uint_32 kRowsPerReport = 16;

// Decodes the image (after png_read_update_info) into `out`, `row_elems`
// elements per row. A non-interlaced image grows `out` row by row as the data
// arrives (its capacity is only reserved, so rows never move), so data that
// ends or breaks early costs the rows it held, not the whole picture; every
// kRowsPerReport rows it calls `rows_done`, if given. An interlaced one needs
// every row at once. False with st.error on failure.
template <class T>
bool read_image(png_structp png, png_infop info, ReadState& st, std::vector<T>& out,
                std::size_t row_elems, png_uint_32 height, const RowsDone& rows_done = {}) {
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  std::vector<png_bytep> rows;
  try {
    out.reserve(row_elems * height);
    platform::prefer_huge_pages(out.data(), row_elems * height * sizeof(T));
    if (interlaced) {
      out.resize(row_elems * height);
      rows.resize(height);
    }
  } catch (const std::bad_alloc&) {
    std::snprintf(st.error, sizeof st.error, "out of memory");
    return false;
  }
  if (interlaced) {
    for (png_uint_32 y = 0; y < height; ++y)
      rows[y] = reinterpret_cast<png_bytep>(out.data() + std::size_t(y) * row_elems);
    return read_rows(png, info, rows.data());
  }
  struct Grow {
    std::vector<T>* out;
    std::size_t row_elems;
    const RowsDone* rows_done;
  } grow{&out, row_elems, rows_done ? &rows_done : nullptr};
  const RowAt row_at = [](void* ctx, png_uint_32 y) -> png_bytep {
    auto* g = static_cast<Grow*>(ctx);
    if (g->rows_done && y > 0 && y % kRowsPerReport == 0) (*g->rows_done)(y);
    g->out->resize((std::size_t(y) + 1) * g->row_elems);  // within the reserved capacity
    return reinterpret_cast<png_bytep>(g->out->data() + std::size_t(y) * g->row_elems);
  };
  return read_rows_as_they_come(png, info, height, row_at, &grow);
}

// libpng's read structures over PNG bytes (which must outlive it), freed with
// it. Not ready when libpng could not allocate them.
class Reader {
 public:
  explicit Reader(std::string_view bytes);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ready() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }
  ReadState& state() { return st_; }
  const char* error() const { return st_.error; }

 private:
  ReadState st_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// libpng's write structures appending to `out`, freed with it. Not ready when
// libpng could not allocate them.
class Writer {
 public:
  explicit Writer(std::string& out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool ready() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }
  const char* error() const { return error_; }

 private:
  char error_[kErrorBytes] = {};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace vk::png_io
