// The manifest.json of a backup run: what the run kept, where it came from,
// where it lies now, and when it was kept or restored. Read strictly (a known
// key twice, a wrong type or trailing bytes make it malformed); written pretty
// with two spaces, members in declared order, through a part file and a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.h"
#include "i18n/error.h"
#include "safekeep/context.h"

namespace vk {

inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kSafekeepTarget = "velmora_korrivane_lib::safekeep";
inline constexpr const char* kRestoreTarget = "velmora_korrivane_lib::restore";
inline constexpr std::size_t kKeptRuns = 20;
// The most of a manifest.json that is read (well over a million entries); a
// larger one counts as unreadable.
inline constexpr std::size_t kMaxManifestBytes = std::size_t(256) << 20;

// The livery a kept item belonged to.
struct LiveryRef {
  std::string folder;  // full path of the livery folder
  std::int64_t id = 0;
  std::string title;
  Game game = Game::Acc;
  bool operator==(const LiveryRef&) const = default;
};

// One kept item. `backup` uses "/" between its parts. `trash_item`, for an
// item kept in the Trash, is its own place there ("<trash folder>/files/<name>",
// the name its info file reserved), so a restore takes exactly that version;
// entries written before it was recorded have none.
struct Entry {
  std::string path;
  bool dir = false;
  BackupAction action = BackupAction::Removed;
  KeptIn kept = KeptIn::Folder;
  std::string area;
  std::optional<std::string> backup;
  std::optional<std::string> trash_item;
  std::int64_t time = 0;
  std::optional<LiveryRef> livery;
  std::optional<std::int64_t> restored;
  bool operator==(const Entry&) const = default;
};

// `made_by`: the process tag (tag_text in platform/process.h) of the process whose context
// keeps into the run (only one does); absent in manifests written before it
// was recorded.
struct Manifest {
  std::uint32_t schema = 0;
  std::int64_t started = 0;
  std::optional<std::string> made_by;
  std::vector<Entry> entries;
  bool operator==(const Manifest&) const = default;
};

std::string_view backup_action_word(BackupAction action);  // "replaced", "removed"
std::string_view kept_in_word(KeptIn kept);                // "folder", "trash"

// JSON forms in declared order (`backup`, `trash_item`, `livery`, `restored`,
// `made_by` left out when absent).
nlohmann::ordered_json entry_to_json(const Entry& entry);
nlohmann::ordered_json manifest_to_json(const Manifest& manifest);
// The file's text: two-space indentation, no newline at the end; a Json error
// when a text is not valid UTF-8.
Result<std::string> serialize_manifest(const Manifest& manifest);
// Strict reader; the error text says what is wrong.
Result<Manifest> parse_manifest(std::string_view text);

// What reading a run's manifest found.
struct ManifestRead {
  enum class State { Missing, Unreadable, Malformed, Ok } state = State::Missing;
  Manifest manifest;
  std::string error;  // Unreadable / Malformed
};
ManifestRead load_manifest(const std::filesystem::path& run_folder);

// The manifest of a run, or none when it is missing, unreadable or malformed
// (the last with the warning "Ignoring the manifest of {}: {}").
std::optional<Manifest> read_manifest(const std::filesystem::path& run_folder);

// Creates the run folder and replaces its manifest.json through a part file.
Status write_manifest(const std::filesystem::path& run_folder, const Manifest& manifest);

// One lock over every read-modify-write of any manifest.json in the process.
std::mutex& manifest_lock();

// The lock file that every copy of the program holds over a read-modify-write
// of a manifest in the backups folder `backup_root`, after manifest_lock():
// ".manifest.json.lock" in that folder (the run folders hold only what they
// keep and their manifest).
std::filesystem::path manifests_lock_path(const std::filesystem::path& backup_root);

// Under the manifest lock and the lock file of the backups folder (made when
// missing): reads the run's manifest (one that exists but cannot be read or
// parsed is set aside first), lets `change` edit it and writes it when
// `change` returns true. Used by the recording and by the restore's marks.
// The run folder must be there: one that is gone (another copy of the program
// pruned it) is not made anew, and the write fails with "No such file".
Status update_manifest(const std::filesystem::path& run_folder,
                       const std::function<bool(Manifest&, bool was_read)>& change);

// Appends the entry to the context's run manifest unless its path is listed
// already (the first entry for a path stays); prunes old runs first. Never fails
// towards the caller: a failed write is logged.
void record_kept_entry(const SafekeepContext& context, const Entry& entry);

// What recording an entry did.
enum class Recorded {
  Added,   // the entry is in the manifest now
  Listed,  // the path was listed already; nothing written
  Failed,  // the manifest could not be written (logged)
};
// record_kept_entry, telling what it did. The manifest records this process
// as the run's maker.
Recorded record_entry(const SafekeepContext& context, const Entry& entry);
// Takes back an entry of this process whose keep did not happen: the last
// entry equal to `entry` leaves the run's manifest. Failures are logged.
void forget_kept_entry(const SafekeepContext& context, const Entry& entry);

// Whether the kept copy that an entry names is there: for the run folder, the
// item at its `backup`; for the Trash, its `trash_item` (an entry without one
// counts as there).
bool kept_copy_present(const std::filesystem::path& run_folder, const Entry& entry);

// Once per context: removes all but the newest 20 run folders of the backups
// folder that hold anything, never the context's own run nor a pinned one. An
// empty run folder of another context (made by a keep that has not written its
// manifest yet, or was killed first) does not count among them; once 20 runs
// are kept, one older than all of them goes with the older runs, and only
// while it is still empty. Each run goes under the manifests' locks, so no
// manifest change of another copy of the program lands in it half-way.
// Failures are logged.
void prune_old_backups(const SafekeepContext& context);

// The run folders among the entries of `folder`, in listing order.
std::vector<std::filesystem::path> list_backup_dirs(const std::filesystem::path& folder);

// Whether two paths name the same place, compared part by part ("/" separates,
// repeated and trailing separators do not count, letter case does).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The parts of a path as split by "/" (empty parts dropped); an absolute path
// starts with "/".
std::vector<std::string> path_parts(const std::string& path);
// Whether no part is "." or "..".
bool plain_parts(const std::vector<std::string>& parts);
// Whether the path of `parts` (path_parts of an absolute path) lies strictly
// below `root`, an absolute path with plain parts.
bool parts_below(const std::vector<std::string>& parts, const std::filesystem::path& root);

}  // namespace vk
