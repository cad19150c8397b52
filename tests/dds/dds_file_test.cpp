/*
 * Checks the BC7 textures written to DDS files: the header bytes, the mip chain, the padding at
 * the edges and what is left on disk when a write fails. One group of tests hands write_dds_file
 * an image made in memory; the other starts from a PNG and lets generate_dds_from_png make several
 * sizes of it. Results are read back as raw bytes or through read_dds_first_level and compared
 * with single-colour images, which come through the compression unchanged. Tests that touch the
 * disk work in their own TempDir, while the thread limit, the file-size limit and the environment
 * belong to the whole process and are reset by the test that changes them.
 */
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "dds/bc7.h"
#include "dds/dds_file.h"
#include "support/part_faults.h"
#include "support/process_tags.h"
#include "support/temp_dir.h"
#include "texture/image.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Reads a little-endian value byte by byte, so the result does not depend on the host. The inner
// cast to uint8_t keeps a char of 0x80 or more from being sign-extended over the higher bytes. The
// string must hold four bytes from `at` on.
std::uint32_t u32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(s[at + i])) << (8 * i);
  return v;
}

// Pixels are four interleaved bytes, so i % 4 picks the channel: byte 6 is channel 2 of the second
// pixel.
Image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  Image img(w, h);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = px[i % 4];
  return img;
}

TEST(DdsHeader, BytesFollowTheLayout) {
  // Built field by field from the file layout, independently of the writer.
  std::string expect = "DDS ";
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) expect.push_back(char((v >> (8 * i)) & 0xFF));
  };
  // Height comes before width. The 32 is the size of level 0: 5 x 3 pixels need 2 x 1 blocks of 16
  // bytes. The last 3 is the number of levels.
  for (std::uint32_t v : {124u, 0xA1007u, 3u, 5u, 32u, 1u, 3u}) put(v);
  for (int i = 0; i < 11; ++i) put(0);
  put(32);
  put(4);
  expect += "DX10";
  for (int i = 0; i < 5; ++i) put(0);
  put(0x401008);
  for (int i = 0; i < 4; ++i) put(0);
  for (std::uint32_t v : {99u, 3u, 0u, 1u, 0u}) put(v);
  // 4 bytes of magic, 124 of header and 20 after it make 148. A wrong count in the fields above
  // stops here, before the comparison prints two long strings.
  ASSERT_EQ(expect.size(), kDdsHeaderSize);
  EXPECT_EQ(dds_header(5, 3, 3), expect);
}

// Each level takes whole 4 x 4 blocks of 16 bytes. For 5 x 3 the levels are 5x3, 2x1 and 1x1 with
// 2, 1 and 1 blocks, so the file has 148 + 32 + 16 + 16 = 212 bytes.
TEST(DdsFile, SizesAndLevels) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t levels;
    std::uint32_t linear;
    std::uintmax_t file_size;
  };
  const std::vector<Case> cases = {
      {1, 1, 1, 16, 164},
      {5, 3, 3, 32, 212},
      // 11 levels: ..., 16x4, 8x2, 4x1, 2x1, 1x1 (the last four padded to whole blocks)
      {1024, 256, 11, 262144,
       148 + 262144 + 65536 + 16384 + 4096 + 1024 + 256 + 64 + 32 + 16 + 16 + 16},
      {2048, 2048, 12, 4194304,
       148 + 16 * (262144 + 65536 + 16384 + 4096 + 1024 + 256 + 64 + 16 + 4 + 1 + 1 + 1)},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const fs::path dest = dir / ("t" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".dds");
    ASSERT_TRUE(write_dds_file(solid(c.w, c.h, {40, 90, 200, 255}), dest).ok());
    const std::string bytes = test::read_file(dest);
    EXPECT_EQ(bytes.size(), c.file_size) << c.w << "x" << c.h;
    EXPECT_EQ(u32(bytes, 12), c.h);
    EXPECT_EQ(u32(bytes, 16), c.w);
    EXPECT_EQ(u32(bytes, 20), c.linear);
    EXPECT_EQ(u32(bytes, 28), c.levels);
    EXPECT_EQ(bytes.substr(0, kDdsHeaderSize), dds_header(c.w, c.h, c.levels));
    // The data goes through a part file beside the destination; after a successful write none may
    // be left.
    EXPECT_TRUE(test::own_parts_of(dest).empty());
  }
}

// Each side is halved rounding down and stays at 1 once it gets there, until both sides are 1. So
// 5x3 gives 2x1 and then 1x1, and 1x6 goes on through 1x3.
TEST(DdsFile, MipChainHalvesTheLastLevel) {
  auto sizes = [](std::uint32_t w, std::uint32_t h) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const Image& l : build_mip_chain(Image(w, h))) out.emplace_back(l.width, l.height);
    return out;
  };
  using V = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(sizes(5, 3), (V{{5, 3}, {2, 1}, {1, 1}}));
  EXPECT_EQ(sizes(1, 1), (V{{1, 1}}));
  EXPECT_EQ(sizes(1, 6), (V{{1, 6}, {1, 3}, {1, 1}}));
  const V tall = sizes(1024, 256);
  // 1024 needs ten halvings to reach 1, which with the full size makes 11 levels. The size is
  // asserted because the next lines index into the list.
  ASSERT_EQ(tall.size(), 11u);
  EXPECT_EQ(tall[7], (std::pair<std::uint32_t, std::uint32_t>{8, 2}));
  EXPECT_EQ(tall[8], (std::pair<std::uint32_t, std::uint32_t>{4, 1}));
}

TEST(DdsFile, EdgesAreFilledByRepeatingTheLastColumnAndRow) {
  // 5 x 3: columns 0-3 one colour, column 4 another; the fill makes every
  // block a single colour, so the stored level decodes exactly.
  Image img = solid(5, 3, {200, 30, 30, 255});
  // Column 4 starts 4 pixels of 4 bytes into the row, hence the offset of 16.
  for (std::uint32_t y = 0; y < 3; ++y) std::memcpy(img.row(y) + 16, "\x10\x20\xF0\x80", 4);
  test::TempDir dir;
  ASSERT_TRUE(write_dds_file(img, dir / "edge.dds").ok());
  const std::string bytes = test::read_file(dir / "edge.dds");
  // 5 x 3 pads to 8 x 4, which is two blocks or 32 bytes right after the header. The smaller
  // levels follow in the file and are left out of the span.
  const Image padded = bc7_decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + kDdsHeaderSize, 32), 8, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      // Clamping the coordinates gives the pixel the fill must have repeated: x = 7, y = 3 lies
      // outside the image and has to match x = 4, y = 2.
      const std::uint8_t* expect = img.row(std::min(y, 2u)) + std::min(x, 4u) * 4;
      EXPECT_EQ(std::memcmp(padded.row(y) + x * 4, expect, 4), 0) << x << "," << y;
    }
}

TEST(DdsFile, FailuresLeaveNoPartFileAndKeepTheDestination) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  test::write_file(dir / "keep" / "decals_1.dds", "old bytes");
  test::write_file(dir / "blocked" / "decals_1.dds", "old bytes");
  // Makes the part file of this one destination fail, although its folder exists and can be
  // written.
  test::FailingParts fail({platform::part_stem(dir / "blocked" / "decals_1.dds")});
  const Image img = solid(9, 7, {1, 2, 3, 4});
  struct Case {
    const char* name;
    fs::path dest;
  };
  const std::vector<Case> cases = {
      {"missing folder", dir / "missing" / "decals_1.dds"},
      {"folder is a file", dir / "file" / "decals_1.dds"},
      {"part file cannot be made", dir / "blocked" / "decals_1.dds"},
  };
  for (const Case& c : cases) {
    // Taken before the write, since afterwards it could no longer be told whether a file at the
    // destination is the old one or a new one.
    const bool existed = fs::exists(c.dest);
    auto st = write_dds_file(img, c.dest);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().kind, ErrorKind::Io) << c.name;
    EXPECT_EQ(to_message(st.error()).key, "backend.error.io") << c.name;
    EXPECT_TRUE(test::own_parts_of(c.dest).empty()) << c.name;
    if (existed)
      EXPECT_EQ(test::read_file(c.dest), "old bytes") << c.name;
    else
      EXPECT_FALSE(fs::exists(c.dest)) << c.name;
  }
}

TEST(DdsFile, AFailedWriteRemovesThePartFile) {
  test::TempDir dir;
  test::write_file(dir / "decals_1.dds", "old bytes");
  // The file-size limit makes the write itself fail once the data passes 4 KiB.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored the write call returns an error instead, which is the path under test.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit is lowered. The hard limit stays as it was, because an unprivileged
  // process could not raise that one again.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 64 x 64 has 256 blocks, so level 0 alone takes 4096 bytes and the header pushes the file past
  // the limit.
  auto st = write_dds_file(solid(64, 64, {9, 9, 9, 9}), dir / "decals_1.dds");
  // Limit and handler are put back before the first assertion: ASSERT returns from the test, and
  // the tests after this one would otherwise run under the 4 KiB limit.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  EXPECT_TRUE(test::own_parts_of(dir / "decals_1.dds").empty());
  EXPECT_EQ(test::read_file(dir / "decals_1.dds"), "old bytes");
}

TEST(DdsFile, ReplacesAnExistingFileWhenDone) {
  test::TempDir dir;
  test::write_file(dir / "decals_0.dds", "old bytes");
  ASSERT_TRUE(write_dds_file(solid(8, 8, {5, 6, 7, 8}), dir / "decals_0.dds").ok());
  auto back = read_dds_first_level(dir / "decals_0.dds");
  ASSERT_TRUE(back.ok());
  // A single-colour block decodes exactly, so the whole image can be compared instead of allowing
  // for compression loss.
  EXPECT_EQ(*back, solid(8, 8, {5, 6, 7, 8}));
}

TEST(DdsGeneration, WritesEachLevelFromTheDecodedSource) {
  test::TempDir dir;
  Image src = solid(20, 12, {100, 150, 200, 255});
  test::write_file(dir / "decals.png", *encode_png(src));
  const std::vector<DdsTarget> targets = {{Variant{0}, dir / "decals_0.dds"},
                                          {Variant{1}, dir / "decals_1.dds"},
                                          {Variant{2}, dir / "decals_2.dds"}};
  ASSERT_TRUE(generate_dds_from_png(dir / "decals.png", targets).ok());
  // The level of a variant counts halvings of the source: 20x12, then 10x6, then 5x3. The last is
  // not a multiple of 4, so the reader also has to drop the padding again.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{20, 12}, {10, 6}, {5, 3}};
  for (int i = 0; i < 3; ++i) {
    auto img = read_dds_first_level(targets[i].path);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->width, sizes[i].first);
    EXPECT_EQ(img->height, sizes[i].second);
    EXPECT_EQ(*img, solid(sizes[i].first, sizes[i].second, {100, 150, 200, 255}));
  }
}

TEST(DdsGeneration, BadSourcesFailWithoutTouchingTheTargets) {
  test::TempDir dir;
  // Noise barely compresses, so the cut file still holds many rows: with a
  // target at level 0 their bands are being encoded when the data ends.
  Image noise(256, 256);
  // The fixed seed makes the same noise, and so the same cut file, in each run.
  std::mt19937 rng(5);
  for (auto& b : noise.pixels) b = std::uint8_t(rng());
  const std::string good = *encode_png(noise);
  test::write_file(dir / "cut.png", good.substr(0, good.size() / 2));
  test::write_file(dir / "text.png", "not an image");
  // One pixel wider than allowed but a single row high, so the refusal comes from the side limit
  // and the test file stays small.
  test::write_file(dir / "huge.png", *encode_png(Image(kMaxImageSide + 1, 1)));
  test::write_file(dir / "decals_0.dds", "old bytes");
  test::write_file(dir / "decals_1.dds", "old bytes");
  const std::vector<DdsTarget> without_level0 = {{Variant{1}, dir / "decals_1.dds"},
                                                 {Variant{2}, dir / "decals_2.dds"}};
  // Level 0 stands in the middle, so the result must not depend on it being the first target.
  const std::vector<DdsTarget> with_level0 = {{Variant{1}, dir / "decals_1.dds"},
                                              {Variant{0}, dir / "decals_0.dds"},
                                              {Variant{2}, dir / "decals_2.dds"}};
  // With one thread the TBB work runs without parallel workers, with eight the stages may overlap.
  // Errors have to come out the same both ways.
  for (int threads : {1, 8}) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    for (const auto* targets : {&without_level0, &with_level0})
      for (const char* name : {"cut.png", "text.png", "huge.png", "missing.png"}) {
        SCOPED_TRACE(std::string(name) + ", " + std::to_string(threads) + " thread(s), " +
                     std::to_string(targets->size()) + " targets");
        auto st = generate_dds_from_png(dir / name, *targets);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(to_message(st.error()).key, "backend.error.image");
        EXPECT_EQ(test::read_file(dir / "decals_0.dds"), "old bytes");
        EXPECT_EQ(test::read_file(dir / "decals_1.dds"), "old bytes");
        // This target had no file before, so a failed run must not create one, just as it must not
        // replace the other two.
        EXPECT_FALSE(fs::exists(dir / "decals_2.dds"));
        // Scans the whole folder, which catches a part file left by whichever target was in
        // progress.
        for (const auto& e : fs::directory_iterator(dir.path()))
          EXPECT_FALSE(platform::is_own_part_name(e.path().filename().string())) << e.path();
      }
  }
}

TEST(DdsFile, HalvingGivesTheBytesOfTheTriangleResampler) {
  std::mt19937 rng(11);
  // Even sides and sides of 1 take the exact halving; odd ones the resampler.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {2, 2}, {8, 8}, {64, 32}, {2, 1}, {1, 2}, {1, 10}, {10, 1}, {6, 14}, {7, 4}, {4, 7}, {5, 3}};
  for (auto [w, h] : sizes) {
    Image img(w, h);
    for (auto& b : img.pixels) b = std::uint8_t(rng());
    // A side of 1 stays 1 and an odd side rounds down, so 7x4 becomes 3x2 and 2x1 becomes 1x1.
    const Image want =
        resize(img, std::max(1u, w / 2), std::max(1u, h / 2), ResizeFilter::Triangle);
    EXPECT_EQ(half_level(img), want) << w << "x" << h;
  }
  // Values that end exactly half way round to even, as the resampler does.
  Image halves(4, 2);
  for (std::size_t i = 0; i < halves.pixels.size(); ++i)
    halves.pixels[i] = std::uint8_t(i % 8 * 37);
  EXPECT_EQ(half_level(halves), resize(halves, 2, 1, ResizeFilter::Triangle));
}

// A picture with flat areas, edges, alpha and noise, of a size whose chain
// has odd sides.
Image busy_picture(std::uint32_t w, std::uint32_t h) {
  Image img(w, h);
  std::mt19937 rng(3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = img.row(y) + x * 4;
      // Checkerboard of cells 24 wide and 16 high. Red and green are flat in every other cell;
      // blue is a diagonal ramp throughout.
      const bool panel = (x / 24 + y / 16) % 2 == 0;
      px[0] = std::uint8_t(panel ? 200 : (x * 3) % 256);
      // The generator is drawn from just outside the panels, row by row, so the picture depends on
      // nothing but its size.
      px[1] = std::uint8_t(panel ? 40 : (y * 5 + rng() % 20) % 256);
      px[2] = std::uint8_t((x + y) % 256);
      // The top third is opaque. Below it alpha changes from pixel to pixel.
      px[3] = std::uint8_t(y < h / 3 ? 255 : (x * 7 + y) % 256);
    }
  return img;
}

// Level 0 is encoded band by band while the source decodes: the bands of a
// picture whose sides are not multiples of 4 repeat its edges, as the whole
// picture encoded at once does.
class DdsGenerationSizes
    : public ::testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>> {};

TEST_P(DdsGenerationSizes, SameFilesAtAnyThreadCountAndOnEverySimdPath) {
  test::TempDir dir;
  const auto [width, height] = GetParam();
  test::write_file(dir / "decals.png", *encode_png(busy_picture(width, height)));
  const std::vector<DdsTarget> targets = {{Variant{0}, dir / "decals_0.dds"},
                                          {Variant{1}, dir / "decals_1.dds"},
                                          {Variant{2}, dir / "decals_2.dds"}};
  // Writes the three targets again and joins their bytes, with a mark after each file, into one
  // string to compare.
  auto files = [&] {
    EXPECT_TRUE(generate_dds_from_png(dir / "decals.png", targets).ok());
    std::string all;
    for (const auto& t : targets) all += test::read_file(t.path) + "|";
    return all;
  };
  std::string want;
  int paths = 0;
  for (const char* path : {"sse2", "sse4.1", "avx2"}) {
    ::setenv("VK_BC7_SIMD", path, 1);
    // The name reported after setting the variable shows whether the request was honoured. A path
    // that this processor lacks is skipped and not counted.
    if (std::string_view(bc7_simd_path()) != path) continue;  // not on this processor
    ++paths;
    for (int threads : {1, 2, 8}) {
      tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
      const std::string got = files();
      // The first run becomes the reference that later paths and thread counts are compared with.
      if (want.empty()) want = got;
      EXPECT_EQ(got, want) << path << ", " << threads << " thread(s)";
    }
  }
  ::unsetenv("VK_BC7_SIMD");
  // Guards against a loop that skipped each path and therefore compared nothing.
  EXPECT_GE(paths, 1);
  // And the same bytes as each target written alone, one after the other.
  const Image source = *decode_png(test::read_file(dir / "decals.png"));
  std::string alone;
  // The smaller sizes are resampled straight from the source, not from the size before, and level
  // 0 is the source itself.
  for (const auto& t : targets) {
    const Image level = t.variant.level == 0 ? source
                                             : resize(source, variant_side(source.width, t.variant),
                                                      variant_side(source.height, t.variant),
                                                      ResizeFilter::Lanczos3);
    ASSERT_TRUE(write_dds_file(level, dir / "alone.dds").ok());
    alone += test::read_file(dir / "alone.dds") + "|";
  }
  EXPECT_EQ(alone, want);
}

// 300 x 212 divides into whole blocks. 301 x 215 leaves one column and three rows over, so the
// edge repeat is used as well.
INSTANTIATE_TEST_SUITE_P(DdsGeneration, DdsGenerationSizes,
                         ::testing::Values(std::pair{300u, 212u}, std::pair{301u, 215u}),
                         [](const auto& info) {
                           // Names the case after its size, such as 300x212. GoogleTest accepts
                           // letters, digits and underscores here.
                           return std::to_string(info.param.first) + "x" +
                                  std::to_string(info.param.second);
                         });

TEST(DdsGeneration, AFailedFirstTargetLeavesTheLaterOnesUnwritten) {
  test::TempDir dir;
  test::write_file(dir / "decals.png", *encode_png(busy_picture(64, 48)));
  test::write_file(dir / "decals_1.dds", "old bytes");
  // The first target's folder is missing; the others are made meanwhile but
  // never written.
  const std::vector<DdsTarget> targets = {{Variant{0}, dir / "missing" / "decals_0.dds"},
                                          {Variant{1}, dir / "decals_1.dds"},
                                          {Variant{2}, dir / "decals_2.dds"}};
  for (int threads : {1, 8}) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    auto st = generate_dds_from_png(dir / "decals.png", targets);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(to_message(st.error()).key, "backend.error.io");
    EXPECT_EQ(test::read_file(dir / "decals_1.dds"), "old bytes");
    EXPECT_FALSE(fs::exists(dir / "decals_2.dds"));
    // Goes into subfolders too, since the targets do not share one folder.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      EXPECT_FALSE(platform::is_own_part_name(e.path().filename().string())) << e.path();
  }
}

// A source read ahead on its own thread gives what reading it at once gives,
// a failure too; one dropped without being taken is waited for.
TEST(DdsGeneration, ASourceReadAheadGivesWhatReadingItGives) {
  test::TempDir dir;
  test::write_file(dir / "good.png", *encode_png(busy_picture(40, 30)));
  test::write_file(dir / "text.png", "not an image");
  for (int threads : {1, 8}) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    for (const char* name : {"good.png", "text.png", "missing.png"}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(threads) + " thread(s)");
      PngSourceAhead ahead(dir / name);
      EXPECT_EQ(ahead.path(), dir / name);
      const Result<Image> got = ahead.take();
      const Result<Image> want = read_png_source(dir / name);
      // Stops on a mismatch, because the branches below read the value or the error of both
      // results.
      ASSERT_EQ(got.ok(), want.ok());
      if (want.ok())
        EXPECT_EQ(*got, *want);
      else
        EXPECT_EQ(to_message(got.error()), to_message(want.error()));
      // Destroyed at the end of the iteration without take(), while the thread limit of this round
      // still holds.
      PngSourceAhead dropped(dir / name);
    }
  }
}

TEST(DdsFile, ReaderRefusesBrokenFiles) {
  test::TempDir dir;
  ASSERT_TRUE(write_dds_file(solid(8, 8, {1, 1, 1, 1}), dir / "ok.dds").ok());
  const std::string good = test::read_file(dir / "ok.dds");
  std::string huge = good;
  // The width is stored at offset 16, so its second byte turns 8 into 0x7F08, which is 32520.
  huge[17] = char(0x7F);  // width far beyond the limit
  // Level 0 of an 8 x 8 picture has 64 bytes of blocks. "cut data" keeps 40 of them behind a
  // complete header, and "short" ends inside the header.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"short", good.substr(0, 100)},
      {"no magic", "XXXX" + good.substr(4)},
      {"cut data", good.substr(0, kDdsHeaderSize + 40)},
      {"huge width", huge},
  };
  for (const auto& [name, bytes] : cases) {
    test::write_file(dir / "bad.dds", bytes);
    EXPECT_FALSE(read_dds_first_level(dir / "bad.dds").ok()) << name;
  }
}

}  // namespace
}  // namespace vk
