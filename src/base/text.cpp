/*
 * Checks, repairs, decodes and writes UTF-8, converts Base64, and trims, splits, compares and
 * lower-cases text. utf8_sequence_length holds the rules for a well-formed sequence; decode_utf8
 * and sanitize_utf8 build on it, and the white-space functions reach it through a local decode
 * that also steps over broken bytes. Full Unicode lower-casing goes through ICU in UTF-16, while
 * the ASCII helpers work byte by byte. Nothing is kept between calls, and a returned string_view
 * owns no text, so the caller keeps the argument alive while using it.
 */
#include "base/text.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>

namespace vk {

// `i` must be below s.size(), because the first byte is read unchecked; `bad` is written only when
// the result is 0.
size_t utf8_sequence_length(std::string_view s, size_t i, size_t& bad) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 could only start overlong two-byte forms, so leads begin at C2. These two, stray
  // continuation bytes (80 to BF) and F5 upwards all end in the last branch as one bad byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  // k counts the bytes accepted so far, the lead included, so after a break or at the end of the
  // text it is the length of the ill-formed part. F0 9F 98 at the end gives bad = 3; ED A0 80
  // fails on its second byte and gives bad = 1.
  size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  if (k == len) return len;
  bad = k;
  return 0;
}

size_t decode_utf8(std::string_view s, size_t i, std::uint32_t& cp) {
  size_t bad = 0;
  const size_t len = utf8_sequence_length(s, i, bad);
  if (len == 0) return 0;
  // Indexed by the sequence length; the mask strips the length marker from the lead byte. For E2
  // 82 AC, cp goes 0x2, 0x82, 0x20AC as each later byte adds six bits.
  static constexpr unsigned char kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  cp = static_cast<unsigned char>(s[i]) & kLeadMask[len];
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::uint32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The ranges pick the shortest form, so U+20AC becomes E2 82 AC. The value itself is not checked
// here.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    // Well-formed sequences only move `i` on; they are copied later as one run, when a bad part or
    // the end of the text is reached.
    if (const size_t len = utf8_sequence_length(s, i, bad)) {
      i += len;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    // `bad` is at least 1, so the loop always advances.
    i += bad;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

std::string path_text(const std::filesystem::path& p) {
  return sanitize_utf8(p.native());
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte passes through uint8_t first; where char is signed, a byte from 0x80 up would
    // otherwise be sign-extended over the other bits.
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                            std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                            std::uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over, and the missing ones count as zero bits. The single byte "M"
  // (0x4D) gives the indexes 19 and 16, hence "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // At most two "=" count as padding. The length is at least 4 here, so looking at the last two
  // characters stays in range.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (pad == 1 && text[text.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int d = 0;
      // "=" passes as zero bits only in the final `pad` places of the last group. Anywhere else
      // value() gives -1 and the whole text is refused, as for "T===".
      if (!(c == '=' && last && k >= 4 - pad)) {
        d = value(c);
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | std::uint32_t(d);
    }
    // v holds 24 bits, so each group gives three bytes, less one for each "=": "TQ==" gives one
    // byte.
    out.push_back(char(v >> 16));
    if (!(last && pad == 2)) out.push_back(char((v >> 8) & 0xFF));
    if (!(last && pad >= 1)) out.push_back(char(v & 0xFF));
  }
  return out;
}

namespace text {

namespace {

// Decodes one UTF-8 sequence at `i`; gives its length (1 for an invalid byte,
// with cp = 0xFFFFFFFF) and the code point.
size_t decode(std::string_view s, size_t i, std::uint32_t& cp) {
  size_t len = decode_utf8(s, i, cp);
  if (len > 0) return len;
  // This value lies outside Unicode and is not white space, so a broken byte stays part of a word;
  // the length 1 keeps the callers' loops moving.
  cp = 0xFFFFFFFF;
  return 1;
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Bytes from 0x80 up pass unchanged, so lower-casing never damages a UTF-8 sequence, and the C
// locale plays no part.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> words;
  // npos means that no word is open.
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
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_unicode_space(std::string_view s) {
  // first == s.size() stands for "nothing but white space so far"; `end` moves past each other
  // character, so inner spaces are kept.
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    const size_t len = decode(s, i, cp);
    if (!is_space(cp)) {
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
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string unicode_lower(std::string_view s) {
  // Cleaned first, so ICU gets well-formed UTF-8 and every fallback below returns valid text too.
  const std::string valid = sanitize_utf8(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // Called without a buffer just to learn the length; ICU then reports U_BUFFER_OVERFLOW_ERROR,
  // which is expected here. Each later conversion follows the same pattern of measuring and then
  // filling.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return valid;
  std::u16string src(static_cast<size_t>(len16), u'\0');
  // ICU functions do nothing when the error code already holds a failure, so it must be reset
  // before each call.
  err = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), len16, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return valid;

  // The root locale: the language-neutral full mapping (final sigma included).
  err = U_ZERO_ERROR;
  const int32_t lower_len = u_strToLower(nullptr, 0, src.data(), len16, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return valid;
  // Measured separately because the mapping can change the length: U+0130 becomes "i" and a
  // combining dot.
  std::u16string lower(static_cast<size_t>(lower_len), u'\0');
  err = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_len, src.data(), len16, "", &err);
  if (U_FAILURE(err)) return valid;

  err = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return valid;
  std::string out(static_cast<size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, lower.data(), lower_len, &err);
  if (U_FAILURE(err)) return valid;
  return out;
}

bool ends_with_ascii_icase(std::string_view s, std::string_view suffix) {
  // The size test comes first, or the subtraction would wrap for a suffix longer than the text.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[cut] is the first byte left out. While it is a continuation byte, the cut moves back to the
  // lead: 61 E2 82 AC with limit 3 goes from 3 to 1 and keeps only "a".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace text
}  // namespace vk
