// The textures the game converts from a livery's image files and keeps in the
// livery folder (".texture" and ".texturemips").
#pragma once

#include <cstdint>
#include <filesystem>

#include "i18n/error.h"

namespace vk {

// Deletes every plain file directly in `folder` whose extension is "texture"
// or "texturemips" (ASCII case ignored; a name whose only "." is its first
// character has no extension). Folders, links to folders and all other files
// stay. Gives the number of deleted files; a missing folder gives 0. A failed
// listing or deletion is returned at once; files deleted before it stay deleted.
Result<std::uint64_t> clear_texture_cache(const std::filesystem::path& folder);

}  // namespace vk
