/*
 * Decodes PNG bytes into RGBA8 images, encodes them again and resamples them. Decoding checks
 * signature, header and budget in that order and only then reads rows into the pixels; decode_png
 * and read_png_file both end in decode_png_into. libpng reports errors by a long jump, so the
 * set-up and writing calls sit in small helpers that return false, and their callers turn the
 * error text into an AppError. resize works out weighted taps for both axes, then runs a
 * horizontal pass into floats and a vertical pass back into bytes.
 */
#include "texture/image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <numbers>

#include <oneapi/tbb/parallel_for.h>

#include "platform/memory.h"
#include "platform/read_file.h"
#include "texture/png_io.h"

namespace vk {

Image::Image(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
  // Widened before multiplying: 32768 x 32768 x 4 is 2^32, which would wrap to 0 in 32 bits.
  platform::size_fresh_buffer(pixels, std::size_t(w) * h * 4);
}

namespace {

using png_io::ReadState;

// Reads the header and sets up the RGBA8 transformations. Returns false with
// st.error on failure.
bool png_read_header(png_structp png, png_infop info, ReadState& st, png_uint_32& w,
                     png_uint_32& h) {
  int bit_depth = 0, color_type = 0;
  if (!png_io::begin_read(png, info, st, w, h, bit_depth, color_type)) return false;
  // A jump target is valid only while the function that set it is running, so this one sets its
  // own after begin_read has returned. A libpng error below lands here and returns false.
  if (setjmp(png_jmpbuf(png))) return false;
  if (bit_depth == 16) png_set_strip_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  // Adds an opaque alpha byte to pixels that have none; pixels with alpha keep theirs.
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Has to follow the transformations above, since it applies them to the row size that the next
  // check reads. A layout that did not come out as four bytes per pixel would not fit the row
  // length decode_png_into passes on.
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(w) * 4) {
    std::snprintf(st.error, sizeof st.error, "unsupported PNG pixel layout");
    return false;
  }
  return true;
}

bool png_write_all(png_structp png, png_infop info, std::uint32_t w, std::uint32_t h,
                   png_bytep* rows) {
  // This function holds no object with a destructor, because a jump back here would skip it; the
  // row table therefore belongs to encode_png.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

Status decode_png_into(std::string_view bytes, std::uint64_t max_decoded_bytes, Image& image,
                       const RowsDecoded& on_rows) {
  // Starts from an empty image, so a refusal before the size is set below leaves no old pixels
  // behind.
  image = Image();
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return AppError::image("not a PNG file");
  png_io::Reader reader(bytes);
  if (!reader.ready()) return AppError::image("out of memory");
  png_uint_32 w = 0, h = 0;
  if (!png_read_header(reader.png(), reader.info(), reader.state(), w, h) ||
      !png_io::check_budget(reader.png(), reader.info(), reader.state(), max_decoded_bytes))
    return AppError::image(reader.error());
  image.width = w;
  image.height = h;
  // The pixels' capacity is reserved at once (rows only grow into it), so the
  // rows reported keep their address.
  png_io::RowsDone rows_done;
  if (on_rows) rows_done = [&](png_uint_32 rows) { on_rows(image.pixels.data(), w, h, rows); };
  if (!png_io::read_image(reader.png(), reader.info(), reader.state(), image.pixels,
                          std::size_t(w) * 4, h, rows_done))
    return AppError::image(reader.error());
  if (on_rows) on_rows(image.pixels.data(), w, h, h);
  return ok_status();
}

Result<Image> decode_png(std::string_view bytes, std::uint64_t max_decoded_bytes) {
  Image image;
  VK_CHECK(decode_png_into(bytes, max_decoded_bytes, image, {}));
  return image;
}

Result<Image> read_png_file(const std::filesystem::path& path, const PictureBudget& budget) {
  const std::string bytes = VK_TRY(platform::read_regular_file(path, budget.file_bytes));
  return decode_png(bytes, budget.decoded_bytes);
}

Result<std::string> encode_png(const Image& image) {
  // The row pointers are computed from width and height alone, so a shorter pixel buffer would be
  // read past its end.
  if (image.empty() || image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return AppError::image("cannot encode an empty or inconsistent image");
  std::string out;
  png_io::Writer writer(out);
  if (!writer.ready()) return AppError::image("out of memory");
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.row(y));
  if (!png_write_all(writer.png(), writer.info(), image.width, image.height, rows.data()))
    return AppError::image(writer.error());
  return out;
}

// ---------------------------------------------------------------------------
// Resampler

namespace {

typedef float v4f __attribute__((vector_size(16)));

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double filter_value(ResizeFilter f, double x) {
  x = std::fabs(x);
  switch (f) {
    case ResizeFilter::Triangle:
      return x < 1.0 ? 1.0 - x : 0.0;
    case ResizeFilter::Lanczos3:
      return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

// Must match the cut-offs in filter_value, since make_taps looks no further than this radius.
double filter_radius(ResizeFilter f) {
  return f == ResizeFilter::Triangle ? 1.0 : 3.0;
}

// The taps of every output position along one axis.
struct Taps {
  std::vector<std::uint32_t> start;  // first source index per output
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;  // into weights
  std::vector<float> weights;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst, ResizeFilter f) {
  Taps t;
  t.start.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  double scale = double(src) / double(dst);
  // Shrinking stretches the filter over all the source pixels that one output covers; enlarging
  // keeps the plain radius. Lanczos3 from 4000 to 1000 has scale 4 and support 12.
  double fscale = std::max(scale, 1.0);
  double support = filter_radius(f) * fscale;
  std::vector<double> w;
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Pixel centres lie at half positions. For 4 to 2 with Triangle, output 0 has centre 1.0 and
    // support 2, so j runs from -1 to 3 with the values 0.25, 0.75, 0.75, 0.25 and 0. The tap at
    // -1 folds onto pixel 0, giving 1.0, 0.75 and 0.25, and dividing by the sum 2 leaves the
    // weights 0.5, 0.375 and 0.125.
    double center = (i + 0.5) * scale;
    long lo = long(std::floor(center - support));
    long hi = long(std::ceil(center + support));
    w.clear();
    double sum = 0.0;
    long first = -1;
    // Taps outside the image are folded onto the edge pixel (clamp to edge).
    std::vector<double> folded;
    for (long j = lo; j <= hi; ++j) {
      double v = filter_value(f, (j + 0.5 - center) / fscale);
      if (v == 0.0) continue;
      long k = std::clamp<long>(j, 0, long(src) - 1);
      if (first < 0) first = k;
      // A zero skipped inside the filter's span is filled in here, so folded[n] stays the weight
      // of pixel first + n.
      if (k - first >= long(folded.size())) folded.resize(k - first + 1, 0.0);
      folded[k - first] += v;
      sum += v;
    }
    if (first < 0 || sum == 0.0) {  // cannot happen for these filters; keep a tap anyway
      first = std::clamp<long>(long(center), 0, long(src) - 1);
      folded.assign(1, 1.0);
      sum = 1.0;
    }
    t.start[i] = std::uint32_t(first);
    t.count[i] = std::uint32_t(folded.size());
    t.offset[i] = std::uint32_t(t.weights.size());
    // Weights that sum to 1 keep a flat colour as it is.
    for (double v : folded) t.weights.push_back(float(v / sum));
  }
  return t;
}

inline v4f load_px(const std::uint8_t* p) {
  return v4f{float(p[0]), float(p[1]), float(p[2]), float(p[3])};
}

inline std::uint8_t to_byte(float v) {
  // Lanczos3 has negative lobes, so a sum can fall below 0 or rise above 255 near sharp edges; the
  // clamp has to come before the cast, which is undefined out of range.
  v = std::nearbyint(v);
  return std::uint8_t(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

Image resize(const Image& image, std::uint32_t new_width, std::uint32_t new_height,
             ResizeFilter filter) {
  new_width = std::max<std::uint32_t>(new_width, 1);
  new_height = std::max<std::uint32_t>(new_height, 1);
  if (image.empty()) return Image(new_width, new_height);
  if (new_width == image.width && new_height == image.height) return image;

  const std::uint32_t sw = image.width, sh = image.height;
  Taps hx = make_taps(sw, new_width, filter);
  Taps vy = make_taps(sh, new_height, filter);

  // Horizontal pass into floats (new_width x sh), then vertical into bytes.
  // The pass writes every element, so the buffer starts uninitialized: its
  // pages are first touched by the threads that fill them, not zeroed by this
  // one beforehand.
  const std::unique_ptr<v4f[]> mid(new v4f[std::size_t(new_width) * sh]);
  platform::prefer_huge_pages(mid.get(), std::size_t(new_width) * sh * sizeof(v4f));
  // Each task writes only its own rows of mid, so no lock is needed. The call returns once all
  // rows are done, which the vertical pass relies on.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, sh, 8),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      for (std::uint32_t y = r.begin(); y < r.end(); ++y) {
                        const std::uint8_t* src = image.row(y);
                        v4f* dst = mid.get() + std::size_t(y) * new_width;
                        for (std::uint32_t x = 0; x < new_width; ++x) {
                          const float* w = hx.weights.data() + hx.offset[x];
                          const std::uint8_t* p = src + std::size_t(hx.start[x]) * 4;
                          v4f acc = {0, 0, 0, 0};
                          for (std::uint32_t k = 0; k < hx.count[x]; ++k)
                            acc += load_px(p + k * 4) * w[k];
                          dst[x] = acc;
                        }
                      }
                    });
  Image out(new_width, new_height);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, new_height, 4),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      std::vector<v4f> acc(new_width);
                      for (std::uint32_t y = r.begin(); y < r.end(); ++y) {
                        std::fill(acc.begin(), acc.end(), v4f{0, 0, 0, 0});
                        const float* w = vy.weights.data() + vy.offset[y];
                        // Adds whole source rows into acc instead of walking down one column at a
                        // time, so mid is read along its rows.
                        for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
                          const v4f* src = mid.get() + std::size_t(vy.start[y] + k) * new_width;
                          float wk = w[k];
                          for (std::uint32_t x = 0; x < new_width; ++x) acc[x] += src[x] * wk;
                        }
                        std::uint8_t* dst = out.row(y);
                        for (std::uint32_t x = 0; x < new_width; ++x)
                          for (int c = 0; c < 4; ++c) dst[x * 4 + c] = to_byte(acc[x][c]);
                      }
                    });
  return out;
}

}  // namespace vk
