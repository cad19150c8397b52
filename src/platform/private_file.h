// A small private file: mode 0600 in a folder of its own with mode 0700.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vk::platform {

// The file's bytes; none when it does not exist; an error when it exists but cannot be read.
Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path);

// Creates `path` with these bytes only when it does not exist yet (its folder is created with
// mode 0700, or narrowed to 0700); the file appears whole or not at all. Gives false when
// another writer created it first (the caller reads that one).
Result<bool> create_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vk::platform
