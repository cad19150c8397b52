/*
 * Reports the version and commit compiled into the build and parses semantic versions.
 * parse_semver cuts the build part and then the pre-release off the end, so that three numbers
 * must remain; build_kind judges a version by that result.
 */
#include "base/version.h"

#include "base/text.h"
#include "build_commit.h"

namespace vk {

std::string_view app_version() {
  return VK_VERSION;
}

std::string_view app_commit() {
  return VK_COMMIT;
}

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric identifier of the version core or of a pre-release: no leading zero.
bool is_numeric_identifier(std::string_view s) {
  return text::is_ascii_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Splits at "."; none when an identifier is empty or holds a character outside [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t dot = s.find('.');
    // Without a dot, substr takes the whole rest. A leading, doubled or trailing dot yields an
    // empty identifier and fails.
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_identifier_char(c)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // "+" must be handled before "-", since build identifiers may hold hyphens: "1.0.0+a-b" has no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1));
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The first "-" is the right one, as the core holds none; "1.0.0-rc-1" gives the pre-release
  // "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    // Only all-digit identifiers are held to the leading-zero rule: "01" is refused, "0a" passes.
    // Build identifiers are exempt.
    for (const auto& id : *pre)
      if (text::is_ascii_digits(id) && !is_numeric_identifier(id)) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  auto core = identifiers(text);
  if (!core || core->size() != 3) return std::nullopt;
  for (const auto& part : *core)
    if (!is_numeric_identifier(part)) return std::nullopt;
  // Kept as text, so a long number cannot overflow.
  v.major = (*core)[0];
  v.minor = (*core)[1];
  v.patch = (*core)[2];
  return v;
}

std::string build_kind(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  auto parsed = parse_semver(version);
  if (!parsed) return "dev";
  return parsed->pre_release.empty() ? "release" : "pre_release";
}

}  // namespace vk
