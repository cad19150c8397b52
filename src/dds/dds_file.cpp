#include "dds/dds_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "dds/bc7.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/read_file.h"

namespace vk {

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

std::uint32_t get32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(in[at + i])) << (8 * i);
  return v;
}

constexpr std::uint32_t kDxgiBc7Unorm = 98;
constexpr std::uint32_t kDxgiBc7Srgb = 99;

}  // namespace

Image half_level(const Image& image) {
  const std::uint32_t sw = image.width, sh = image.height;
  const std::uint32_t w = std::max<std::uint32_t>(1, sw / 2),
                      h = std::max<std::uint32_t>(1, sh / 2);
  // A side that is odd (and more than 1) is not halved exactly: the general
  // resampler.
  if ((sw % 2 != 0 && sw != 1) || (sh % 2 != 0 && sh != 1))
    return resize(image, w, h, ResizeFilter::Triangle);
  // Halving, the triangle filter (radius scaled to 2) weighs the source pixels
  // 2i - 1, 2i, 2i + 1 and 2i + 2 by 1, 3, 3 and 1 eighths, clamped at the
  // edges; a side of 1 stays as it is. In eighths per axis the sums are whole
  // numbers, and the float resampler computes the same values exactly (they
  // are multiples of 1/64 below 256), so rounding them half to even gives its
  // bytes.
  Image out(w, h);
  tbb::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, h, 8), [&](const tbb::blocked_range<std::uint32_t>& r) {
        std::vector<std::uint16_t> col(std::size_t(sw) * 4);  // the column sums, in eighths
        for (std::uint32_t y = r.begin(); y < r.end(); ++y) {
          if (sh == 1) {
            const std::uint8_t* s = image.row(0);
            for (std::size_t i = 0; i < col.size(); ++i) col[i] = std::uint16_t(s[i] * 8);
          } else {
            const std::uint8_t* r0 = image.row(y == 0 ? 0 : 2 * y - 1);
            const std::uint8_t* r1 = image.row(2 * y);
            const std::uint8_t* r2 = image.row(2 * y + 1);
            const std::uint8_t* r3 = image.row(std::min(2 * y + 2, sh - 1));
            for (std::size_t i = 0; i < col.size(); ++i)
              col[i] = std::uint16_t(r0[i] + 3 * (r1[i] + r2[i]) + r3[i]);
          }
          std::uint8_t* dst = out.row(y);
          for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t c0 = std::size_t(x == 0 ? 0 : 2 * x - 1) * 4;
            const std::size_t c1 = std::size_t(2 * x) * 4, c2 = c1 + 4;
            const std::size_t c3 = std::size_t(std::min(2 * x + 2, sw - 1)) * 4;
            for (int c = 0; c < 4; ++c) {
              const unsigned sum = sw == 1 ? unsigned(col[c]) * 8
                                           : unsigned(col[c0 + c]) +
                                                 3 * (unsigned(col[c1 + c]) + col[c2 + c]) +
                                                 col[c3 + c];
              unsigned v = sum >> 6;
              const unsigned rest = sum & 63;
              if (rest > 32 || (rest == 32 && (v & 1))) ++v;
              dst[x * 4 + c] = std::uint8_t(v);
            }
          }
        }
      });
  return out;
}

namespace {

// The levels below level 0, each halved from the one above.
std::vector<Image> levels_below(const Image& image) {
  std::vector<Image> chain;
  const Image* last = &image;
  while (last->width > 1 || last->height > 1) {
    chain.push_back(half_level(*last));
    last = &chain.back();
  }
  return chain;
}

std::string_view bytes_of(const std::vector<std::uint8_t>& blocks) {
  return std::string_view(reinterpret_cast<const char*>(blocks.data()), blocks.size());
}

// A whole DDS file in memory: the header and every level's blocks.
struct EncodedDds {
  std::string header;
  std::vector<std::vector<std::uint8_t>> levels;
};

// Encodes the image and its chain; level 0 is taken as given when it already
// is. The levels are independent, so they are encoded side by side on the
// pool.
EncodedDds encode_dds(const Image& image, std::vector<std::uint8_t> level0 = {}) {
  std::vector<Image> below = levels_below(image);
  EncodedDds out;
  out.header = dds_header(image.width, image.height, std::uint32_t(below.size() + 1));
  out.levels.resize(below.size() + 1);
  out.levels[0] = std::move(level0);
  tbb::parallel_for(std::size_t(0), out.levels.size(), [&](std::size_t i) {
    if (i == 0 && !out.levels[0].empty()) return;
    out.levels[i] = bc7_encode_image(i == 0 ? image : below[i - 1]);
  });
  return out;
}

Status write_encoded(const EncodedDds& dds, const std::filesystem::path& dest) {
  platform::PartFile part = VK_TRY(platform::PartFile::create(dest));
  VK_CHECK(part.append(dds.header));
  for (const auto& level : dds.levels) VK_CHECK(part.append(bytes_of(level)));
  return part.commit();
}

// The image of a target below level 0: the decoded source scaled with
// Lanczos3 to the level's size.
Image scaled_for(const Image& source, Variant variant) {
  return resize(source, variant_side(source.width, variant), variant_side(source.height, variant),
                ResizeFilter::Lanczos3);
}

}  // namespace

std::vector<Image> build_mip_chain(const Image& image) {
  std::vector<Image> chain = levels_below(image);
  chain.insert(chain.begin(), image);
  return chain;
}

std::string dds_header(std::uint32_t width, std::uint32_t height, std::uint32_t levels) {
  std::string h;
  h.reserve(kDdsHeaderSize);
  h.append("DDS ", 4);
  put32(h, 124);
  put32(h, 0xA1007);
  put32(h, height);
  put32(h, width);
  // Unsigned 32-bit arithmetic on purpose: this field is 32 bits wide.
  put32(h, std::uint32_t((width + 3) / 4) * std::uint32_t((height + 3) / 4) * 16u);
  put32(h, 1);
  put32(h, levels);
  for (int i = 0; i < 11; ++i) put32(h, 0);
  put32(h, 32);
  put32(h, 0x4);
  h.append("DX10", 4);
  for (int i = 0; i < 5; ++i) put32(h, 0);
  put32(h, 0x401008);
  for (int i = 0; i < 4; ++i) put32(h, 0);
  put32(h, kDxgiBc7Srgb);
  put32(h, 3);
  put32(h, 0);
  put32(h, 1);
  put32(h, 0);
  return h;
}

namespace {

// write_dds_file, with level 0 taken as given when it already is encoded.
Status write_dds(const Image& image, const std::filesystem::path& dest,
                 std::vector<std::uint8_t> level0) {
  if (image.empty() || image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return AppError::image("cannot write an empty image as DDS");
  // The whole chain is built before any file is touched; level 0 is the image
  // itself.
  std::vector<Image> below = levels_below(image);
  // The part file never follows a link planted under its name.
  platform::PartFile part = VK_TRY(platform::PartFile::create(dest));
  VK_CHECK(part.append(dds_header(image.width, image.height, std::uint32_t(below.size() + 1))));
  if (level0.empty()) level0 = bc7_encode_image(image);
  VK_CHECK(part.append(bytes_of(level0)));
  level0 = {};
  for (Image& level : below) {
    const std::vector<std::uint8_t> blocks = bc7_encode_image(level);
    level = Image();  // this level is no longer needed
    VK_CHECK(part.append(bytes_of(blocks)));
  }
  return part.commit();
}

// Writes the targets from the decoded source. `full_index` names the first
// target at level 0 when `full_level0` already holds its level-0 blocks.
Status write_targets(const Image& source, const std::vector<DdsTarget>& targets,
                     std::size_t full_index, std::vector<std::uint8_t> full_level0) {
  if (targets.empty()) return ok_status();
  std::vector<std::vector<std::uint8_t>> given(targets.size());  // level 0, where encoded
  if (full_index < targets.size()) given[full_index] = std::move(full_level0);
  // The targets after the first are scaled and encoded in memory on the pool
  // while this thread writes the first one; their files follow in order, so
  // a failure still leaves the later targets unwritten.
  std::vector<EncodedDds> later(targets.size());
  tbb::task_group work;  // waits for its tasks also when this scope unwinds
  for (std::size_t i = 1; i < targets.size(); ++i)
    work.run([&, i] {
      later[i] = targets[i].variant.level == 0 ? encode_dds(source, std::move(given[i]))
                                               : encode_dds(scaled_for(source, targets[i].variant));
    });
  Status first = targets[0].variant.level == 0
                     ? write_dds(source, targets[0].path, std::move(given[0]))
                     : write_dds(scaled_for(source, targets[0].variant), targets[0].path, {});
  if (!first) work.cancel();
  work.wait();
  VK_CHECK(std::move(first));
  for (std::size_t i = 1; i < targets.size(); ++i) {
    VK_CHECK(write_encoded(later[i], targets[i].path));
    later[i] = EncodedDds();
  }
  return ok_status();
}

}  // namespace

Status write_dds_file(const Image& image, const std::filesystem::path& dest) {
  return write_dds(image, dest, {});
}

Result<Image> read_png_source(const std::filesystem::path& png) {
  auto bytes = platform::read_outside_file(png, kMaxPngSourceBytes, platform::Links::Follow);
  if (!bytes) return AppError::image(bytes.error().detail);
  return decode_png(*bytes);
}

Status generate_dds_from_png(const std::filesystem::path& png,
                             const std::vector<DdsTarget>& targets) {
  constexpr std::uint32_t kBlockRowsPerBand = 4;
  const auto full = std::find_if(targets.begin(), targets.end(),
                                 [](const DdsTarget& t) { return t.variant.level == 0; });
  if (full == targets.end()) return generate_dds_from_image(read_png_source(png), targets);
  auto bytes = platform::read_outside_file(png, kMaxPngSourceBytes, platform::Links::Follow);
  if (!bytes) return AppError::image(bytes.error().detail);

  // Level 0 of the first full-size target is encoded while the picture
  // decodes: each band of block rows goes to the pool as soon as its rows are
  // in, so decoding no longer runs alone before the encoding. The bands read
  // the source's rows where the decoder put them, so `source` outlives them.
  Image source;
  std::vector<std::uint8_t> level0;
  std::uint32_t handed = 0;  // block rows handed to the pool
  tbb::task_group bands;     // waits for its bands also when this scope unwinds
  const RowsDecoded encode_rows = [&](const std::uint8_t* pixels, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t rows) {
    const std::uint32_t block_rows = (height + 3) / 4;
    if (level0.empty())
      platform::size_fresh_buffer(level0, std::size_t((width + 3) / 4) * block_rows * 16);
    const std::uint32_t ready = rows == height ? block_rows : rows / 4;
    // A few block rows a task, also when all rows arrive at once (interlaced).
    for (; handed < ready; handed = std::min(ready, handed + kBlockRowsPerBand))
      bands.run([=, first = handed, last = std::min(ready, handed + kBlockRowsPerBand),
                 out = level0.data()] {
        bc7_encode_block_rows(pixels, width, height, std::size_t(width) * 4, first, last, out);
      });
  };
  Status decoded = decode_png_into(*bytes, UINT64_MAX, source, encode_rows);
  bands.wait();
  VK_CHECK(std::move(decoded));
  return write_targets(source, targets, std::size_t(full - targets.begin()), std::move(level0));
}

PngSourceAhead::PngSourceAhead(std::filesystem::path png) : png_(std::move(png)) {
  if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) <= 1)
    return;  // one thread in all: read at take()
  try {
    thread_ = std::thread([this] {
      try {
        read_ = read_png_source(png_);
      } catch (...) {
        thrown_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: read at take().
  }
}

PngSourceAhead::~PngSourceAhead() {
  if (thread_.joinable()) thread_.join();
}

Result<Image> PngSourceAhead::take() {
  if (!thread_.joinable()) return read_png_source(png_);
  thread_.join();
  if (thrown_) std::rethrow_exception(thrown_);
  return std::move(*read_);
}

Status generate_dds_from_image(Result<Image> decoded, const std::vector<DdsTarget>& targets) {
  if (!decoded) return std::move(decoded).error();
  return write_targets(*decoded, targets, targets.size(), {});
}

Result<Image> read_dds_first_level(const std::filesystem::path& path) {
  std::string bytes =
      VK_TRY(platform::read_outside_file(path, kMaxDdsFileBytes, platform::Links::Follow));
  if (bytes.size() < kDdsHeaderSize || bytes.compare(0, 4, "DDS ") != 0 || get32(bytes, 4) != 124)
    return AppError::image("not a DDS file");
  if (bytes.compare(84, 4, "DX10") != 0)
    return AppError::image("not a DDS file with the DX10 extension");
  const std::uint32_t format = get32(bytes, 128);
  if (format != kDxgiBc7Srgb && format != kDxgiBc7Unorm)
    return AppError::image("not a BC7 texture");
  const std::uint32_t height = get32(bytes, 12), width = get32(bytes, 16);
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
    return AppError::image("texture size outside the limit");
  const std::size_t need = std::size_t((width + 3) / 4) * ((height + 3) / 4) * 16;
  if (bytes.size() - kDdsHeaderSize < need)
    return AppError::image("the texture data is incomplete");
  return bc7_decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + kDdsHeaderSize, need), width,
      height);
}

}  // namespace vk
