// The build's version, commit and kind: what the program says about itself (the
// start-up log line, app_info, the User-Agent) and what the self-update compares.
#pragma once

#include <string>
#include <string_view>

namespace vk {

// The version of this build ("0.1.0").
std::string_view app_version();
// The commit this build comes from: eight hexadecimal digits, or "unknown".
std::string_view app_commit();

// The build kind of a version text: leading "v" characters removed, a semantic version without
// a pre-release part is "release", with one "pre_release", anything else "dev".
std::string build_kind(std::string_view version);

}  // namespace vk
