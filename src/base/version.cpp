#include "base/version.h"

#include <algorithm>
#include <cctype>

#include "build_commit.h"

namespace vk {

std::string_view app_version() {
  return VK_VERSION;
}

std::string_view app_commit() {
  return VK_COMMIT;
}

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_numeric_identifier(std::string_view s) {
  return is_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (unsigned char c : id) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    if (numeric_without_leading_zero && is_digits(id) && !is_numeric_identifier(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string build_kind(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  std::string_view core = version;
  std::string_view pre;
  bool has_pre = false;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(core.substr(plus + 1), false)) return "dev";
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
    if (!valid_identifiers(pre, true)) return "dev";
  }
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = core.find('.', start);
    std::string_view part =
        core.substr(start, dot == std::string_view::npos ? core.npos : dot - start);
    if (!is_numeric_identifier(part) || part.size() > 19) return "dev";
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return "dev";
  return has_pre ? "pre_release" : "release";
}

}  // namespace vk
