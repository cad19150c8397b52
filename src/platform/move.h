// Moving and copying single items without ever replacing what stands at the target.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace vk::platform {

// Renames `from` to `to` unless something exists at `to`: renameat2 with
// RENAME_NOREPLACE, and link + unlink for a non-folder where the file system
// refuses that flag. Gives 0 or the errno (EEXIST when `to` is taken, EXDEV
// across file systems).
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies one file to a new file `to` (created exclusively, same permission
// bits); a link is copied as a link. A failed copy removes what it created.
Status copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vk::platform
