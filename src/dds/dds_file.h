// DDS texture files: BC7 (sRGB) with the DX10 extension and a full mip chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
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

// Writes the DDS file of `image` (level 0) to `dest` through "<dest>.part" and
// a rename. On failure the part file is removed and `dest` stays as it was.
Status write_dds_file(const Image& image, const std::filesystem::path& dest);

// Decodes one PNG source once and writes each target in order: level 0 as
// decoded, level n scaled from the decoded image with Lanczos3 to
// max(1, w >> n) x max(1, h >> n). The first failure ends it (the later
// targets are not written); reading and decoding failures are Image errors.
// The source is read only when it is a regular file (links followed) of at
// most kMaxPngSourceBytes; a FIFO or device there fails at once. While the
// first target is written, the others are scaled and encoded in memory on the
// data-parallel pool; every file has the same bytes at any thread count.
Status generate_dds_from_png(const std::filesystem::path& png,
                             const std::vector<DdsTarget>& targets);

// Reads the first level of a DDS file that this writer produced (BC7 with the
// DX10 extension). Sizes are checked against kMaxImageSide and the file length;
// only a regular file of at most kMaxDdsFileBytes is read.
Result<Image> read_dds_first_level(const std::filesystem::path& path);

}  // namespace vk
