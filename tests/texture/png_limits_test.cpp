// The PNG decoders against pictures that declare more than they hold or more
// than their caller allows: refused at once, before the pixels are allocated,
// while real pictures of any compression still decode.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/child_measure.h"
#include "support/png_craft.h"
#include "support/temp_dir.h"
#include "texture/image.h"
#include "texture/pixel_image.h"

namespace vk {
namespace {

// Turns a result into text, so that it can be returned from a measured child and compared there as
// a string. The overload below does the same for the layout-keeping decoder.
std::string outcome(const Result<Image>& r) {
  return r ? "decoded " + std::to_string(r->width) + "x" + std::to_string(r->height)
           : "failed: " + r.error().detail;
}
std::string outcome(const Result<PixelImage>& r) {
  return r ? "decoded " + std::to_string(r->width) + "x" + std::to_string(r->height)
           : "failed: " + r.error().detail;
}

TEST(PngLimits, ADeclaredSizeBeyondTheDataFailsAtOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* size;
  };
  // Even the 1-bit grey picture needs 1 + 16384 / 8 = 2049 bytes for one row, far more than 259.
  // The last case keeps the 8-byte signature, the 25-byte IHDR chunk, the next chunk's 8 bytes of
  // length and type, and 1000 bytes of its data.
  const std::vector<Case> cases = {
      {"16-bit RGBA", test::tiny_huge_png(), "16384x16384"},
      {"interlaced", test::png_file(16384, 16384, 16, 6, true, test::zlib_zeros(259)),
       "16384x16384"},
      {"grey, 1 bit", test::png_file(16384, 16384, 1, 0, false, test::zlib_zeros(259)),
       "16384x16384"},
      {"image data cut short", test::zero_png(8192, 8192, 8, 6).substr(0, 8 + 25 + 8 + 1000),
       "8192x8192"},
  };
  EXPECT_LT(cases[0].bytes.size(), 70u);
  for (const Case& c : cases) {
    const test::ChildMeasure m = test::measure_in_child([&] {
      return outcome(decode_png(c.bytes)) + " / " + outcome(decode_png_keep_layout(c.bytes));
    });
    ASSERT_TRUE(m.finished) << c.name;
    const std::string failure =
        "failed: not enough image data for " + std::string(c.size) + " pixels";
    // Both decoders must give the same message, joined by the separator used in the lambda.
    EXPECT_EQ(m.result, failure + " / " + failure) << c.name;
    EXPECT_LT(m.cpu_seconds, 1.0) << c.name;
    EXPECT_LT(m.peak_growth_kib, 16 * 1024) << c.name;
  }
}

TEST(PngLimits, DataThatEndsEarlyCostsOnlyTheRowsItHeld) {
  // 8192 x 8192 RGBA (256 MiB) whose image data stops after a quarter of the
  // rows: enough data to be believed, not enough for the picture.
  const std::uint64_t rows = 8192 / 4;
  // A row is one filter byte plus 8192 * 4 sample bytes, 32769 in total. With 2048 rows that makes
  // about 64 MiB.
  const std::string png =
      test::png_file(8192, 8192, 8, 6, false, test::zlib_zeros(rows * (1 + 8192 * 4)));
  const test::ChildMeasure m = test::measure_in_child(
      [&] { return outcome(decode_png(png)) + " / " + outcome(decode_png_keep_layout(png)); });
  ASSERT_TRUE(m.finished);
  EXPECT_EQ(m.result.substr(0, 8), "failed: ") << m.result;
  EXPECT_NE(m.result.find(" / failed: "), std::string::npos) << m.result;
  // The early size check must let this picture through. The failure has to come later, from
  // running out of rows while decoding.
  EXPECT_EQ(m.result.find("not enough image data for"), std::string::npos) << m.result;
  std::printf("  %s: peak memory +%ld KiB\n", m.result.c_str(), m.peak_growth_kib);
  // The bound lies between the 64 MiB of rows present and the 256 MiB of the whole picture, so a
  // decoder that touches the full buffer up front fails here.
  EXPECT_LT(m.peak_growth_kib, 100 * 1024);
}

TEST(PngLimits, HighlyCompressedRealPicturesStillDecode) {
  // All-zero pictures come close to deflate's best ratio.
  for (int colour_type : {0, 2, 6}) {
    const std::string png = test::zero_png(2048, 1024, 8, colour_type);
    auto rgba = decode_png(png);
    ASSERT_TRUE(rgba) << outcome(rgba);
    EXPECT_EQ(rgba->width, 2048u);
    EXPECT_EQ(rgba->pixels[0], 0);
    auto kept = decode_png_keep_layout(png);
    ASSERT_TRUE(kept) << outcome(kept);
    EXPECT_EQ(kept->height, 1024u);
  }
  // And so does a picture written by the encoder at its usual level.
  auto png = encode_png(Image(2048, 2048));
  ASSERT_TRUE(png);
  EXPECT_TRUE(decode_png(*png));
}

TEST(PngLimits, TheCallersBudgetRefusesLargerPicturesBeforeDecoding) {
  const std::string png = test::zero_png(1024, 512, 16, 6);  // 4 MiB of samples as they are
  EXPECT_TRUE(decode_png_keep_layout(png, 4u << 20));
  // 1024 * 512 pixels of 8 bytes are exactly 4 MiB, so the limit itself is allowed and one byte
  // less is refused. The message rounds that smaller limit down to 3 MiB.
  auto refused = decode_png_keep_layout(png, (4u << 20) - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Image);
  EXPECT_EQ(refused.error().detail,
            "image size 1024x512 needs 4 MiB, more than the 3 MiB allowed here");
  // RGBA8 output: 2 MiB.
  EXPECT_TRUE(decode_png(png, 2u << 20));
  EXPECT_FALSE(decode_png(png, (2u << 20) - 1));

  test::TempDir dir;
  test::write_file(dir / "a.png", png);
  // The first number limits the file's size and the second the decoded bytes. The first two calls
  // miss one limit each by a single byte, and the third meets both exactly.
  EXPECT_FALSE(read_png_file(dir / "a.png", {png.size() - 1, UINT64_MAX}));
  EXPECT_FALSE(read_png_file(dir / "a.png", {png.size(), (2u << 20) - 1}));
  EXPECT_TRUE(read_png_file(dir / "a.png", {png.size(), 2u << 20}));
}

TEST(PngLimits, AHugeRealPictureOverTheDisplayBudgetCostsNeitherTimeNorMemory) {
  const std::string png = test::zero_png(16384, 16384, 16, 6);  // 2 GiB decoded
  const test::ChildMeasure m = test::measure_in_child([&] {
    return outcome(decode_png_keep_layout(png, kDisplayPictureBudget.decoded_bytes)) + " / " +
           outcome(decode_png(png, kDisplayPictureBudget.decoded_bytes));
  });
  ASSERT_TRUE(m.finished);
  // The prefix is 37 characters long. What follows depends on the budget constant, so it is not
  // compared.
  EXPECT_EQ(m.result.substr(0, 37), "failed: image size 16384x16384 needs ") << m.result;
  EXPECT_LT(m.cpu_seconds, 1.0);
  EXPECT_LT(m.peak_growth_kib, 16 * 1024);
}

TEST(PngLimits, FilesThatAreNoRegularFileAreRefusedWithoutWaiting) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "folder.png");
  EXPECT_EQ(read_png_file(dir / "folder.png").error().kind, ErrorKind::Io);
  const test::ChildMeasure m = test::measure_in_child(
      [&] {
        // /dev/zero has no end, so a reader that waits for end of file would not return. The child
        // process and its ten-second limit keep such a hang out of the test run itself.
        auto r = read_png_file("/dev/zero");
        return r ? std::string("decoded") : r.error().detail;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(m.finished);
  EXPECT_EQ(m.result, "not a regular file");
}

}  // namespace
}  // namespace vk
