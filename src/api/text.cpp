/*
 * Trims Unicode white space from UTF-8 text without copying it. trim_unicode decodes one character
 * at a time at either end with decode_at, tests it with is_space and shortens the view. The result
 * points into the caller's text and must not outlive it.
 */
#include "api/text.h"

#include <cstdint>

namespace vk::api_text {

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at `i`; gives its length (0 when not valid UTF-8).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  // `i` must be below s.size(). `out` is written only on success.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 A0 starts as 2 and becomes (2 << 6) | 0x20 = 0xA0,
    // the no-break space.
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return len;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    char32_t c = 0;
    std::size_t len = decode_at(s, 0, c);
    if (len == 0 || !is_space(c)) break;
    s.remove_prefix(len);
  }
  // Trailing: find the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over continuation bytes, to four bytes from the end at most, the longest
    // character.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    char32_t c = 0;
    std::size_t len = decode_at(s, start, c);
    // The decoded character must reach exactly to the end. In 20 80 the space is one byte long, so
    // the stray 80 stops the trimming and both bytes stay.
    if (len == 0 || start + len != s.size() || !is_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace vk::api_text
