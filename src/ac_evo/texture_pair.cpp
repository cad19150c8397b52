/*
 * Turns a texture header and its tile data into one RGBA8 image. parse_texture_header checks the
 * fields, and the later arithmetic leans on its limits: sides from 1 to 16384 and one of four
 * formats. decode_texture then pulls the tiles in file order through a reader, unpacks BC7 blocks
 * where needed and copies the visible part of each tile to its place. decode_texture_bytes takes
 * the same path over data already in memory, after a size check.
 */
#include "ac_evo/texture_pair.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ac_evo/proto.h"
#include "dds/bc7.h"

namespace vk {

namespace {

constexpr std::uint64_t kMaxSide = 16384;
constexpr std::uint64_t kBatchBytes = 1u << 20;

bool is_bc7(std::uint32_t format) {
  return format == 33 || format == 34;
}

AppError format_error() {
  return AppError::of_key("backend.error.textureFormat");
}

// Gives nothing for a field that is unusable or outside 1 to kMaxSide; the caller decides whether
// that is an error (image side) or a default (tile side). The lower bound also keeps zero out of
// the divisions by tile sides.
std::optional<std::uint32_t> side(const std::optional<proto::ProtoField>& field) {
  auto f = proto::lookup<proto::Varint>(field);
  if (!f.found() || f.kind.value < 1 || f.kind.value > kMaxSide) return std::nullopt;
  return std::uint32_t(f.kind.value);
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

}  // namespace

Result<TextureHeader> parse_texture_header(std::string_view bytes) {
  auto message = proto::first_fields<4>(bytes, {1, 2, 4, 12});
  if (!message) return format_error();
  const auto& [width_field, height_field, format_field, tiling_field] = *message;
  TextureHeader h;
  auto width = side(width_field);
  if (!width) return format_error();
  auto height = side(height_field);
  if (!height) return format_error();
  auto format = proto::lookup<proto::Varint>(format_field);
  // Checked in 64 bits before the cast, or 2^32 + 3 would be cut to 3 and pass as a known format.
  if (!format.found() || format.kind.value >= (std::uint64_t(1) << 32)) return format_error();
  h.width = *width;
  h.height = *height;
  h.format = std::uint32_t(format.kind.value);
  if (h.format != 3 && h.format != 6 && !is_bc7(h.format)) return format_error();
  h.tile_width = h.width;
  h.tile_height = h.height;
  auto tiling = proto::lookup<proto::Bytes>(tiling_field);
  if (tiling.found()) {
    if (auto tile = proto::first_fields<2>(tiling.kind.value, {1, 2})) {
      // Each tile side falls back on its own, so a bad tile width doesn't discard a good tile
      // height.
      h.tile_width = side((*tile)[0]).value_or(h.width);
      h.tile_height = side((*tile)[1]).value_or(h.height);
    }
  }
  return h;
}

std::uint64_t texture_tile_bytes(const TextureHeader& h) {
  const std::uint64_t tw = h.tile_width, th = h.tile_height;
  // This is 16 bytes for each started block of 4 pixels: a width of 5 gives 20 + 12 = 32, two
  // blocks. The shift rounds the rows of blocks up likewise.
  if (is_bc7(h.format)) return ((tw * 4 + 12) & ~std::uint64_t(15)) * ((th + 3) >> 2);
  return tw * th * 4;
}

std::uint64_t texture_image_bytes(const TextureHeader& h) {
  // Edge tiles count in full: a 300 x 100 image with 256 x 256 tiles takes two whole tiles.
  return texture_tile_bytes(h) * ceil_div(h.width, h.tile_width) *
         ceil_div(h.height, h.tile_height);
}

Result<Image> decode_texture(const TextureHeader& h, const TextureReader& next) {
  const bool bc7 = is_bc7(h.format);
  const std::uint32_t tw = h.tile_width, th = h.tile_height;
  // pw and ph are the sides of a tile as stored, for BC7 rounded up to whole blocks (10 becomes
  // 12); tw and th remain the step from tile to tile in the image.
  const std::uint32_t pw = bc7 ? (tw + 3) / 4 * 4 : tw;
  const std::uint32_t ph = bc7 ? (th + 3) / 4 * 4 : th;
  const std::uint64_t across = ceil_div(h.width, tw), down = ceil_div(h.height, th);
  // A 256 x 256 tile in format 3 has 262144 bytes, so batch becomes 4, or less if fewer tiles lie
  // across.
  const std::size_t tile_bytes = std::size_t(texture_tile_bytes(h));
  // Small tiles are asked for a row's run at a time, up to kBatchBytes; a
  // large one alone.
  const std::uint64_t batch = std::clamp<std::uint64_t>(kBatchBytes / tile_bytes, 1, across);
  Image image;
  std::vector<char> tiles;
  std::vector<std::uint8_t> buffer;
  try {
    image = Image(h.width, h.height);
    tiles.resize(std::size_t(batch) * tile_bytes);
    if (bc7) buffer.resize(std::size_t(pw) * ph * 4);
  } catch (const std::bad_alloc&) {
    return AppError::image("out of memory");
  }
  std::uint8_t block[64];
  for (std::uint64_t r = 0; r < down; ++r) {
    for (std::uint64_t c0 = 0; c0 < across; c0 += batch) {
      const std::uint64_t count = std::min(batch, across - c0);
      VK_CHECK(next(tiles.data(), std::size_t(count) * tile_bytes));
      for (std::uint64_t k = 0; k < count; ++k) {
        const auto* tile = reinterpret_cast<const std::uint8_t*>(tiles.data()) + k * tile_bytes;
        // Format 3 and 6 tiles are their pixels already (row stride tw * 4).
        const std::uint8_t* pixels = tile;
        if (bc7) {
          const std::uint32_t blocks_across = pw / 4;
          for (std::uint32_t by = 0; by < ph / 4; ++by)
            for (std::uint32_t bx = 0; bx < blocks_across; ++bx) {
              // Blocks are stored row by row, 16 bytes each. A decoded block is 4 rows of 16
              // bytes, which go to 4 buffer rows lying pw * 4 bytes apart.
              bc7_decode_block(tile + (std::size_t(by) * blocks_across + bx) * 16, block);
              for (std::uint32_t row = 0; row < 4; ++row)
                std::memcpy(buffer.data() + ((std::size_t(by) * 4 + row) * pw + bx * 4) * 4,
                            block + row * 16, 16);
            }
          pixels = buffer.data();
        }
        const std::uint64_t c = c0 + k;
        const std::uint64_t x0 = c * tw, y0 = r * th;
        // Tiles at the right and bottom edges can reach past the image: with width 300 and tw 256
        // the second tile supplies 44 columns. A full copy would overrun the image row.
        const std::size_t cols = std::size_t(std::min<std::uint64_t>(tw, h.width - x0));
        const std::size_t rows = std::size_t(std::min<std::uint64_t>(th, h.height - y0));
        for (std::size_t y = 0; y < rows; ++y) {
          std::uint8_t* out = image.row(std::uint32_t(y0 + y)) + x0 * 4;
          std::memcpy(out, pixels + y * pw * 4, cols * 4);
          if (h.format == 6)  // B, G, R, A
            for (std::size_t i = 0; i < cols * 4; i += 4) std::swap(out[i], out[i + 2]);
        }
      }
    }
  }
  return image;
}

Result<Image> decode_texture_bytes(const TextureHeader& header, std::string_view data) {
  if (data.size() < texture_image_bytes(header))
    return AppError::of_key("backend.error.textureIncomplete");
  std::size_t offset = 0;
  return decode_texture(header, [&](char* out, std::size_t n) -> Status {
    // No bounds test is needed here: decode_texture asks for exactly texture_image_bytes in total,
    // which the check above has found present.
    std::memcpy(out, data.data() + offset, n);
    offset += n;
    return ok_status();
  });
}

}  // namespace vk
