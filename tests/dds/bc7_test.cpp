/*
 * Tests the BC7 block codec from its bit layout up to whole images. Random but valid blocks
 * exercise unpacking, packing and decoding, while synthetic blocks and pictures go through the
 * encoder and back to measure error, opacity and the modes chosen. Encoded bytes must be the same
 * for different thread counts and SIMD paths. Where Python's Pillow is installed, its decoder
 * serves as an independent reference through DDS files in a temporary directory. Random generators
 * have fixed seeds, so runs are repeatable.
 */
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "dds/bc7.h"
#include "dds/bc7_tables.h"
#include "dds/dds_file.h"
#include "support/temp_dir.h"
#include "texture/carbon_image.h"
#include "texture/livery_image.h"

namespace vk {
namespace {

// Random bytes made into a valid block of the given mode.
std::array<std::uint8_t, 16> random_block(std::mt19937& rng, int mode) {
  std::array<std::uint8_t, 16> b;
  for (auto& x : b) x = std::uint8_t(rng());
  // The mode is the number of zero bits below the lowest set bit of the first byte. Setting bit 0
  // and shifting by the mode puts that bit in place: mode 3 gives xxxx1000, and the cast drops
  // what is shifted past bit 7.
  b[0] = std::uint8_t((b[0] | 1u) << mode);
  return b;
}

// Sum of squared differences over the 64 RGBA bytes of a 4x4 block, alpha weighted like the
// colours. Zero means an exact round trip.
std::uint64_t block_error(const std::uint8_t* px, const std::array<std::uint8_t, 16>& block) {
  std::uint8_t out[64];
  bc7_decode_block(block.data(), out);
  std::uint64_t e = 0;
  for (int i = 0; i < 64; ++i) e += std::uint64_t((int(px[i]) - out[i]) * (int(px[i]) - out[i]));
  return e;
}

TEST(Bc7Layout, UnpackThenPackGivesTheSameBitsInEveryMode) {
  std::mt19937 rng(7);
  for (int mode = 0; mode < 8; ++mode)
    for (int n = 0; n < 500; ++n) {
      auto block = random_block(rng, mode);
      bc7::Params p;
      // ASSERT, since p holds nothing useful to pack if unpacking failed.
      ASSERT_TRUE(bc7::unpack(block.data(), p));
      EXPECT_EQ(p.mode, mode);
      std::array<std::uint8_t, 16> again;
      bc7::pack(p, again.data());
      ASSERT_EQ(again, block) << "mode " << mode;
    }
}

TEST(Bc7Layout, TablesAreConsistent) {
  for (int mode = 0; mode < 8; ++mode) {
    const bc7::ModeInfo& m = bc7::kModes[mode];
    // Either each endpoint has its own p-bit, two per subset, or the two endpoints of a subset
    // share one.
    int pbits = m.endpoint_pbits ? 2 * m.subsets : (m.shared_pbits ? m.subsets : 0);
    // Adds up the fields of a block, which must fill its 16 bytes. Each subset's anchor pixel
    // stores its index with one bit less, hence the minus m.subsets, and a second index set saves
    // one bit more. Mode 6, for example: 7 mode bits, 2 * (3 * 7 + 7) = 56 endpoint bits, 2 p-bits
    // and 16 * 4 - 1 = 63 index bits make 128.
    int bits = mode + 1 + m.partition_bits + m.rotation_bits + m.selector_bits +
               2 * m.subsets * (3 * m.color_bits + m.alpha_bits) + pbits + 16 * m.index_bits -
               m.subsets + (m.index2_bits ? 16 * m.index2_bits - 1 : 0);
    EXPECT_EQ(bits, 128) << "mode " << mode;
  }
  for (int part = 0; part < 64; ++part) {
    // An anchor must lie in the subset it stands for, and pixel 0 is the anchor of subset 0. A
    // wrong table entry would shorten the index of the wrong pixel and shift the bits after it.
    EXPECT_EQ(bc7::subset_of(2, part, bc7::kAnchor2[part]), 1) << part;
    EXPECT_EQ(bc7::subset_of(2, part, 0), 0) << part;
    EXPECT_EQ(bc7::subset_of(3, part, bc7::kAnchor3a[part]), 1) << part;
    EXPECT_EQ(bc7::subset_of(3, part, bc7::kAnchor3b[part]), 2) << part;
    EXPECT_EQ(bc7::subset_of(3, part, 0), 0) << part;
  }
}

TEST(Bc7Decode, InvalidModeIsTransparentBlack) {
  std::array<std::uint8_t, 16> block{};
  // The first byte stays 0, so no mode bit is set, while a later byte holds data that must not
  // reach the output.
  block[5] = 0xFF;
  std::uint8_t out[64];
  // Prefilled with a nonzero value, so that pixels the decoder fails to write are noticed.
  std::memset(out, 0x55, sizeof out);
  bc7_decode_block(block.data(), out);
  for (std::uint8_t v : out) ASSERT_EQ(v, 0);
}

TEST(Bc7Encode, SolidBlocksAreExact) {
  std::vector<std::array<std::uint8_t, 4>> colours = {
      {0, 0, 0, 0}, {255, 255, 255, 255}, {1, 2, 3, 4}, {254, 128, 127, 255}, {77, 78, 79, 80}};
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i)
    colours.push_back(
        {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())});
  for (auto c : colours) {
    std::uint8_t px[64];
    for (int i = 0; i < 16; ++i) std::memcpy(px + i * 4, c.data(), 4);
    EXPECT_EQ(block_error(px, bc7_encode_block(px)), 0u)
        << int(c[0]) << "," << int(c[1]) << "," << int(c[2]) << "," << int(c[3]);
  }
}

// Blocks of the kinds an image holds: gradients, two-colour edges, noise,
// alpha edges, a channel of its own, three colours.
std::vector<std::array<std::uint8_t, 64>> sample_blocks() {
  std::mt19937 rng(11);
  std::vector<std::array<std::uint8_t, 64>> out;
  // Gives 0 to n - 1. Each call advances the generator, so adding or reordering calls changes the
  // blocks that follow.
  auto r = [&](int n) { return int(rng() % unsigned(n)); };
  for (int n = 0; n < 480; ++n) {
    std::array<std::uint8_t, 64> b;
    // 480 blocks in six kinds make 80 of each.
    const int kind = n % 6;
    const bool alpha = kind == 3 || kind == 4;
    int c0[4] = {r(256), r(256), r(256), alpha ? r(256) : 255};
    int c1[4] = {r(256), r(256), r(256), alpha ? r(256) : 255};
    int c2[4] = {r(256), r(256), r(256), 255};
    const std::uint16_t mask = std::uint16_t(rng());
    for (int i = 0; i < 16; ++i) {
      const int x = i % 4, y = i / 4;
      for (int c = 0; c < 4; ++c) {
        int v = 0;
        switch (kind) {
          case 0:
            // x + y runs from 0 to 6, so the gradient goes from c0 in one corner to exactly c1 in
            // the opposite one.
            v = c0[c] + (c1[c] - c0[c]) * (x + y) / 6;
            break;
          case 1:
            // One random bit per pixel picks the colour, so the edge follows no particular shape.
            v = (mask >> i) & 1 ? c0[c] : c1[c];
            break;
          case 2:
            v = c0[c] + r(21) - 10;
            break;
          case 3:
            // The condition holds for the six pixels of one corner; the jitter is -2 to 2.
            v = (x + y < 3 ? c0[c] : c1[c]) + r(5) - 2;
            break;
          case 5:
            // Three colours (every other block shaded): a left half and two
            // right quarters.
            v = (x < 2 ? c0[c] : y < 2 ? c1[c] : c2[c]) + r(3) - 1 + (n / 6) % 2 * 9 * (y + x % 2);
            break;
          default:
            // Kind 4: the colour runs from left to right while alpha is random for each pixel, so
            // one set of indices fits both badly.
            v = c == 3 ? r(256) : c0[c] + (c1[c] - c0[c]) * x / 3;
            break;
        }
        // Kinds 2 and 5 jitter the alpha channel as well, so it is put back to opaque here.
        if (!alpha && c == 3) v = 255;
        // Clamped before narrowing, as -3 would otherwise wrap around to 253.
        b[i * 4 + c] = std::uint8_t(std::clamp(v, 0, 255));
      }
    }
    out.push_back(b);
  }
  return out;
}

TEST(Bc7Encode, NeverWorseThanModeSixAloneAndUsesTheOtherModes) {
  int modes[8] = {};
  std::uint64_t total = 0, total6 = 0;
  for (const auto& b : sample_blocks()) {
    auto block = bc7_encode_block(b.data());
    // The baseline: the same pixels with mode 6 as the only choice.
    auto block6 = bc7_encode_block(b.data(), Bc7Options{.mode6_only = true});
    const std::uint64_t e = block_error(b.data(), block), e6 = block_error(b.data(), block6);
    EXPECT_LE(e, e6);
    total += e;
    total6 += e6;
    // Counting trailing zeros reads the mode back: a first byte of 0x40 is mode 6. The builtin is
    // undefined for 0, so this relies on the encoder setting a mode bit within the first byte.
    ++modes[__builtin_ctz(block[0])];
  }
  // The full mode search has to bring the total error below half of the baseline.
  EXPECT_LT(total * 2, total6);
  for (int mode = 0; mode < 8; ++mode) EXPECT_GT(modes[mode], 0) << "mode " << mode;
}

TEST(Bc7Encode, SameBytesAtAnyThreadCount) {
  const Image img = bench::make_livery_image(256, 5);
  std::vector<std::vector<std::uint8_t>> outs;
  for (int threads : {1, 2, 8}) {
    // The limit lasts as long as gc, so it ends with each turn of the loop, after the encoding.
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    outs.push_back(bc7_encode_image(img));
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
}

Image opaque_picture(std::uint32_t size) {
  Image img = bench::make_livery_image(size, 21);
  std::mt19937 rng(5);
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      std::uint8_t* px = img.row(y) + x * 4;
      // Only the top quarter is overwritten; the rest keeps the colours of the livery. The noise
      // is -15 to 15 around a gradient that differs for each channel.
      if (y < size / 4) {  // noise over a gradient, as in a photograph
        for (int c = 0; c < 3; ++c)
          px[c] = std::uint8_t(std::clamp(int(x + y * c) % 256 + int(rng() % 31) - 15, 0, 255));
      }
      px[3] = 255;
    }
  return img;
}

TEST(Bc7Encode, OpaquePictureDecodesToAlpha255InEveryPixelOfEveryLevel) {
  // The chain also brings levels smaller than a 4x4 block, where the encoder has fewer real pixels
  // than a block holds.
  const std::vector<Image> chain = build_mip_chain(opaque_picture(256));
  for (std::size_t level = 0; level < chain.size(); ++level) {
    const Image& l = chain[level];
    const Image dec = bc7_decode_image(bc7_encode_image(l), l.width, l.height);
    ASSERT_EQ(dec.pixels.size(), l.pixels.size());
    std::size_t bad = 0;
    // Starts at 3 and steps by 4 to visit only the alpha bytes.
    for (std::size_t i = 3; i < dec.pixels.size(); i += 4) bad += dec.pixels[i] != 255;
    EXPECT_EQ(bad, 0u) << "level " << level << " (" << l.width << "x" << l.height << ")";
  }
  // Block by block, on the kinds of blocks that use the other modes too.
  for (const auto& b : sample_blocks()) {
    bool opaque = true;
    for (int i = 0; i < 16; ++i) opaque = opaque && b[i * 4 + 3] == 255;
    // Chosen by the pixels themselves, not by kind, since sample_blocks() does not return the
    // kind.
    if (!opaque) continue;
    std::uint8_t out[64];
    bc7_decode_block(bc7_encode_block(b.data()).data(), out);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(out[i * 4 + 3], 255) << "pixel " << i;
  }
}

// An opaque picture of every kind of content: the livery with its alpha made
// opaque, plus noise and smooth gradients.
Image opaque_picture(std::uint32_t size);

TEST(Bc7Encode, SameBytesOnEverySimdPath) {
  const Image livery = bench::make_livery_image(256, 5);
  const Image opaque = opaque_picture(128);
  const Image carbon = bench::make_carbon_image(128, 7);
  std::vector<std::uint8_t> want[3];
  int paths = 0;
  for (const char* path : {"sse2", "sse4.1", "avx2"}) {
    ::setenv("VK_BC7_SIMD", path, 1);
    // If the processor lacks the requested path, another name comes back and the turn is skipped.
    // This needs the variable to be read again after each setenv; with a remembered choice only
    // one path would be compared.
    if (std::string_view(bc7_simd_path()) != path) continue;  // not on this processor
    std::vector<std::uint8_t> got[3] = {bc7_encode_image(livery), bc7_encode_image(opaque),
                                        bc7_encode_image(carbon)};
    // The first path that runs sets the reference for the later ones, so a processor with a single
    // path compares nothing and still passes.
    if (paths++ == 0) {
      for (int i = 0; i < 3; ++i) want[i] = got[i];
      continue;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[i]) << path << ", picture " << i;
  }
  ::unsetenv("VK_BC7_SIMD");
  EXPECT_GE(paths, 1);
  std::printf("compared %d SIMD paths; the default is %s\n", paths, bc7_simd_path());
}

TEST(Bc7Encode, ImageQualityOnALivery) {
  const Image img = bench::make_livery_image(256, 9);
  const Image dec = bc7_decode_image(bc7_encode_image(img), img.width, img.height);
  ASSERT_EQ(dec.pixels.size(), img.pixels.size());
  double se[2] = {};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    double d = double(img.pixels[i]) - dec.pixels[i];
    // The comparison is used as an index: se[0] collects the three colour channels, se[1] alpha.
    se[i % 4 == 3] += d * d;
  }
  const double n = double(img.width) * img.height;
  // Peak signal-to-noise ratio in decibels over 3 * n colour samples. 38 dB is a mean squared
  // error of about 10.3, or roughly 3 steps out of 255. The max avoids a division by zero when the
  // match is exact.
  EXPECT_GT(10 * std::log10(255.0 * 255.0 * 3 * n / std::max(se[0], 1.0)), 38.0);
  EXPECT_GT(10 * std::log10(255.0 * 255.0 * n / std::max(se[1], 1.0)), 38.0);
}

TEST(Bc7Decode, ImageOfOddSizeDropsWhatLiesBeyond) {
  std::mt19937 rng(2);
  std::vector<std::uint8_t> blocks;
  // Nine blocks cover 12x12 pixels, and a 10x10 image needs the same 3x3 blocks because its sides
  // are rounded up. That makes 144 bytes, so the 143 used further down are one too few.
  for (int i = 0; i < 9; ++i) {
    auto b = random_block(rng, i % 8);
    blocks.insert(blocks.end(), b.begin(), b.end());
  }
  Image full = bc7_decode_image(blocks, 12, 12);
  Image cut = bc7_decode_image(blocks, 10, 10);
  ASSERT_EQ(cut.width, 10u);
  // Compares 40 bytes per row, 10 pixels of 4 bytes; rows are compared one at a time because the
  // two images differ in width.
  for (std::uint32_t y = 0; y < 10; ++y)
    EXPECT_EQ(std::memcmp(cut.row(y), full.row(y), 40), 0) << y;
  // Too few blocks, or a size beyond the limit, give an empty image.
  EXPECT_TRUE(bc7_decode_image(std::span(blocks).first(143), 10, 10).empty());
  EXPECT_TRUE(bc7_decode_image(blocks, kMaxImageSide + 1, 1).empty());
}

// Decodes the first level of a DDS file with Debian's Pillow; empty when that
// is not available.
const char* kPillowScript = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes())
)";

// The exit status is 0 only if the interpreter exists and the import works; its output is
// discarded to keep the test log readable.
bool pillow_available() {
  return std::system("/usr/bin/python3 -c 'import PIL.Image' >/dev/null 2>&1") == 0;
}

std::string pillow_decode(const test::TempDir& dir, const std::filesystem::path& dds) {
  test::write_file(dir / "decode.py", kPillowScript);
  const auto out = dir / "pillow.raw";
  const std::string cmd = "/usr/bin/python3 '" + (dir / "decode.py").string() + "' '" +
                          dds.string() + "' '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return test::read_file(out);
}

TEST(Bc7Decode, AgreesWithPillowOnHandBuiltBlocksOfEveryMode) {
  if (!pillow_available()) GTEST_SKIP() << "/usr/bin/python3 has no PIL";
  test::TempDir dir;
  std::mt19937 rng(2024);
  const std::uint32_t w = 256, h = 128;  // 64 x 32 blocks, 256 of each mode
  // The header announces a single level, and the blocks follow it directly.
  std::string data = dds_header(w, h, 1);
  std::vector<std::uint8_t> blocks;
  for (std::uint32_t i = 0; i < (w / 4) * (h / 4); ++i) {
    auto b = random_block(rng, int(i % 8));
    blocks.insert(blocks.end(), b.begin(), b.end());
  }
  data.append(reinterpret_cast<const char*>(blocks.data()), blocks.size());
  test::write_file(dir / "modes.dds", data);
  const std::string theirs = pillow_decode(dir, dir / "modes.dds");
  // Pillow is known to be present here, so an empty result means that it refused the file.
  ASSERT_FALSE(theirs.empty());
  const Image ours = bc7_decode_image(blocks, w, h);
  ASSERT_EQ(theirs.size(), ours.pixels.size());
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    // Finds the block a byte belongs to, for the message. Byte 4112 is pixel 1028, at row 4 and
    // column 4, so block 1 * 64 + 1 = 65, which has mode 65 % 8 = 1.
    const std::size_t px = i / 4, block = (px / w / 4) * (w / 4) + (px % w) / 4;
    ASSERT_EQ(std::uint8_t(theirs[i]), ours.pixels[i])
        << "byte " << i << ", mode " << block % 8 << ", block " << block;
  }
}

TEST(Bc7Decode, AgreesWithPillowOnOurEncoderOutput) {
  if (!pillow_available()) GTEST_SKIP() << "/usr/bin/python3 has no PIL";
  test::TempDir dir;
  // 250 pixels need 63 blocks, which cover 252, so the last two columns and rows of the edge
  // blocks must be dropped by both decoders.
  const Image img = bench::make_livery_image(250, 3);  // not a multiple of 4
  ASSERT_TRUE(write_dds_file(img, dir / "livery.dds").ok());
  const std::string theirs = pillow_decode(dir, dir / "livery.dds");
  auto ours = read_dds_first_level(dir / "livery.dds");
  ASSERT_TRUE(ours.ok());
  // Must come before std::equal, which takes only the start of our pixels and would read past
  // their end if Pillow returned more.
  ASSERT_EQ(theirs.size(), ours->pixels.size());
  // The cast matters where char is signed: the byte FF would be -1 there and differ from 255.
  EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours->pixels.begin(),
                         [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
}

}  // namespace
}  // namespace vk
