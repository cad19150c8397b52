/*
 * Splits, trims and compares text that may hold broken UTF-8. The white-space functions walk the
 * text one decoded code point at a time and return views into the caller's text, so that text must
 * outlive the result. The case helpers work byte by byte and change only A to Z, which leaves the
 * bytes of multi-byte sequences as they are.
 */
#include "ac_evo/text.h"

#include <cstdint>

#include "i18n/message.h"

namespace vk::text {

namespace {

// Decodes one UTF-8 sequence at `i`; gives its length (1 for an invalid byte,
// with cp = 0xFFFFFFFF) and the code point.
size_t decode(std::string_view s, size_t i, std::uint32_t& cp) {
  size_t len = decode_utf8(s, i, cp);
  if (len > 0) return len;
  // No code point has this value, so is_space rejects it and the byte stays part of a word; the
  // length of 1 keeps the callers' loops moving.
  cp = 0xFFFFFFFF;
  return 1;
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    const size_t len = decode(s, i, cp);
    if (is_space(cp)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    const size_t len = decode(s, i, cp);
    if (!is_space(cp)) {
      // s.size() stands for "nothing found yet". For " a b " first becomes 1 and end 4, so the
      // inner space stays.
      if (first == s.size()) first = i;
      end = i + len;
    }
    i += len;
  }
  if (first == s.size()) return {};
  return s.substr(first, end - first);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool ends_with_ascii_icase(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than the
  // text.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace vk::text
