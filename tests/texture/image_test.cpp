/*
 * Checks the PNG encoder, decoder and file reader together with the resize filters, working on
 * images of four bytes per pixel. The PNG tests build their input in memory, either through the
 * project's own encoder or through libpng directly for colour types and depths that need
 * conversion to RGBA. Damaged input comes from cutting a good file short or rewriting the size in
 * its header. The resize tests compare output with constants worked out from the filter weights,
 * with noise that a fixed seed repeats, or with the same call under another thread limit. Helpers
 * hold no shared state, so the tests can run in any order.
 */
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "support/temp_dir.h"
#include "texture/image.h"

namespace vk {
namespace {

// Fills the image with noise from a seeded generator, one draw per byte and alpha included. Equal
// arguments give equal images, so a failure can be repeated.
Image pattern(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  Image img(w, h);
  std::mt19937 rng(seed);
  for (auto& b : img.pixels) b = std::uint8_t(rng());
  return img;
}

// A PNG of any colour type and depth, written with libpng directly.
std::string write_png_raw(std::uint32_t w, std::uint32_t h, int color_type, int depth,
                          const std::vector<std::uint8_t>& rows_data, bool with_trns = false) {
  std::string out;
  // The null arguments select libpng's default error handling. No setjmp is set up here, so
  // callers must pass a colour type, depth and row size that form a valid PNG.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_color pal[2] = {{10, 20, 30}, {200, 100, 50}};
    png_set_PLTE(png, info, pal, 2);
    // Palette entry 0 stays opaque and entry 1 gets alpha 7, which is where the 7 at the end of
    // the "palette-trns" expectation comes from.
    if (with_trns) {
      png_byte alpha[2] = {255, 7};
      png_set_tRNS(png, info, alpha, 2, nullptr);
    }
  }
  png_write_info(png, info);
  // Rows are packed one after another without padding, so the row size follows from the total. The
  // data length must be a multiple of h and h must not be 0. Two 1-bit pixels in one row give 1 /
  // 1 = 1 byte.
  const std::size_t stride = rows_data.size() / h;
  for (std::uint32_t y = 0; y < h; ++y)
    png_write_row(png, const_cast<png_bytep>(rows_data.data() + y * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Rewrites the size in the IHDR chunk of a PNG (with a valid CRC).
std::string with_ihdr_size(std::string png, std::uint32_t w, std::uint32_t h) {
  // PNG stores integers with the high byte first: 100000 is written as 00 01 86 A0.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
  };
  // The signature takes 8 bytes and the chunk's length and type 4 each, so the width starts at 16
  // and the height at 20. The 13 data bytes end at 29, where the checksum goes. It must be
  // renewed, or the decoder could refuse the file for its checksum instead of its size.
  put(16, w);
  put(20, h);
  std::uint32_t crc = std::uint32_t(
      crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));  // type + 13 data bytes
  put(29, crc);
  return png;
}

TEST(Png, RoundTripKeepsEveryPixel) {
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {1, 1}, {5, 3}, {3, 17}, {64, 64}, {257, 2}}) {
    // The seed depends on the size, so the pictures differ: 1x1 uses 32 and 5x3 uses 158.
    Image img = pattern(w, h, w * 31 + h);
    auto png = encode_png(img);
    ASSERT_TRUE(png.ok());
    auto back = decode_png(*png);
    ASSERT_TRUE(back.ok()) << error_text(back.error());
    EXPECT_EQ(*back, img) << w << "x" << h;
  }
}

TEST(Png, DecodesEveryColourTypeToRgba) {
  struct Case {
    const char* name;
    int type, depth;
    std::vector<std::uint8_t> row;  // two pixels, one row
    bool trns;
    std::array<std::uint8_t, 8> expect;
  };
  // In "gray1" the byte 0x40 is 01000000 in binary and pixels are read from the top bit, giving 0
  // and 1, which widen to 0 and 255. In "rgb16" the high byte of each sample survives: 0x1234
  // becomes 0x12 and 0xABCD becomes 0xAB.
  const std::vector<Case> cases = {
      {"gray8", PNG_COLOR_TYPE_GRAY, 8, {0, 200}, false, {0, 0, 0, 255, 200, 200, 200, 255}},
      {"gray1", PNG_COLOR_TYPE_GRAY, 1, {0x40}, false, {0, 0, 0, 255, 255, 255, 255, 255}},
      {"gray-alpha",
       PNG_COLOR_TYPE_GRAY_ALPHA,
       8,
       {9, 10, 250, 0},
       false,
       {9, 9, 9, 10, 250, 250, 250, 0}},
      {"rgb16",
       PNG_COLOR_TYPE_RGB,
       16,
       {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF, 0, 0, 0x80, 0, 1, 2},
       false,
       {0x12, 0xAB, 0xFF, 255, 0, 0x80, 1, 255}},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, false, {10, 20, 30, 255, 200, 100, 50, 255}},
      {"palette-trns", PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, true, {10, 20, 30, 255, 200, 100, 50, 7}},
      {"rgba8",
       PNG_COLOR_TYPE_RGB_ALPHA,
       8,
       {1, 2, 3, 4, 5, 6, 7, 8},
       false,
       {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    auto img = decode_png(write_png_raw(2, 1, c.type, c.depth, c.row, c.trns));
    ASSERT_TRUE(img.ok()) << c.name << ": " << error_text(img.error());
    // Must stop the test on a mismatch, because the comparison below reads eight bytes from the
    // image without a bound of its own.
    ASSERT_EQ(img->pixels.size(), 8u) << c.name;
    EXPECT_TRUE(std::equal(c.expect.begin(), c.expect.end(), img->pixels.begin())) << c.name;
  }
}

TEST(Png, BadInputGivesImageErrors) {
  const std::string good = *encode_png(pattern(40, 30));
  // The encoder has to accept a side one past the limit, so that the refusal under test comes from
  // the decoder.
  const std::string wide = *encode_png(Image(kMaxImageSide + 1, 1));
  const std::string tall = *encode_png(Image(1, kMaxImageSide + 1));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Twenty bytes end right after the width field. Dropping the last 12 bytes removes exactly the
  // empty IEND chunk, so the pixel data is complete and still the file must be refused.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not png", "GIF89a this is not a PNG at all"},
      {"signature only", good.substr(0, 8)},
      {"cut in the header", good.substr(0, 20)},
      {"cut in the data", good.substr(0, good.size() / 2)},
      {"cut before the end", good.substr(0, good.size() - 12)},
      {"wider than the limit", wide},
      {"taller than the limit", tall},
      {"huge header", with_ihdr_size(good, 100000, 100000)},
      {"zero width", with_ihdr_size(good, 0, 30)},
  };
  for (const Case& c : cases) {
    auto img = decode_png(c.bytes);
    ASSERT_FALSE(img.ok()) << c.name;
    EXPECT_EQ(img.error().kind, ErrorKind::Image) << c.name;
    EXPECT_FALSE(img.error().detail.empty()) << c.name;
  }
  // The largest side allowed still decodes.
  auto edge = decode_png(*encode_png(Image(kMaxImageSide, 1)));
  EXPECT_TRUE(edge.ok());
}

TEST(Png, FileReadingReportsMissingFiles) {
  test::TempDir dir;
  EXPECT_EQ(read_png_file(dir / "missing.png").error().kind, ErrorKind::Io);
  test::write_file(dir / "a.png", *encode_png(pattern(3, 3)));
  auto img = read_png_file(dir / "a.png");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->width, 3u);
}

Image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  Image img(w, h);
  // Pixels are four interleaved bytes, so the index modulo 4 selects the channel.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = px[i % 4];
  return img;
}

TEST(Resize, ConstantImagesStayConstant) {
  // Normalised weights: every output is the constant, also at the edges.
  const Image src = solid(37, 23, {12, 200, 255, 77});
  for (ResizeFilter f : {ResizeFilter::Triangle, ResizeFilter::Lanczos3})
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {18, 11}, {9, 5}, {1, 1}, {74, 46}, {100, 3}, {37, 23}}) {
      Image out = resize(src, w, h, f);
      EXPECT_EQ(out, solid(w, h, {12, 200, 255, 77})) << w << "x" << h;
    }
}

TEST(Resize, TriangleHalvingWeighsNeighbours) {
  Image src(4, 1);
  const std::uint8_t v[4] = {0, 80, 160, 240};
  for (int i = 0; i < 4; ++i) src.pixels[i * 4] = v[i], src.pixels[i * 4 + 3] = 255;
  Image out = resize(src, 2, 1, ResizeFilter::Triangle);
  // Taps 1/8, 3/8, 3/8, 1/8 with the edge pixel repeated.
  EXPECT_EQ(out.pixels[0], 50);
  // Output 1 is 80/8 + 160*3/8 + 240*3/8 + 240/8 = 10 + 60 + 90 + 30 = 190. Output 0 is 0 + 0 +
  // 80*3/8 + 160/8 = 50.
  EXPECT_EQ(out.pixels[4], 190);
  EXPECT_EQ(out.pixels[3], 255);
}

TEST(Resize, AlphaIsStraightNotPremultiplied) {
  Image src(2, 1);
  const std::uint8_t px[8] = {255, 0, 0, 0, 0, 0, 255, 255};
  std::memcpy(src.pixels.data(), px, 8);
  Image out = resize(src, 1, 1, ResizeFilter::Triangle);
  // Both pixels weigh one half, so 127.5 rounds up to 128 in red, blue and alpha. Premultiplied
  // filtering would lose the red, since that pixel has alpha 0.
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{128, 0, 128, 128}));
}

TEST(Resize, LanczosOvershootIsClampedAtSharpEdges) {
  Image src(8, 1);
  for (int x = 0; x < 8; ++x) src.pixels[x * 4] = x < 4 ? 0 : 255, src.pixels[x * 4 + 3] = 255;
  Image out = resize(src, 32, 1, ResizeFilter::Lanczos3);
  EXPECT_EQ(out.pixels[0], 0);
  EXPECT_EQ(out.pixels[31 * 4], 255);
  // Without clamping the ringing would wrap around to the other end of the range.
  for (int x = 0; x < 10; ++x) EXPECT_LT(out.pixels[x * 4], 40) << x;
  // Scaling by 4 puts the step between source pixels 3 and 4 at output 16. Outputs 10 to 21 are
  // left unchecked, as the transition lies there.
  for (int x = 22; x < 32; ++x) EXPECT_GT(out.pixels[x * 4], 215) << x;
}

TEST(Resize, OutputDoesNotDependOnThreadCount) {
  const Image src = pattern(301, 157);
  std::vector<Image> outs;
  for (int threads : {1, 2, 8}) {
    // The limit holds while this object lives, so it has to be created before the resize and ends
    // with the loop round.
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    outs.push_back(resize(src, 150, 78, ResizeFilter::Lanczos3));
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
}

TEST(Resize, SameSizeIsACopyAndZeroSidesBecomeOne) {
  const Image src = pattern(7, 5);
  EXPECT_EQ(resize(src, 7, 5, ResizeFilter::Lanczos3), src);
  Image out = resize(src, 0, 0, ResizeFilter::Triangle);
  EXPECT_EQ(out.width, 1u);
  EXPECT_EQ(out.height, 1u);
}

}  // namespace
}  // namespace vk
