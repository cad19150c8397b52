// The one text toolkit: UTF-8 checks and replacement, Unicode white space, ASCII and full
// Unicode case, Base64. Every module that trims, compares or lower-cases text uses these.
//
// Wherever bytes that are not UTF-8 become text, each maximal ill-formed part (the longest
// start of a well-formed sequence that the next byte breaks, or else one byte) becomes one
// U+FFFD: the practice Unicode recommends and decoders such as Python's and the browsers'
// follow. E0 80 80 gives three U+FFFD, E2 82 followed by "x" one U+FFFD and the "x".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are none (truncated, overlong, a surrogate, past U+10FFFF), with `bad`
// set to the length of their maximal ill-formed part (at least 1): the bytes
// one U+FFFD stands for.
size_t utf8_sequence_length(std::string_view s, size_t i, size_t& bad);
// Decodes the UTF-8 sequence at s[i] into `cp`; gives its length, or 0 when the
// bytes there are no valid sequence (as utf8_sequence_length).
size_t decode_utf8(std::string_view s, size_t i, std::uint32_t& cp);
bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 form of the code point `c` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, std::uint32_t c);
// The text with each maximal ill-formed part replaced by one U+FFFD.
std::string sanitize_utf8(std::string_view s);
// The display text of a path, with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Standard Base64 (RFC 4648) with "=" padding.
std::string base64_encode(std::string_view bytes);
// The bytes of standard padded Base64; none when the text is empty, not a
// multiple of four long, or holds anything else.
std::optional<std::string> base64_decode(std::string_view text);

namespace text {

// The text without leading and trailing Unicode white space (White_Space
// property). Invalid UTF-8 bytes count as other characters.
std::string_view trim_unicode_space(std::string_view s);
// The words of a text split at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_space(std::string_view s);
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// The full Unicode lower-case mapping of a UTF-8 text, language-neutral (final sigma
// included); bytes that are not UTF-8 become U+FFFD first, as in sanitize_utf8.
std::string unicode_lower(std::string_view s);
bool ends_with_ascii_icase(std::string_view s, std::string_view suffix);
// One or more ASCII digits and nothing else.
bool is_ascii_digits(std::string_view s);
// The longest start of `s` of at most `limit` bytes that does not end inside a
// UTF-8 sequence (a name cut to fit the file-name limit stays readable).
std::string_view utf8_prefix(std::string_view s, std::size_t limit);

}  // namespace text
}  // namespace vk
