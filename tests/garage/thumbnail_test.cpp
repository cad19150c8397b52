// Livery thumbnails: sizes, layouts kept, pixels against an implementation of
// the area-averaging rule written here, errors, and the bounded CPU pool.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "commands/commands.h"
#include "sync/harness.h"
#include "texture/cpu_pool.h"
#include "texture/pixel_image.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::write_file;

PixelImage pattern(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth,
                   unsigned seed = 1) {
  PixelImage img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.depth = depth;
  std::mt19937 rng(seed);
  // sample_count() takes no arguments, so the size and channel fields above have to be set before
  // this call.
  const std::size_t n = img.sample_count();
  // Smooth gradients with noise, so that averages and blends both matter.
  auto value = [&](std::size_t i) {
    // Samples of one pixel lie side by side, so its channels share a gradient value and differ
    // only by noise. With w = 300 and 4 channels, sample 1205 belongs to pixel 301, which is
    // column 1 of row 1.
    const std::size_t px = i / channels;
    const double x = double(px % w) / w, y = double(px / w) / h;
    return 0.5 * (x + y) + 0.25 * (rng() % 1000) / 1000.0;
  };
  if (depth == 8)
    for (std::size_t i = 0; i < n; ++i) img.samples8.push_back(std::uint8_t(value(i) * 255 / 0.76));
  else
    for (std::size_t i = 0; i < n; ++i)
      img.samples16.push_back(std::uint16_t(value(i) * 65535 / 0.76));
  return img;
}

// The rule, per axis: a target index covers [o * ratio, o * ratio + ratio) in
// 32-bit floats; the source indices from ceil(start) (at most n - 1) to below
// ceil(end) (at least that). An empty span blends the two pixels around it.
struct Span {
  std::uint32_t lo = 0, hi = 0;  // lo < hi: average over [lo, hi)
  std::uint32_t at = 0;          // lo == hi: blend at and at + 1
  float f = 0;
};

// Going from 300 to 512 the ratio is 0.5859375. Target 1 covers 0.5859375 to 1.171875 and averages
// [1, 2), a single source index. Target 2 covers 1.171875 to 1.7578125, where no whole index lies,
// so lo and hi are both 2 and it blends indices 1 and 2.
std::vector<Span> spans(std::uint32_t n, std::uint32_t m) {
  std::vector<Span> out(m);
  // The tests compare samples for equality, so the float width is part of the rule: in double a
  // ceil or a blend weight could come out differently.
  const float ratio = float(n) / float(m);
  for (std::uint32_t o = 0; o < m; ++o) {
    const float start = float(o) * ratio;
    const float end = start + ratio;
    Span& s = out[o];
    s.lo = std::min(std::uint32_t(std::ceil(start)), n - 1);
    s.hi = std::max(s.lo, std::min(std::uint32_t(std::ceil(end)), n));
    if (s.lo == s.hi) {
      // An empty span has lo of at least 1, since lo is 0 only for start 0 or n = 1, and there hi
      // is 1. As lo is also at most n - 1, both at and at + 1 are valid indices.
      s.at = s.hi - 1;
      // This is the weight of the pixel at + 1. For target 2 of 300 to 512 it is (0.171875 +
      // 0.7578125) / 2 = 0.46484375.
      s.f = ((start - std::trunc(start)) + (end - std::trunc(end))) / 2.0f;
    }
  }
  return out;
}

// Each axis is either averaged or blended, which gives four ways to compute a sample. The loops
// run by row, column and channel, so the output has the same interleaved order as the source.
template <typename T>
std::vector<T> expected_scale(const std::vector<T>& src, std::uint32_t w, std::uint32_t h,
                              unsigned c, std::uint32_t nw, std::uint32_t nh) {
  const auto xs = spans(w, nw), ys = spans(h, nh);
  std::vector<T> out;
  // The 64-bit result keeps the sums below from wrapping, even for many 16-bit samples.
  auto px = [&](std::uint32_t x, std::uint32_t y, unsigned k) -> std::uint64_t {
    return src[(std::size_t(y) * w + x) * c + k];
  };
  for (const Span& sy : ys)
    for (const Span& sx : xs)
      for (unsigned k = 0; k < c; ++k) {
        const bool ax = sx.lo < sx.hi, ay = sy.lo < sy.hi;
        if (ax && ay) {
          std::uint64_t sum = 0, count = 0;
          for (std::uint32_t y = sy.lo; y < sy.hi; ++y)
            for (std::uint32_t x = sx.lo; x < sx.hi; ++x, ++count) sum += px(x, y, k);
          // Adding half the count rounds to the nearest integer, with halves going up: samples 1
          // and 2 give (3 + 1) / 2 = 2. The three blending branches truncate their float result
          // instead.
          out.push_back(T((sum + count / 2) / count));
        } else if (ay) {
          // Only the columns need a blend here: the two neighbouring columns are summed over the
          // rows of the span, and dividing the weights by the row count turns the sums into
          // averages.
          std::uint64_t l = 0, r = 0;
          for (std::uint32_t y = sy.lo; y < sy.hi; ++y) {
            l += px(sx.at, y, k);
            r += px(sx.at + 1, y, k);
          }
          const float n = float(sy.hi - sy.lo);
          // The order of the float operations matters as well, because another grouping can round
          // differently and change the truncated sample.
          out.push_back(T((1.0f - sx.f) / n * float(l) + sx.f / n * float(r)));
        } else if (ax) {
          std::uint64_t t = 0, b = 0;
          for (std::uint32_t x = sx.lo; x < sx.hi; ++x) {
            t += px(x, sy.at, k);
            b += px(x, sy.at + 1, k);
          }
          const float n = float(sx.hi - sx.lo);
          out.push_back(T((1.0f - sy.f) / n * float(t) + sy.f / n * float(b)));
        } else {
          // Both spans are empty, so four neighbouring pixels are mixed; their weights are
          // products of the two axis weights and add up to one, apart from rounding.
          const float v = sy.f, hz = sx.f;
          out.push_back(T(((1.0f - v) * hz) * float(px(sx.at + 1, sy.at, k)) +
                          (v * hz) * float(px(sx.at + 1, sy.at + 1, k)) +
                          ((1.0f - v) * (1.0f - hz)) * float(px(sx.at, sy.at, k)) +
                          (v * (1.0f - hz)) * float(px(sx.at, sy.at + 1, k))));
        }
      }
  return out;
}

std::string base64_decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // Old bits run out at the top of the 32-bit accumulator. That does no harm, as at most 12 low
    // bits are still waiting to be used at this point.
    acc = (acc << 6) | std::uint32_t(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      // For "TQ==" the values 19 and 16 give 1232 with 12 bits; shifting right by 4 yields 77, the
      // letter M. The 4 bits left over are dropped at the padding.
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

struct Png {
  std::uint32_t width, height;
  int depth, colour_type;
};

// The header fields, read straight from the IHDR chunk.
Png png_header(const std::string& png) {
  // Going through uint8_t first stops bytes above 127 from being sign-extended where char is
  // signed.
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 |
           std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint8_t(png[at + 3]);
  };
  // The 8 signature bytes, the 4-byte chunk length and the 4-byte chunk type put the width at
  // offset 16. The string must hold at least 26 bytes, which is not checked here.
  return {be32(16), be32(20), std::uint8_t(png[24]), std::uint8_t(png[25])};
}

std::string png_of_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  // For the empty string of a failed command, substr throws std::out_of_range, so the test fails
  // here and png_header never reads from an empty image.
  const std::string b64 = url.substr(prefix.size());
  EXPECT_EQ(b64.size() % 4, 0u);
  std::string png = base64_decode(b64);
  // One byte left over after groups of three needs two padding signs, two bytes need one. An image
  // of 100 bytes therefore has to end in "==".
  const std::size_t pad = png.size() % 3 == 0 ? 0 : 3 - png.size() % 3;
  EXPECT_EQ(b64.size() - b64.find_last_not_of('=') - 1, pad);
  return png;
}

// Calls the command function directly, without the HTTP interface. A failure gives an empty string
// and fills `error` if it is not null; a success leaves `error` untouched.
std::string livery_thumbnail(test::SyncHarness& h, const std::string& folder, Message* error) {
  commands::Ctx ctx{h.app_state, h.app};
  auto reply = commands::livery_thumbnail(ctx, folder);
  if (!reply.ok()) {
    if (error) *error = to_message(reply.error());
    return "";
  }
  return reply->get<std::string>();
}

TEST(LiveryThumbnail, SizesFitIntoTheBox) {
  struct Case {
    std::uint32_t w, h, nw, nh;
  };
  // The longer side becomes 512, also for smaller images, and the other side is rounded down but
  // stays at least 1: 200 * 512 / 300 = 341.33 gives 341, while 1 * 512 / 2000 = 0.256 still gives
  // 1.
  const std::vector<Case> cases = {
      {2048, 1024, 512, 256}, {1024, 2048, 256, 512}, {64, 64, 512, 512},   {300, 200, 512, 341},
      {2000, 1, 512, 1},      {1, 1, 512, 512},       {512, 512, 512, 512}, {1, 2000, 1, 512},
  };
  test::SyncHarness h;
  for (const Case& c : cases) {
    const std::string folder = std::to_string(c.w) + "x" + std::to_string(c.h);
    write_file(h.ac_evo_liveries() / folder / "livery_thumbnail.png",
               *encode_png_keep_layout(pattern(c.w, c.h, 4, 8)));
    const Png out = png_header(png_of_url(livery_thumbnail(h, folder, nullptr)));
    EXPECT_EQ(out.width, c.nw) << folder;
    EXPECT_EQ(out.height, c.nh) << folder;
  }
}

TEST(LiveryThumbnail, KeepsLayoutAndDepthAndMatchesTheAreaAverage) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t channels, depth;
    int colour_type;
  };
  // The enlarged 300x200 images have empty and filled spans on both axes and so reach all four
  // branches of expected_scale. The colour types are those of the PNG standard: 0 grey, 4 grey
  // with alpha, 2 RGB, 6 RGBA.
  const std::vector<Case> cases = {
      {300, 200, 1, 8, 0},   {300, 200, 2, 8, 4},  {300, 200, 3, 8, 2}, {300, 200, 4, 8, 6},
      {300, 200, 1, 16, 0},  {300, 200, 3, 16, 2}, {700, 90, 4, 16, 6}, {1024, 512, 3, 8, 2},
      {1000, 1500, 2, 8, 4}, {512, 512, 4, 8, 6},  {2000, 1, 1, 8, 0},  {3, 5, 3, 8, 2},
  };
  test::SyncHarness h;
  for (const Case& c : cases) {
    const std::string folder = std::to_string(c.w) + "x" + std::to_string(c.h) + "-" +
                               std::to_string(c.channels) + "-" + std::to_string(c.depth);
    const PixelImage src = pattern(c.w, c.h, c.channels, c.depth, c.w + c.channels);
    write_file(h.ac_evo_liveries() / folder / "livery_thumbnail.png", *encode_png_keep_layout(src));
    const std::string png = png_of_url(livery_thumbnail(h, folder, nullptr));
    const Png header = png_header(png);
    EXPECT_EQ(header.depth, c.depth) << folder;
    EXPECT_EQ(header.colour_type, c.colour_type) << folder;
    auto decoded = decode_png_keep_layout(png);
    ASSERT_TRUE(decoded.ok()) << folder;
    EXPECT_EQ(decoded->channels, c.channels);
    if (c.depth == 8) {
      // The target size is taken from the decoded image, so this checks pixels only; the sizes are
      // pinned by SizesFitIntoTheBox.
      EXPECT_EQ(decoded->samples8,
                expected_scale(src.samples8, c.w, c.h, c.channels, decoded->width, decoded->height))
          << folder;
    } else {
      EXPECT_EQ(decoded->samples16, expected_scale(src.samples16, c.w, c.h, c.channels,
                                                   decoded->width, decoded->height))
          << folder;
    }
    // At ratio 1 every span holds one sample, so the image must come back unchanged. This compares
    // with the source itself and does not depend on expected_scale.
    if (c.w == 512 && c.h == 512) {
      EXPECT_EQ(decoded->samples8, src.samples8);
    }
  }
}

// A PNG whose header claims the given size, with nothing after it.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  std::string ihdr = "IHDR";
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(char(v >> s));
  // The explicit length is needed because the zero bytes would otherwise end the literal early.
  // The chunk data is 4 + 4 + 5 = 13 bytes, the 0x0d in the length field below.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  out += std::string("\x00\x00\x00\x0d", 4) + ihdr;
  // A PNG checksum covers the chunk type and data but not the length, which is why `ihdr` starts
  // with the type name. With a matching checksum the header itself is well formed.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), ihdr.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(char(crc >> s));
  return out;
}

TEST(LiveryThumbnail, Errors) {
  test::SyncHarness h;
  // A real PNG where ".." would lead: refused before any file is looked at.
  write_file(h.tmp / "ace" / "livery_thumbnail.png", *encode_png_keep_layout(pattern(4, 4, 4, 8)));
  write_file(h.ac_evo_liveries() / "jpeg" / "livery_thumbnail.png",
             std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11));
  write_file(h.ac_evo_liveries() / "huge" / "livery_thumbnail.png", png_header_only(16385, 16));
  // The first 100 bytes still hold the signature and the whole header chunk, so the failure has to
  // come from the image data.
  write_file(h.ac_evo_liveries() / "cut" / "livery_thumbnail.png",
             encode_png_keep_layout(pattern(64, 64, 4, 8))->substr(0, 100));
  fs::create_directories(h.ac_evo_liveries() / "empty");
  // Here the image path exists but is a directory, unlike "empty", where nothing has that name.
  fs::create_directories(h.ac_evo_liveries() / "folder" / "livery_thumbnail.png");
  struct Case {
    const char* folder;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"..", "backend.error.invalidLiveryFolder"},  {"", "backend.error.invalidLiveryFolder"},
      {"a/b", "backend.error.invalidLiveryFolder"}, {"a\\b", "backend.error.invalidLiveryFolder"},
      {"jpeg", "backend.error.thumbnail"},          {"huge", "backend.error.thumbnail"},
      {"cut", "backend.error.thumbnail"},           {"empty", "backend.error.thumbnail"},
      {"missing", "backend.error.thumbnail"},       {"folder", "backend.error.thumbnail"},
  };
  for (const Case& c : cases) {
    // A fresh message per case keeps the key of an earlier failure from satisfying this one.
    Message error;
    EXPECT_EQ(livery_thumbnail(h, c.folder, &error), "") << c.folder;
    EXPECT_EQ(error.key, c.key) << c.folder;
    if (std::string_view(c.key) == "backend.error.thumbnail") {
      EXPECT_FALSE(error.params.at("error").text.empty()) << c.folder;
    }
  }
  Message error;
  livery_thumbnail(h, "huge", &error);
  EXPECT_NE(error.params.at("error").text.find("16385x16 outside the limit"), std::string::npos)
      << error.params.at("error").text;
}

TEST(CpuPool, RunsAtMostOneJobPerWorkerAndPassesResultsAndExceptions) {
  CpuPool pool(2);
  std::atomic<int> running{0}, peak{0};
  std::vector<std::thread> callers;
  std::vector<int> results(16);
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] {
      // Each caller blocks in run() and writes its own element, so `results` needs no lock; the
      // joins below come before it is read.
      results[i] = pool.run([&, i] {
        const int now = ++running;
        int seen = peak.load();
        // A failed exchange reloads `seen`, so the loop ends once this job has stored its count or
        // another has stored one at least as high.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // The pause keeps jobs running long enough to overlap; without it the peak might stay at 1
        // and fail the check for exactly 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        return i * i;
      });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(peak.load(), 2);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(results[i], i * i);
  // The exception is thrown inside the job and has to reach the thread that called run().
  EXPECT_THROW(pool.run([]() -> int { throw std::runtime_error("job failed"); }),
               std::runtime_error);
  // hardware_concurrency() may return 0 when the number is unknown, and the shared pool must still
  // have one thread.
  EXPECT_EQ(CpuPool::shared().thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace vk
