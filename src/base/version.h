// The build's version, commit and kind: what the program says about itself (the
// start-up log line, app_info, the User-Agent) and what the self-update compares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// The version of this build ("0.1.0").
std::string_view app_version();
// The commit this build comes from: eight hexadecimal digits, or "unknown".
std::string_view app_commit();

// A semantic version (Semantic Versioning 2.0.0) as written.
struct SemVer {
  std::string major, minor, patch;  // digits, no leading zero (but "0" itself)
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// A version exactly as the standard's grammar allows; none otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

// The build kind of a version text: leading "v" characters removed, a semantic version without
// a pre-release part is "release", with one "pre_release", anything else "dev".
std::string build_kind(std::string_view version);

}  // namespace vk
