// PNG files made byte by byte for the decoder's limits: chunks with their
// CRCs, and an all-zero picture of any size whose deflate stream is written by
// hand (one literal, then runs of 258), so a huge real picture costs a few
// megabytes and milliseconds to make. Written independently of the decoder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::test {

inline std::uint32_t png_crc(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xFF));
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_be32(out, std::uint32_t(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  put_be32(out, png_crc(body));
  return out;
}

// Signature, IHDR, one IDAT with `zlib_data`, IEND.
inline std::string png_file(std::uint32_t w, std::uint32_t h, int depth, int colour_type,
                            bool interlaced, std::string_view zlib_data) {
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.push_back(char(depth));
  ihdr.push_back(char(colour_type));
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(interlaced ? 1 : 0);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", zlib_data) + png_chunk("IEND", "");
}

// A zlib stream of `n` zero bytes (n >= 1) in one fixed-Huffman block.
inline std::string zlib_zeros(std::uint64_t n) {
  std::string out = "\x78\x01";
  std::uint64_t acc = 0;
  int bits = 0;
  auto put = [&](std::uint32_t v, int len) {  // LSB first
    acc |= std::uint64_t(v) << bits;
    bits += len;
    while (bits >= 8) {
      out.push_back(char(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  auto huff = [&](std::uint32_t code, int len) {  // Huffman codes go MSB first
    std::uint32_t r = 0;
    for (int i = 0; i < len; ++i) r |= ((code >> i) & 1) << (len - 1 - i);
    put(r, len);
  };
  put(1, 1);      // last block
  put(1, 2);      // fixed Huffman
  huff(0x30, 8);  // literal 0
  std::uint64_t left = n - 1;
  for (; left >= 258; left -= 258) {
    huff(0xC5, 8);  // length code 285: 258
    huff(0, 5);     // distance code 0: 1
  }
  for (; left > 0; --left) huff(0x30, 8);
  huff(0, 7);  // end of block
  if (bits) put(0, 8 - bits);
  const std::uint32_t adler = std::uint32_t((n % 65521) << 16 | 1);
  put_be32(out, adler);
  return out;
}

// The filtered image bytes of a non-interlaced picture: a filter byte and the
// packed samples per row.
inline std::uint64_t png_data_bytes(std::uint32_t w, std::uint32_t h, int depth, int channels) {
  return std::uint64_t(h) * (1 + (std::uint64_t(w) * depth * channels + 7) / 8);
}

// A valid all-zero picture (transparent black for RGBA).
inline std::string zero_png(std::uint32_t w, std::uint32_t h, int depth, int colour_type) {
  static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  return png_file(w, h, depth, colour_type, false,
                  zlib_zeros(png_data_bytes(w, h, depth, kChannels[colour_type])));
}

// 67 bytes declaring 16384 x 16384 16-bit RGBA with next to no image data.
inline std::string tiny_huge_png() {
  return png_file(16384, 16384, 16, 6, false, zlib_zeros(259));
}

}  // namespace vk::test
