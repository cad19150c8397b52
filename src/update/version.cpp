#include "update/version.h"

#include "api/text.h"

namespace vk::update {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric identifier of the version core or of a pre-release: no leading zero.
bool is_numeric_identifier(std::string_view s) {
  return is_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Splits at "."; none when an identifier is empty or holds a character outside [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_identifier_char(c)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Two digit strings by value (any leading zeros).
int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_ascii(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// One identifier against another: digits only below the others, by value among themselves.
int compare_identifier(std::string_view a, std::string_view b, bool zeros_decide) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    int c = compare_numbers(a, b);
    if (c != 0 || !zeros_decide) return c;
    // Equal value: the one written with more leading zeros (the longer text) ranks above.
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  }
  if (na != nb) return na ? -1 : 1;
  return compare_ascii(a, b);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                  bool zeros_decide) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int c = compare_identifier(a[i], b[i], zeros_decide);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1));
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre)
      if (is_digits(id) && !is_numeric_identifier(id)) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  auto core = identifiers(text);
  if (!core || core->size() != 3) return std::nullopt;
  for (const auto& part : *core)
    if (!is_numeric_identifier(part)) return std::nullopt;
  v.major = (*core)[0];
  v.minor = (*core)[1];
  v.patch = (*core)[2];
  return v;
}

std::string_view prepare_version(std::string_view text) {
  text = api_text::trim_unicode(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  for (auto part : {&SemVer::major, &SemVer::minor, &SemVer::patch}) {
    int c = compare_numbers(a.*part, b.*part);
    if (c != 0) return c;
  }
  // A version without a pre-release ranks above one with.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  int c = compare_lists(a.pre_release, b.pre_release, false);
  if (c != 0) return c;
  return compare_lists(a.build, b.build, true);
}

bool is_newer_release(std::string_view running_version, std::string_view running_commit,
                      const Result<Release>& fetched) {
  if (!fetched || fetched->version.empty()) return false;
  auto running = parse_semver(prepare_version(running_version));
  if (!running) return false;
  auto remote = parse_semver(prepare_version(fetched->version));
  if (!remote) return true;
  int c = compare_versions(*remote, *running);
  if (c != 0) return c > 0;
  return !fetched->commit.empty() && fetched->commit != running_commit;
}

}  // namespace vk::update
