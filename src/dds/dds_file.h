// DDS texture files: BC7 (sRGB) with the DX10 extension and a full mip chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dds/variants.h"
#include "i18n/error.h"
#include "texture/image.h"

namespace vk {

inline constexpr std::size_t kDdsHeaderSize = 148;
// The most of a PNG source that is read; a larger one fails like an unreadable one.
inline constexpr std::size_t kMaxPngSourceBytes = std::size_t(1) << 30;
// The most of a DDS file that is read (a 16384 x 16384 BC7 texture with its
// mip chain is about 358 MiB).
inline constexpr std::size_t kMaxDdsFileBytes = std::size_t(512) << 20;

// The mip chain: level 0 is a copy of the image, each further level halves the
// last one (sides rounded down, at least 1) with the triangle filter, down to
// 1 x 1.
std::vector<Image> build_mip_chain(const Image& image);
// One step of that chain: max(1, w / 2) x max(1, h / 2) with the triangle
// filter, rows spread over the data-parallel pool; the same bytes as resize
// with ResizeFilter::Triangle, whose exact halving it computes in integers.
Image half_level(const Image& image);

// The 148-byte header for level 0 of width x height with `levels` mip levels.
std::string dds_header(std::uint32_t width, std::uint32_t height, std::uint32_t levels);

// Writes the DDS file of `image` (level 0) to `dest` through a part file
// beside it and a rename. On failure the part file is removed and `dest` stays as it was.
Status write_dds_file(const Image& image, const std::filesystem::path& dest);

// Decodes one PNG source once and writes each target in order: level 0 as
// decoded, level n scaled from the decoded image with Lanczos3 to
// max(1, w >> n) x max(1, h >> n). The first failure ends it (the later
// targets are not written); reading and decoding failures are Image errors.
// The source is read only when it is a regular file (links followed) of at
// most kMaxPngSourceBytes; a FIFO or device there fails at once. While the
// first target is written, the others are scaled and encoded in memory on the
// data-parallel pool; level 0 of the first target of level 0 is encoded band
// by band on the pool while the source is still decoding. Every file has the
// same bytes at any thread count, and the same as read_png_source, then
// generate_dds_from_image give.
Status generate_dds_from_png(const std::filesystem::path& png,
                             const std::vector<DdsTarget>& targets);

// The first step of generate_dds_from_png: reads the source and decodes it to
// RGBA; reading and decoding failures are Image errors.
Result<Image> read_png_source(const std::filesystem::path& png);

// The rest of generate_dds_from_png, from what read_png_source gave: its
// error is returned as it is and no target is touched; else the targets are
// written as generate_dds_from_png writes them, with the same bytes.
Status generate_dds_from_image(Result<Image> decoded, const std::vector<DdsTarget>& targets);

// One PNG source read and decoded by read_png_source on a thread of its own
// (not a thread of the pool), so that it overlaps with the generation of
// another source. When the data-parallel pool is limited to one thread, no
// thread is started and take() reads the source itself. The destructor waits
// for the thread.
class PngSourceAhead {
 public:
  explicit PngSourceAhead(std::filesystem::path png);
  ~PngSourceAhead();
  PngSourceAhead(const PngSourceAhead&) = delete;
  PngSourceAhead& operator=(const PngSourceAhead&) = delete;

  const std::filesystem::path& path() const { return png_; }
  // What read_png_source gives for the source, once; an exception thrown
  // while reading passes through here.
  Result<Image> take();

 private:
  std::filesystem::path png_;
  std::optional<Result<Image>> read_;
  std::exception_ptr thrown_;
  std::thread thread_;
};

// Reads the first level of a DDS file that this writer produced (BC7 with the
// DX10 extension). Sizes are checked against kMaxImageSide and the file length;
// only a regular file of at most kMaxDdsFileBytes is read.
Result<Image> read_dds_first_level(const std::filesystem::path& path);

}  // namespace vk
