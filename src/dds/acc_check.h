// The ACC folder check: folders, whether they exist, and ACC's texture setting.
#pragma once

#include <nlohmann/json.hpp>

#include "i18n/error.h"
#include "settings/settings.h"

namespace vk {

// The reply of check_acc for these settings. Fails only when a folder path is
// not valid UTF-8, as folder_reply_text says.
Result<nlohmann::ordered_json> acc_check(const Settings& settings);

// True when the path is an existing directory (links followed).
bool is_existing_dir(const std::filesystem::path& path);

}  // namespace vk
