// The only way the program removes a user's file or folder: by the safekeep
// mode of the caller's context the item is deleted, moved into the Trash, or
// moved into the context's run folder; what is kept is recorded in the run's
// manifest.json so it can be listed and restored. The entry is written before
// the item moves (a copy across file systems is built under a hidden part name
// first), so a kill at any point leaves the item at its place, its entry then
// reading as not available, or kept and listed.
//
// Keeping never destroys: a file the Trash refuses goes into the run folder
// instead of being deleted, and an item whose place in the run folder is taken
// by a different path gets a name of its own there.
#pragma once

#include <filesystem>
#include <vector>

#include "i18n/error.h"
#include "safekeep/context.h"
#include "safekeep/manifest.h"

namespace vk {

inline constexpr const char* kTrashTarget = "velmora_korrivane_lib::trash";

// Removes one file (a link counts as a file). `action`: replaced when a newer
// version takes its place, removed otherwise. Success means the file is gone
// from `path`.
Status remove_file_safekept(const SafekeepContext& context, const std::filesystem::path& path,
                            BackupAction action);

// Removes one folder with everything in it; a kept folder is recorded as removed.
Status remove_dir_safekept(const SafekeepContext& context, const std::filesystem::path& path);

// As the two above, for an item that stands at `actual` but belongs at
// `recorded` (the restore moves what is in the way aside first): kept items are
// placed and recorded under `recorded`.
// `went`, when given, is set to where a removed file really went: None
// (deleted), Trash, or Folder (also for a file the Trash refused).
Status remove_file_safekept_as(const SafekeepContext& context, const std::filesystem::path& actual,
                               const std::filesystem::path& recorded, BackupAction action,
                               FileBackup* went = nullptr);
Status remove_dir_safekept_as(const SafekeepContext& context, const std::filesystem::path& actual,
                              const std::filesystem::path& recorded);

// Where `path` goes in the run folder (folder mode): <run>/<area name>/<remainder>,
// or <run>/other/<last component> for a path outside every area (or with "."
// or ".." below its area root). Creates the destination's parent folder
// ("backend.error.backupFolder" when that fails) and prunes old runs once.
Result<std::filesystem::path> backup_destination(const SafekeepContext& context,
                                                 const std::filesystem::path& path);

// The record of an item about to be kept.
Entry build_kept_record(const SafekeepContext& context, const std::filesystem::path& path, bool dir,
                        BackupAction action, KeptIn kept,
                        const std::optional<std::filesystem::path>& backup);

// Copies a folder into `destination`, keeping every file that already exists
// there; a link is copied as a link, never followed. A FIFO, socket or device
// is never opened: it is made anew at the destination, or, where that is
// refused, left out with a warning and added to `left`.
Status copy_dir_recursive(const std::filesystem::path& source,
                          const std::filesystem::path& destination,
                          std::vector<std::filesystem::path>* left = nullptr);

// Takes back what keeps stopped half-way (a killed process) left, in every
// run folder of the context's backups folder: the hidden parts of copies that
// were never placed, part files of the manifest whose writer is gone, and
// Trash info files named by a run's entries whose item
// never arrived in the Trash or was put back without its info going. Only
// what a process that is gone made (or this one, when none of its keeps holds
// it): a run records its maker's process tag. Called at the start of a run.
void settle_kept_leftovers(const SafekeepContext& context);

// remove_file_safekept for the sync's worker threads: works on a copy of the
// context (its prune flag stays shared) and turns an exception escaping the
// removal into "backend.raw" with its text, so a caller never sees one.
Status remove_file_safekept_blocking(std::filesystem::path path, const SafekeepContext& context,
                                     BackupAction action, FileBackup* went = nullptr);

}  // namespace vk
