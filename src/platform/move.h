// Moving and copying single items without ever replacing what stands at the
// target, and the fresh folders such copies are built in.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace vk::platform {

// Renames `from` to `to` unless something exists at `to`: renameat2 with
// RENAME_NOREPLACE. Where the file system refuses that flag (ntfs-3g, vfat,
// exFAT), a non-folder is moved by link + unlink, and a folder (or a file where
// there are no hard links) by a plain rename after checking, under a lock held
// by every such fallback of the process, that `to` is free. Gives 0 or the
// errno (EEXIST when `to` is taken, EXDEV across file systems).
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` where nobody but this process puts anything at `to`:
// a run folder of its own, or a Trash name that its info file reserved.
// renameat2 with RENAME_NOREPLACE; where the file system refuses the flag, a
// plain rename after checking under the same lock that `to` is free. Never by
// link + unlink, so no moment leaves the item and its new name as one file
// that a program writing the one would change in the other. Gives 0 or the
// errno (EEXIST when `to` is taken, EXDEV across file systems).
int rename_to_reserved(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether the item at `item` (not followed when a link) lies on the file
// system of the folder `folder`; false when either cannot be looked at.
bool same_file_system(const std::filesystem::path& item, const std::filesystem::path& folder);

// Makes at `to` a new entry of the same kind as the FIFO, socket or device
// node at `from` (same permission bits; a device with the same number). Gives
// 0 or the errno (EPERM where devices may not be made, EINVAL for another kind).
// Nothing is opened: a FIFO is never waited on.
int recreate_special(const std::filesystem::path& from, const std::filesystem::path& to);

// What copy_file_exclusive does with a link at `from`.
enum class CopyLinks {
  AsLinks,  // the link is copied as a link
  // Refused: `from` is opened without following a link, and anything that is
  // not a regular file when opened is refused (ELOOP or EINVAL), so a link
  // swapped in after a listing is never read through.
  Refuse,
};

// Copies one file to a new file `to` (created exclusively, same permission
// bits). Never blocks on a FIFO or device: the source is opened without
// waiting, and anything that is not a regular file when opened is refused
// (EINVAL). A failed copy removes what it created.
Status copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                           CopyLinks links = CopyLinks::AsLinks);

// Creates a new, empty folder in `parent` whose name begins with `prefix`
// (followed by six random characters) and gives its path. Never reuses an
// existing entry.
Result<std::filesystem::path> make_unique_dir(const std::filesystem::path& parent,
                                              std::string_view prefix);

// Deletes a folder tree that the program itself has just built (a temporary
// folder); links inside are removed, never followed. Errors are ignored.
void remove_own_tree(const std::filesystem::path& path) noexcept;

// Forces `path` to the disk together with the folder that holds it: a file, or
// a folder with every file and folder in it (links are not followed, only
// their folder is flushed). A copy is flushed this way before its original is
// removed, so that a power loss cannot take both.
Status flush_to_disk(const std::filesystem::path& path);

// Tests only: replaces what flush_to_disk does (to trace the order of the
// calls or to make a flush fail). An empty function restores the real one.
void set_flush_hook(std::function<Status(const std::filesystem::path&)> hook);

// Tests only: `hook` is called with a short name of the step before each step
// that changes files in a keep (renames, links, unlinks, the Trash's info
// file, the manifest write), so a test can stop the process there and look at
// what a kill at that point leaves. An empty function removes it.
void set_step_hook(std::function<void(std::string_view step)> hook);
// Calls the step hook when one is set.
void before_step(std::string_view step);

}  // namespace vk::platform
