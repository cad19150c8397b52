// Moving and copying single items without ever replacing what stands at the target.
#pragma once

#include <filesystem>
#include <functional>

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

// Forces `path` to the disk together with the folder that holds it: a file, or
// a folder with every file and folder in it (links are not followed, only
// their folder is flushed). A copy is flushed this way before its original is
// removed, so that a power loss cannot take both.
Status flush_to_disk(const std::filesystem::path& path);

// Tests only: replaces what flush_to_disk does (to trace the order of the
// calls or to make a flush fail). An empty function restores the real one.
void set_flush_hook(std::function<Status(const std::filesystem::path&)> hook);

}  // namespace vk::platform
