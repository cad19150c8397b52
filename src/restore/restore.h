// Listing the backup runs and putting their entries back. A restore finds its
// source (the kept copy or the Trash item) before it touches anything, writes
// its intent to a journal (safekeep/interrupted.h), moves what stands at the
// path aside, brings the item back (across file systems under a part name,
// renamed into place once whole), and only then hands the displaced item to
// the safekeep mode; when bringing back fails, the displaced item returns to
// its place. A restore killed half-way is settled by the next restore or sync;
// a restore pins its run before that settling, so nothing prunes the run it
// works on. A kept link comes back as the link it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "i18n/error.h"
#include "i18n/message.h"
#include "platform/trash.h"
#include "safekeep/context.h"
#include "safekeep/manifest.h"

namespace vk {

inline constexpr const char* kCommandsTarget = "velmora_korrivane_lib::commands";

// ---- listing

struct BackupRunEntry {
  std::uint64_t index = 0;
  Entry entry;
  bool exists = false;     // something stands at `path` now
  bool available = false;  // the kept copy can still be restored
};

struct BackupRun {
  std::string name;
  std::int64_t started = 0;
  std::vector<BackupRunEntry> entries;
};

struct RestoreRoots;

// Every run folder of `backups` with a readable manifest, newest first. Never fails. With
// `roots`, an entry whose path the restore would refuse (it lies outside the current root of
// its area, say after a game folder setting changed) reads as not available.
std::vector<BackupRun> list_backup_runs(const std::filesystem::path& backups,
                                        const RestoreRoots* roots = nullptr);
// The reply of get_backups: per run `name`, `started` and `entries`, each entry
// its `index`, the members of entry_to_json in their order, `exists` and
// `available`; written straight to text.
JsonText backup_runs_text(const std::vector<BackupRun>& runs);

// The parts of an entry's `backup` text when it names a place inside the run
// folder ("/" between plain names, nothing absolute, no "." or ".."); none otherwise.
std::optional<std::vector<std::string>> backup_parts(const std::string& backup);

// ---- restore

// Where entries may come back: each area's current root, and for "other" the
// game folders and the area roots.
struct RestoreRoots {
  std::vector<BackupArea> areas;
  std::vector<std::filesystem::path> other_roots;
};
RestoreRoots restore_roots(const std::vector<BackupArea>& areas,
                           const std::vector<std::filesystem::path>& game_folders);

// Whether an entry's path is absolute, free of "." and ".." parts and lies
// below the current root of its area.
bool entry_path_allowed(const Entry& entry, const RestoreRoots& roots);

struct RestoreResult {
  std::vector<Entry> restored;
  std::vector<Message> failed;
};
nlohmann::ordered_json restore_result_to_json(const RestoreResult& result);

// Whether a Trash item is the one an entry kept: the same path bytes, and
// deleted no earlier than 60 seconds before the entry's time (`slack` widens
// that bound).
bool matches_trash_item(const std::string& entry_path, std::int64_t entry_time,
                        const std::filesystem::path& item_path, std::int64_t item_deleted,
                        std::int64_t slack = 0);
using platform::kTrashZoneShift;

// The Trash item an entry kept, of `items` (in listing order). Among the items of the entry's
// path whose deletion time lies within the widest zone shift (and a minute) of the entry's
// time, the closest, the first listed of equals; only when there is none, by the plain rule,
// the earliest deleted no earlier than a minute before the entry's time. None when nothing
// matches.
std::optional<std::size_t> pick_trash_item(const std::string& entry_path, std::int64_t entry_time,
                                           const std::vector<platform::TrashItem>& items);

// The Trash item an entry names as the version it kept (its `trash_item`),
// when that lies in a Trash folder for the entry's path, its info file still
// names the entry's path and was written within the widest zone shift (and a
// minute) of the entry's time (a name freed by a restore may be taken again by
// a later item). None otherwise, and for entries that name none.
std::optional<platform::TrashItem> named_trash_item(const Entry& entry);

// Restores the given entries of one run, in the given order; marks those that
// came back with `now` in the run's manifest. Fails as a whole only for an
// unknown run, a run without a readable manifest, or a failed final write.
Result<RestoreResult> restore_backup_run(const std::filesystem::path& backups,
                                         const std::string& run,
                                         const std::vector<std::uint64_t>& entries,
                                         const SafekeepContext& context, const RestoreRoots& roots,
                                         std::int64_t now);

// Locks the livery folders of restored entries (locked = true in velmora.toml);
// failures are logged and skipped. Only the real livery folder that leads an
// entry's path below the current root of its liveries area is written to; an
// entry whose `livery.folder` names any other place is logged and skipped.
void lock_restored_liveries(const std::vector<Entry>& restored, const RestoreRoots& roots);

// Whether the restored entries touched the garage (car files or saved cars).
bool restored_garage_files(const std::vector<Entry>& restored);

}  // namespace vk
