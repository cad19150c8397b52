// The settings document: an INI file kept whole and in order, so that a save
// writes back every key and section it held, including keys we do not know.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/error.h"

namespace vk {

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // in file order; a key may repeat
};

struct IniDocument {
  // The keys before the first section header, in file order.
  std::vector<std::pair<std::string, std::string>> general;
  // Every other section, in file order.
  std::vector<IniSection> sections;

  // The first value of `key` in the general section, as read (not trimmed).
  std::optional<std::string> get(std::string_view key) const;
  // Removes every value of `key` from the general section and appends key=value after all
  // other keys.
  void set(const std::string& key, std::string value);

  bool operator==(const IniDocument&) const = default;
};

// Parses INI text: quoting on (a value enclosed in matching double or single quotes loses
// them), no escapes (a backslash is an ordinary character), no continuation lines, keys and
// values trimmed, ";" and "#" start a comment line. The text must be valid UTF-8. A syntax
// error is an Ini error "<line>:<column> <message>"; it never quotes the line itself.
Result<IniDocument> parse_ini(std::string_view text);

// The file form: the general section without a header, then every other section that has
// keys, each after an empty line; key=value lines, nothing quoted or escaped, CR LF line ends.
std::string write_ini(const IniDocument& doc);

}  // namespace vk
