// BC7 block compression: an encoder and a decoder of all eight modes. A block
// is 16 bytes for 4 x 4 RGBA8 pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "texture/image.h"

namespace vk {

using Bc7Block = std::array<std::uint8_t, 16>;

struct Bc7Options {
  // Every block in mode 6 only (a comparison point for the benchmark).
  bool mode6_only = false;
};

// The encoder runs on the widest SIMD path the processor has (avx2, sse4.1 or
// the x86-64 baseline sse2); VK_BC7_SIMD=sse2|sse4.1|avx2 forces a path the
// processor also has. Every path gives the same bytes. Names the path in use.
const char* bc7_simd_path();

// Encodes one 4 x 4 block given as 64 bytes R G B A, row by row.
Bc7Block bc7_encode_block(const std::uint8_t* rgba16, const Bc7Options& options = {});
// Decodes one block into 64 bytes R G B A, row by row. A block with an invalid
// mode decodes to transparent black.
void bc7_decode_block(const std::uint8_t* block, std::uint8_t* rgba16);

// Encodes an area whose width and height are multiples of 4 (rows `stride`
// bytes apart) into (width / 4) * (height / 4) blocks in row-major order.
// Runs on the calling thread.
void bc7_encode_area(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                     std::size_t stride, std::uint8_t* out, const Bc7Options& options = {});

// Encodes an image of any size: edges are filled by repeating the last column
// and row, each band of 4 rows goes to the data-parallel pool. Gives
// ceil(w / 4) * ceil(h / 4) blocks; identical bytes at any thread count.
std::vector<std::uint8_t> bc7_encode_image(const Image& image, const Bc7Options& options = {});

// Encodes block rows [first, last) of a width x height picture whose rows lie
// `stride` bytes apart from `rgba` on, with the edges bc7_encode_image fills:
// block row b goes to out + b * ceil(width / 4) * 16, with the bytes
// bc7_encode_image gives it. Only the rows those blocks cover are read. Runs on
// the calling thread, so a picture can be encoded band by band as its rows
// arrive.
void bc7_encode_block_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                           std::size_t stride, std::uint32_t first, std::uint32_t last,
                           std::uint8_t* out, const Bc7Options& options = {});

// Decodes ceil(width / 4) * ceil(height / 4) blocks (row-major) into an image
// of width x height, dropping what lies beyond. `blocks` must hold them all;
// a short span gives an empty image.
Image bc7_decode_image(std::span<const std::uint8_t> blocks, std::uint32_t width,
                       std::uint32_t height);

}  // namespace vk
