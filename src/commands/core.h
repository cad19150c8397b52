// Helpers of the core's commands that tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace vk::commands {

// The build kind of a version text: leading "v" characters removed, a semantic version without
// a pre-release part is "release", with one "pre_release", anything else "dev".
std::string build_kind(std::string_view version);

}  // namespace vk::commands
