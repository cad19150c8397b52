// The game's texture pair: a ".texture" header (one protocol-buffer message:
// 1 width, 2 height, 4 pixel format, 12 tiling {1 tile width, 2 tile height})
// and a ".texturemips" data file that begins with the full-size image as
// full-size tiles in row-major order. Formats: 3 RGBA8, 6 BGRA8, 33 and 34 BC7
// (16 bytes per 4 x 4 block, tiles padded to whole blocks).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "i18n/error.h"
#include "texture/image.h"

namespace vk {

struct TextureHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;  // 3, 6, 33 or 34
  std::uint32_t tile_width = 0;
  std::uint32_t tile_height = 0;
};

// Reads the header: width and height (first field of each number) must be
// varints from 1 to 16384 and the format one of the four, else
// "backend.error.textureFormat". A tiling that is missing or unusable means
// one tile of the whole image.
Result<TextureHeader> parse_texture_header(std::string_view bytes);

// Bytes of one tile, and of the whole full-size image (all tiles), in 64 bits.
std::uint64_t texture_tile_bytes(const TextureHeader& header);
std::uint64_t texture_image_bytes(const TextureHeader& header);

// Gives the next `n` bytes of the data file into `out`, in file order.
using TextureReader = std::function<Status(char* out, std::size_t n)>;

// Assembles the RGBA8 image from the tiles `next` hands out one after the
// other; the caller has already checked that the data holds
// texture_image_bytes. Small tiles are asked for a run of a tile row at a
// time (at most a mebibyte), a large one alone; that much is held at a time.
Result<Image> decode_texture(const TextureHeader& header, const TextureReader& next);

// The same from the data file's bytes: "backend.error.textureIncomplete" when
// they are fewer than the image needs; bytes after the image are ignored.
Result<Image> decode_texture_bytes(const TextureHeader& header, std::string_view data);

}  // namespace vk
