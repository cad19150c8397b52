// DDS texture files: BC7 (sRGB) with the DX10 extension and a full mip chain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dds/variants.h"
#include "i18n/error.h"
#include "texture/image.h"

namespace vk {

inline constexpr std::size_t kDdsHeaderSize = 148;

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
// While the first target is written, the others are scaled and encoded in
// memory on the data-parallel pool; every file has the same bytes at any
// thread count.
Status generate_dds_from_png(const std::filesystem::path& png,
                             const std::vector<DdsTarget>& targets);

// Reads the first level of a DDS file that this writer produced (BC7 with the
// DX10 extension). Sizes are checked against kMaxImageSide and the file length.
Result<Image> read_dds_first_level(const std::filesystem::path& path);

}  // namespace vk
