/*
 * Reads INI text into an ordered document, looks up and replaces entries in its general part, and
 * writes it back as text. Entries before the first section header go to the general part, later
 * ones to the section opened last. Comments and blank lines are dropped while parsing, so they do
 * not survive a read followed by a write.
 */
#include "settings/ini.h"

#include <algorithm>

#include "i18n/message.h"

namespace vk {
namespace {

constexpr std::string_view kBlank = " \t\v\f";

std::string_view trim(std::string_view s) {
  size_t a = s.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(kBlank);
  return s.substr(a, b - a + 1);
}

AppError syntax_error(size_t line, size_t column, std::string_view what) {
  return AppError::ini(std::to_string(line) + ":" + std::to_string(column) + " " +
                       std::string(what));
}

}  // namespace

// With duplicate keys the first entry wins, since parsing keeps them all.
std::optional<std::string> IniDocument::get(std::string_view key) const {
  for (const auto& [k, v] : general) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Erases every duplicate before appending, so exactly one entry remains for the key, now last in
// the general part.
void IniDocument::set(const std::string& key, std::string value) {
  std::erase_if(general, [&](const auto& entry) { return entry.first == key; });
  general.emplace_back(key, std::move(value));
}

Result<IniDocument> parse_ini(std::string_view text) {
  if (sanitize_utf8(text) != text) return AppError::ini("stream did not contain valid UTF-8");
  IniDocument doc;
  std::vector<std::pair<std::string, std::string>>* current = &doc.general;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Stepping past the size ends the loop after a last line without a newline; text ending in a
    // newline gives one more, empty line, which is skipped.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t indent = line.find_first_not_of(kBlank);
    if (indent == std::string_view::npos) continue;
    std::string_view body = line.substr(indent);
    if (body.front() == ';' || body.front() == '#') continue;
    if (body.front() == '[') {
      size_t close = body.find(']');
      if (close == std::string_view::npos)
        return syntax_error(line_no, line.size() + 1, "expecting \"]\" to close the section name");
      std::string_view rest = trim(body.substr(close + 1));
      // Only a comment may follow the bracket. For "  [a] x" the indent is 2 and the bracket is at
      // 2 in the body, so column 6 is reported, the byte right after it.
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#')
        return syntax_error(line_no, indent + close + 2, "unexpected text after the section name");
      doc.sections.push_back({std::string(trim(body.substr(1, close - 1))), {}});
      // Taken anew after each push_back, which may move the sections and leave an older pointer
      // dangling. A repeated header opens a second section of the same name.
      current = &doc.sections.back().entries;
      continue;
    }
    // The first separator splits, so "a:b=c" gives key "a" and value "b=c".
    size_t sep = body.find_first_of("=:");
    if (sep == std::string_view::npos)
      return syntax_error(line_no, line.size() + 1, "expecting \"=\" after the key");
    std::string_view key = trim(body.substr(0, sep));
    if (key.empty()) return syntax_error(line_no, indent + 1, "missing key before the separator");
    std::string_view value = trim(body.substr(sep + 1));
    // One matching outer pair is removed after trimming, so quotes preserve outer blanks; the size
    // test keeps a lone quote as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    current->emplace_back(std::string(key), std::string(value));
  }
  return doc;
}

std::string write_ini(const IniDocument& doc) {
  std::string out;
  auto write_entries = [&](const auto& entries) {
    for (const auto& [k, v] : entries) {
      out += k;
      out += '=';
      out += v;
      out += "\r\n";
    }
  };
  write_entries(doc.general);
  for (const auto& section : doc.sections) {
    // A section without entries is left out, header included.
    if (section.entries.empty()) continue;
    out += "\r\n[";
    out += section.name;
    out += "]\r\n";
    write_entries(section.entries);
  }
  return out;
}

}  // namespace vk
