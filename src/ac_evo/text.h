// Small text helpers for the game's files: Unicode white space, ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vk::text {

// The text without leading and trailing Unicode white space (White_Space
// property). Invalid UTF-8 bytes count as other characters.
std::string_view trim_unicode_space(std::string_view s);
// The words of a text split at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_space(std::string_view s);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ends_with_ascii_icase(std::string_view s, std::string_view suffix);

}  // namespace vk::text
