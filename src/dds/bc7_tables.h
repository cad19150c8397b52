// Fixed tables of the BC7 block format: mode layouts, partitions, anchor
// pixels and interpolation weights.
#pragma once

#include <cstdint>

namespace vk::bc7 {

struct ModeInfo {
  std::uint8_t subsets;         // 1 to 3
  std::uint8_t partition_bits;  // 0, 4 or 6
  std::uint8_t rotation_bits;   // 0 or 2
  std::uint8_t selector_bits;   // index selection bit (mode 4)
  std::uint8_t color_bits;      // per colour channel of an endpoint
  std::uint8_t alpha_bits;      // 0: no alpha in the block (alpha decodes as 255)
  std::uint8_t endpoint_pbits;  // one p-bit per endpoint
  std::uint8_t shared_pbits;    // one p-bit per subset
  std::uint8_t index_bits;      // primary indices
  std::uint8_t index2_bits;     // secondary indices (modes 4 and 5)
};

inline constexpr ModeInfo kModes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Two subsets: bit i set means pixel i belongs to subset 1.
inline constexpr std::uint16_t kPartitions2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80,
    0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310,
    0x3100, 0x8CCE, 0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA,
    0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696, 0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC,
    0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720, 0xC936, 0x936C, 0x39C6,
    0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22,
};

// Three subsets: two bits per pixel, pixel i at bits 2i and 2i+1.
inline constexpr std::uint32_t kPartitions3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0, 0x5A5A5050,
    0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250,
    0xA5945040, 0x0A425054, 0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200,
    0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424, 0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50,
    0x500AA550, 0xAAAA4444, 0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580, 0xAA141414, 0x96960000,
    0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254,
};

// The anchor pixel of subset 1 in two-subset partitions.
inline constexpr std::uint8_t kAnchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2, 8,  2, 2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2, 15,
};

// The anchor pixels of subsets 1 and 2 in three-subset partitions.
inline constexpr std::uint8_t kAnchor3a[64] = {
    3,  3,  15, 15, 8, 3,  15, 15, 8,  8,  6, 6,  6, 5,  3, 3,  3,  3,  8,  15, 3,  3,
    6,  10, 5,  8,  8, 6,  8,  5,  15, 15, 8, 15, 3, 5,  6, 10, 8,  15, 15, 3,  15, 5,
    15, 15, 15, 15, 3, 15, 5,  5,  5,  8,  5, 10, 5, 10, 8, 13, 15, 12, 3,  3,
};
inline constexpr std::uint8_t kAnchor3b[64] = {
    15, 8, 8, 3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8, 3, 15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6, 6, 8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

inline constexpr std::uint8_t kWeights2[4] = {0, 21, 43, 64};
inline constexpr std::uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
inline constexpr std::uint8_t kWeights4[16] = {0,  4,  9,  13, 17, 21, 26, 30,
                                               34, 38, 43, 47, 51, 55, 60, 64};

inline const std::uint8_t* weights_for(int bits) {
  return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4;
}

// The subset of pixel i.
inline int subset_of(int subsets, int partition, int i) {
  if (subsets == 2) return (kPartitions2[partition] >> i) & 1;
  if (subsets == 3) return int(kPartitions3[partition] >> (2 * i)) & 3;
  return 0;
}

// Whether pixel i is the anchor of its subset (its index has one bit less).
inline bool is_anchor(int subsets, int partition, int i) {
  if (i == 0) return true;
  if (subsets == 2) return i == kAnchor2[partition];
  if (subsets == 3) return i == kAnchor3a[partition] || i == kAnchor3b[partition];
  return false;
}

// A quantised endpoint channel of `bits` bits (p-bit included) widened to 8 bits.
inline int expand_bits(int v, int bits) {
  v <<= (8 - bits);
  return v | (v >> bits);
}

// The decoded form of a block, shared by the packer, the unpacker and the
// reconstruction.
struct Params {
  int mode = 6;
  int partition = 0;
  int rotation = 0;
  int selector = 0;
  std::uint8_t q[3][2][4] = {};  // quantised endpoints, without p-bit: [subset][end][R G B A]
  std::uint8_t p[3][2] = {};     // p-bits per endpoint (both ends equal for shared p-bits)
  std::uint8_t index[16] = {};
  std::uint8_t index2[16] = {};
};

// Packs the parameters into 16 bytes (indices at anchors must fit their width).
void pack(const Params& params, std::uint8_t* out);
// Reads a block; false for the invalid mode (first byte zero).
bool unpack(const std::uint8_t* block, Params& params);
// The 16 pixels (R G B A) a block with these parameters decodes to.
void reconstruct(const Params& params, std::uint8_t* rgba16);

}  // namespace vk::bc7
