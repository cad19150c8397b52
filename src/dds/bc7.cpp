// BC7 block layout (pack, unpack, reconstruction) and the image-level entry
// points. The block search itself lives in bc7_encode.cpp.
#include "dds/bc7.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <oneapi/tbb/parallel_for.h>

#include "dds/bc7_tables.h"
#include "platform/memory.h"

namespace vk::bc7 {

namespace {

// Collects the bits in two 64-bit words, least significant first; writes the
// 16 bytes when it goes.
class BitWriter {
 public:
  // The buffer must have room for 16 bytes and outlive the writer.
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  // Nothing reaches the buffer before this point. Shifting the bytes out one by one gives the same
  // order on any machine.
  ~BitWriter() {
    for (int i = 0; i < 8; ++i) {
      out_[i] = std::uint8_t(word_[0] >> (8 * i));
      out_[8 + i] = std::uint8_t(word_[1] >> (8 * i));
    }
  }
  void put(unsigned value, int bits) {
    // A width of 0 gives a mask of 0, so fields that a mode lacks can be written without a test.
    const std::uint64_t v = value & ((1u << bits) - 1);
    if (pos_ < 64) {
      word_[0] |= v << pos_;
      // A field may cross the word boundary: 4 bits at position 62 put two bits in the first word
      // and the other two, v >> 2, in the second.
      if (pos_ + bits > 64) word_[1] |= v >> (64 - pos_);
    } else {
      word_[1] |= v << (pos_ - 64);
    }
    pos_ += bits;
  }

 private:
  std::uint8_t* out_;
  std::uint64_t word_[2] = {};
  int pos_ = 0;
};

// Mirror of BitWriter: the first bit read is the lowest. Position 10 is bit 2 of byte 1. There is
// no bounds check, so the widths asked for must add up to at most 128.
class BitReader {
 public:
  explicit BitReader(const std::uint8_t* in) : in_(in) {}
  unsigned get(int bits) {
    unsigned v = 0;
    for (int i = 0; i < bits; ++i, ++pos_) v |= unsigned((in_[pos_ >> 3] >> (pos_ & 7)) & 1u) << i;
    return v;
  }

 private:
  const std::uint8_t* in_;
  int pos_ = 0;
};

}  // namespace

// Writes the fields in the order unpack reads them; the two must change together. The widths fill
// the block exactly: mode 6 takes 7 mode bits, 42 for colour, 14 for alpha, 2 p-bits and 63 for
// indices, 128 in all.
void pack(const Params& pr, std::uint8_t* out) {
  const ModeInfo& m = kModes[pr.mode];
  BitWriter w(out);
  // The mode is a run of zeros ended by a one: mode 5 writes the value 32 in 6 bits.
  w.put(1u << pr.mode, pr.mode + 1);
  w.put(unsigned(pr.partition), m.partition_bits);
  w.put(unsigned(pr.rotation), m.rotation_bits);
  w.put(unsigned(pr.selector), m.selector_bits);
  // The channel is the outer loop: all red ends come first, then green, then blue.
  for (int c = 0; c < 3; ++c)
    for (int s = 0; s < m.subsets; ++s)
      for (int e = 0; e < 2; ++e) w.put(pr.q[s][e][c], m.color_bits);
  if (m.alpha_bits)
    for (int s = 0; s < m.subsets; ++s)
      for (int e = 0; e < 2; ++e) w.put(pr.q[s][e][3], m.alpha_bits);
  if (m.endpoint_pbits)
    for (int s = 0; s < m.subsets; ++s)
      for (int e = 0; e < 2; ++e) w.put(pr.p[s][e], 1);
  if (m.shared_pbits)
    for (int s = 0; s < m.subsets; ++s) w.put(pr.p[s][0], 1);
  // Each subset's anchor pixel is stored without its top index bit. That bit must already be 0,
  // which the encoder arranges by swapping the ends; put would silently cut it off.
  for (int i = 0; i < 16; ++i)
    w.put(pr.index[i], m.index_bits - (is_anchor(m.subsets, pr.partition, i) ? 1 : 0));
  if (m.index2_bits)
    for (int i = 0; i < 16; ++i) w.put(pr.index2[i], m.index2_bits - (i == 0 ? 1 : 0));
}

bool unpack(const std::uint8_t* block, Params& pr) {
  // The lowest set bit names the mode, so a zero byte has none. The test must come before
  // __builtin_ctz, which is undefined for 0; pr is left untouched.
  if (block[0] == 0) return false;
  // Clearing first leaves 0 in every field that the mode does not store.
  pr = Params{};
  pr.mode = __builtin_ctz(block[0]);
  const ModeInfo& m = kModes[pr.mode];
  BitReader r(block);
  r.get(pr.mode + 1);
  pr.partition = int(r.get(m.partition_bits));
  pr.rotation = int(r.get(m.rotation_bits));
  pr.selector = int(r.get(m.selector_bits));
  for (int c = 0; c < 3; ++c)
    for (int s = 0; s < m.subsets; ++s)
      for (int e = 0; e < 2; ++e) pr.q[s][e][c] = std::uint8_t(r.get(m.color_bits));
  if (m.alpha_bits)
    for (int s = 0; s < m.subsets; ++s)
      for (int e = 0; e < 2; ++e) pr.q[s][e][3] = std::uint8_t(r.get(m.alpha_bits));
  if (m.endpoint_pbits)
    for (int s = 0; s < m.subsets; ++s)
      for (int e = 0; e < 2; ++e) pr.p[s][e] = std::uint8_t(r.get(1));
  // The shared bit is copied to both ends, so reconstruct can read p[s][e] without asking which
  // kind of p-bit the mode has.
  if (m.shared_pbits)
    for (int s = 0; s < m.subsets; ++s) pr.p[s][0] = pr.p[s][1] = std::uint8_t(r.get(1));
  for (int i = 0; i < 16; ++i)
    pr.index[i] =
        std::uint8_t(r.get(m.index_bits - (is_anchor(m.subsets, pr.partition, i) ? 1 : 0)));
  if (m.index2_bits)
    for (int i = 0; i < 16; ++i) pr.index2[i] = std::uint8_t(r.get(m.index2_bits - (i == 0)));
  return true;
}

// Turns the fields into pixels in three steps: widen the ends to 8 bits, blend them by each
// pixel's index, then undo the channel rotation.
void reconstruct(const Params& pr, std::uint8_t* out) {
  const ModeInfo& m = kModes[pr.mode];
  const bool has_p = m.endpoint_pbits || m.shared_pbits;
  int ep[3][2][4];
  for (int s = 0; s < m.subsets; ++s)
    for (int e = 0; e < 2; ++e) {
      // A p-bit becomes the lowest bit of the level before widening: 7-bit level 127 gives 255
      // with p-bit 1 and 254 with p-bit 0.
      for (int c = 0; c < 3; ++c)
        ep[s][e][c] = has_p ? expand_bits((pr.q[s][e][c] << 1) | pr.p[s][e], m.color_bits + 1)
                            : expand_bits(pr.q[s][e][c], m.color_bits);
      if (!m.alpha_bits)
        ep[s][e][3] = 255;
      else
        ep[s][e][3] = has_p ? expand_bits((pr.q[s][e][3] << 1) | pr.p[s][e], m.alpha_bits + 1)
                            : expand_bits(pr.q[s][e][3], m.alpha_bits);
    }
  // Which index set and width colour and alpha use.
  const std::uint8_t* cidx = pr.index;
  const std::uint8_t* aidx = pr.index;
  int cbits = m.index_bits, abits = m.index_bits;
  // With two index sets, selector 0 gives colour the first and alpha the second; selector 1
  // exchanges them. The width must move with the set, because it picks the weight table.
  if (m.index2_bits) {
    if (pr.selector) {
      cidx = pr.index2;
      cbits = m.index2_bits;
    } else {
      aidx = pr.index2;
      abits = m.index2_bits;
    }
  }
  const std::uint8_t* cw = weights_for(cbits);
  const std::uint8_t* aw = weights_for(abits);
  for (int i = 0; i < 16; ++i) {
    int s = subset_of(m.subsets, pr.partition, i);
    int wc = cw[cidx[i]], wa = aw[aidx[i]];
    std::uint8_t* px = out + i * 4;
    // Weights run from 0 to 64 and the 32 rounds to nearest: ends 0 and 255 with weight 21 give
    // (5355 + 32) >> 6 = 84.
    for (int c = 0; c < 3; ++c)
      px[c] = std::uint8_t(((64 - wc) * ep[s][0][c] + wc * ep[s][1][c] + 32) >> 6);
    px[3] = std::uint8_t(((64 - wa) * ep[s][0][3] + wa * ep[s][1][3] + 32) >> 6);
    // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It must follow both blends,
    // since the ends are stored in rotated order.
    if (pr.rotation) std::swap(px[3], px[pr.rotation - 1]);
  }
}

// The encoder built once per SIMD path (bc7_encode_impl.h).
#define VK_BC7_PATH(isa)                                                                \
  namespace isa {                                                                       \
  Bc7Block encode_block(const std::uint8_t* px, const Bc7Options& options);             \
  void encode_area(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, \
                   std::size_t stride, std::uint8_t* out, const Bc7Options& options);   \
  }
// The namespace names must equal the VK_BC7_ISA values of the encoder sources, or these
// declarations find no definition at link time.
VK_BC7_PATH(sse2)
VK_BC7_PATH(sse41)
VK_BC7_PATH(avx2)
#undef VK_BC7_PATH

namespace {

// One encoder build: the name VK_BC7_SIMD is compared with, and its two entry points.
struct Path {
  const char* name;
  Bc7Block (*block)(const std::uint8_t*, const Bc7Options&);
  void (*area)(const std::uint8_t*, std::uint32_t, std::uint32_t, std::size_t, std::uint8_t*,
               const Bc7Options&);
};

// Ordered from narrowest to widest, because path() uses the index as a rank.
constexpr Path kPaths[] = {
    {"sse2", sse2::encode_block, sse2::encode_area},
    {"sse4.1", sse41::encode_block, sse41::encode_area},
    {"avx2", avx2::encode_block, avx2::encode_area},
};

// The widest path the processor runs, or the one VK_BC7_SIMD names when the
// processor runs that one too. Read at each image, so a test can switch.
const Path& path() {
  __builtin_cpu_init();
  int widest = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("sse4.1") ? 1 : 0;
  if (const char* v = std::getenv("VK_BC7_SIMD")) {
    // The search stops at the widest path the processor runs, so an unknown name or a wider path
    // is ignored: "avx2" on a processor that ends at sse4.1 still gives sse4.1.
    for (int i = 0; i <= widest; ++i)
      if (std::string_view(v) == kPaths[i].name) return kPaths[i];
  }
  return kPaths[widest];
}

}  // namespace

}  // namespace vk::bc7

namespace vk {

const char* bc7_simd_path() {
  return bc7::path().name;
}

Bc7Block bc7_encode_block(const std::uint8_t* rgba16, const Bc7Options& options) {
  return bc7::path().block(rgba16, options);
}

void bc7_decode_block(const std::uint8_t* block, std::uint8_t* rgba16) {
  bc7::Params pr;
  if (!bc7::unpack(block, pr)) {
    std::memset(rgba16, 0, 64);
    return;
  }
  bc7::reconstruct(pr, rgba16);
}

void bc7_encode_area(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                     std::size_t stride, std::uint8_t* out, const Bc7Options& options) {
  bc7::path().area(rgba, width, height, stride, out, options);
}

// Width and height must not be 0, since the edge handling subtracts 1 from both.
void bc7_encode_block_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                           std::size_t stride, std::uint32_t first, std::uint32_t last,
                           std::uint8_t* out, const Bc7Options& options) {
  const std::uint32_t bw = (width + 3) / 4;
  // Looked up once, so all bands of this call use the same path.
  const auto area = bc7::path().area;
  std::vector<std::uint8_t> padded;  // a band that reaches past an edge, edges repeated
  for (std::uint32_t band = first; band < last; ++band) {
    std::uint8_t* blocks = out + std::size_t(band) * bw * 16;
    // A band that needs no filling is encoded straight from the picture, without a copy.
    if (width % 4 == 0 && band * 4 + 4 <= height) {
      area(rgba + std::size_t(band) * 4 * stride, width, 4, stride, blocks, options);
      continue;
    }
    padded.resize(std::size_t(bw) * 4 * 16);
    for (std::uint32_t r = 0; r < 4; ++r) {
      // Rows past the bottom repeat the last one: with height 6, band 1 takes rows 4, 5, 5 and 5.
      const std::uint8_t* src = rgba + std::size_t(std::min(band * 4 + r, height - 1)) * stride;
      std::uint8_t* dst = padded.data() + std::size_t(r) * bw * 16;
      std::memcpy(dst, src, std::size_t(width) * 4);
      // Width 10 makes 3 blocks, so columns 10 and 11 are copies of column 9.
      for (std::uint32_t x = width; x < bw * 4; ++x)
        std::memcpy(dst + std::size_t(x) * 4, src + std::size_t(width - 1) * 4, 4);
    }
    area(padded.data(), bw * 4, 4, std::size_t(bw) * 16, blocks, options);
  }
}

std::vector<std::uint8_t> bc7_encode_image(const Image& image, const Bc7Options& options) {
  if (image.empty()) return {};
  const std::uint32_t bw = (image.width + 3) / 4, bh = (image.height + 3) / 4;
  std::vector<std::uint8_t> out;
  platform::size_fresh_buffer(out, std::size_t(bw) * bh * 16);
  // The tasks need no lock: each block row has its own place in the output, computed from its
  // number, so how the range is split does not affect the bytes.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, bh, 1),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      bc7_encode_block_rows(image.pixels.data(), image.width, image.height,
                                            std::size_t(image.width) * 4, r.begin(), r.end(),
                                            out.data(), options);
                    });
  return out;
}

Image bc7_decode_image(std::span<const std::uint8_t> blocks, std::uint32_t width,
                       std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return {};
  const std::uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
  // Checked before any block is read, because the loop below does not test the span again.
  if (blocks.size() < std::size_t(bw) * bh * 16) return {};
  Image img(width, height);
  std::uint8_t px[64];
  for (std::uint32_t by = 0; by < bh; ++by)
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      bc7_decode_block(blocks.data() + (std::size_t(by) * bw + bx) * 16, px);
      for (std::uint32_t r = 0; r < 4; ++r) {
        std::uint32_t y = by * 4 + r;
        if (y >= height) break;
        // The last block column may be partly outside: with width 10, block 2 keeps 2 columns, 8
        // bytes of each row.
        std::uint32_t cols = std::min<std::uint32_t>(4, width - bx * 4);
        std::memcpy(img.row(y) + std::size_t(bx) * 16, px + r * 16, cols * 4);
      }
    }
  return img;
}

}  // namespace vk
