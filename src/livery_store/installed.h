// The installed-state files next to settings.ini: ac-evo-liveries.json (what
// the client installed for each AC EVO livery) and acc-car-files.json (the ACC
// car files it installed), their lock (one in the process, and a lock file per
// record shared with other copies of the program), and the operations that
// read and change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/records.h"
#include "i18n/error.h"
#include "livery_store/md5_memo.h"
#include "platform/file_lock.h"

namespace vk {

struct SafekeepContext;  // safekeep: how a run keeps what it removes

inline constexpr const char* kAcEvoInstalledFileName = "ac-evo-liveries.json";
inline constexpr const char* kAccCarFilesFileName = "acc-car-files.json";
// The most of an installed-state file that is read; a larger one counts as
// unreadable.
inline constexpr std::size_t kMaxInstalledFileBytes = std::size_t(256) << 20;

struct InstalledFile {
  std::filesystem::path path;
  std::string md5;  // lower-case hex, as the service gave it
  bool operator==(const InstalledFile&) const = default;
};

// What the client installed for one AC EVO livery.
struct Installed {
  std::string folder;  // folder name in the AC EVO livery folder; empty: not ours
  std::map<std::string, std::string> files;  // file name -> MD5 hex
  std::optional<InstalledFile> saved_car;
  std::vector<std::string> copies;  // copy folder names, in insertion order
  // File name -> MD5 of the files a sync is putting into `folder` right now,
  // noted before the first of them lands and dropped when the livery is
  // recorded after its file sync. A sync killed in between leaves them here,
  // so whatever of them reached the folder is still known to be ours.
  std::map<std::string, std::string> landing;
  bool empty() const {
    return folder.empty() && files.empty() && !saved_car && copies.empty() && landing.empty();
  }
  bool operator==(const Installed&) const = default;
};

using AcEvoInstalled = std::map<std::int64_t, Installed>;  // livery id -> record
using AccCarFiles = std::map<std::string, InstalledFile>;  // car-file key -> record

// What the store reads of one livery or car file of a sync item.
struct SyncedFile {
  std::string name;    // the file's name in the livery folder
  std::string status;  // file_status_name of its state: "unchanged", "created", "updated", ...
  std::string md5;     // the service's digest of the file
  std::optional<std::filesystem::path> local_path;
};

// ---- Reading and writing -------------------------------------------------

// A missing file is the empty map in silence; a file that cannot be read or
// parsed is logged at error and counts as empty. The caller holds the lock.
AcEvoInstalled read_ac_evo_installed(const std::filesystem::path& path);
AccCarFiles read_acc_car_files(const std::filesystem::path& path);

// The same, taking the installed-state lock for the read.
AcEvoInstalled load_ac_evo_installed(const std::filesystem::path& path);
AccCarFiles load_acc_car_files(const std::filesystem::path& path);

// A read that also says whether a file was there but could not be used, so the
// next write can set it aside instead of destroying it.
template <class Map>
struct StateFileRead {
  Map map;
  bool broken = false;
};
StateFileRead<AcEvoInstalled> read_ac_evo_installed_file(const std::filesystem::path& path);
StateFileRead<AccCarFiles> read_acc_car_files_file(const std::filesystem::path& path);

// The pretty two-space JSON text; a Json error when a path is not valid UTF-8.
Result<std::string> serialize_ac_evo_installed(const AcEvoInstalled& map);
Result<std::string> serialize_acc_car_files(const AccCarFiles& map);

// Creates the folder, writes the part file and renames it onto `path`.
Status write_state_file(const std::filesystem::path& path, const AcEvoInstalled& map);
Status write_state_file(const std::filesystem::path& path, const AccCarFiles& map);

// Sets a broken state file aside ("<name>.broken-<unix time>") before a write.
Status set_aside_broken_state_file(const std::filesystem::path& path);

// ---- The installed-state lock ----------------------------------------------

// Holds the one process-wide installed-state lock for its lifetime; the thread
// that holds it may take it again. Given the record, it also makes the
// record's folder and holds its lock file (".<name>.lock" beside it,
// platform::FileLock), taken after the process-wide lock, so a read, change
// and write of the record never interleaves with one of another copy of the
// program. Reads alone take only the process-wide lock: records are replaced
// whole, by a rename. A holder that unwinds on an exception poisons the lock:
// every later attempt to take it throws std::runtime_error, for the rest of
// the process (unless it was taken with Unwind::Harmless, for a span whose own
// changes are made by nested takings that guard themselves).
class InstalledStateLock {
 public:
  enum class Unwind { Poisons, Harmless };
  InstalledStateLock();
  explicit InstalledStateLock(const std::filesystem::path& record, Unwind unwind = Unwind::Poisons);
  ~InstalledStateLock();
  InstalledStateLock(const InstalledStateLock&) = delete;
  InstalledStateLock& operator=(const InstalledStateLock&) = delete;

  // Whether the record's lock file is held (taking it failed otherwise: its
  // folder cannot be made, or something that is not a file stands at its name).
  const Status& shared() const { return shared_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  platform::FileLock file_lock_;
  Status shared_;
  int exceptions_at_start_;
  Unwind unwind_ = Unwind::Poisons;
};

// Under the lock, with the record's lock file:
// reads the map (an unusable file is the empty map), applies `change`, sets a
// broken file aside, writes the map back (always, also when nothing changed).
// Gives the write's failure (or the lock file's), else the change's own
// result. `change` takes Map& and returns Status or Result<T>; it runs under
// the lock, and may call another operation here (the lock is taken again).
template <class Map, class Change>
auto update_state_file(const std::filesystem::path& path,
                       StateFileRead<Map> (*reader)(const std::filesystem::path&), Change&& change)
    -> std::invoke_result_t<Change&, Map&> {
  InstalledStateLock lock(path);
  if (!lock.shared()) return lock.shared().error();
  StateFileRead<Map> read = reader(path);
  auto result = change(read.map);
  if (read.broken) {
    Status aside = set_aside_broken_state_file(path);
    if (!aside) return std::move(aside).error();
  }
  Status written = write_state_file(path, read.map);
  if (!written) return std::move(written).error();
  return result;
}

// ---- The updaters ------------------------------------------------------------

// Lists (add) or unlists a copy's folder name; a listed name moves to the end.
// An entry left empty is dropped.
Status update_installed_copies(const std::filesystem::path& path, std::int64_t livery_id,
                               const std::string& copy_folder, bool add);

// Records (path = local_path, md5 lower-cased) or forgets the saved car of a
// livery; an entry left empty is dropped.
Status set_installed_saved_car(const std::filesystem::path& path, std::int64_t livery_id,
                               const std::optional<SyncedFile>& file);

// Records or forgets an installed ACC car file under its key.
Status set_acc_car_file(const std::filesystem::path& path, const std::string& key,
                        const std::optional<SyncedFile>& file);

// Before a sync puts files into a livery's folder (`folder`, the full path):
// names the folder in the livery's entry and notes the files' digests as its
// `landing`, so that a sync killed before its recording leaves the folder and
// whatever of the files landed known as ours. Only where the recording would
// claim the folder: the entry names it already, or it names none and
// `folder_is_ours` (the sync makes the folder now, or it is marked as
// downloaded). An entry that names another folder is left alone: the
// recording after the sync takes that former folder away. Files that an
// earlier, killed sync landed (their digest matches the old `landing`) move
// to `files` first. Gives whether the entry was changed.
Result<bool> note_landing_files(const std::filesystem::path& path, std::int64_t livery_id,
                                const std::filesystem::path& folder, bool folder_is_ours,
                                const std::map<std::string, std::string>& landing, Md5Memo& memo);

// Takes back what note_landing_files noted for a folder the sync then found
// taken by someone else: an entry that names `folder_name` and records no file
// of it forgets the folder and its landing files (and goes when nothing else
// is left in it).
Status forget_landing_folder(const std::filesystem::path& path, std::int64_t livery_id,
                             const std::string& folder_name);

// ---- Removal and recording -------------------------------------------------

// In a folder the client downloaded: removes each recorded file with a plain
// name whose digest still matches (the one in `files` or the one in `landing`)
// through the safekeep context, clears the texture cache, deletes velmora.toml
// and velmora.txt, and removes the folder when it is empty. False (nothing
// touched) for a folder the client did not download. Does not take the
// installed-state lock.
Result<bool> remove_installed_files(const std::filesystem::path& folder,
                                    const std::map<std::string, std::string>& files, Md5Memo& memo,
                                    const SafekeepContext& safekeep,
                                    const std::map<std::string, std::string>& landing = {});

// What record_installed_livery reads of a synced AC EVO item.
struct RecordedLivery {
  std::int64_t id = 0;
  Livery livery;                  // of it: folder_name (and the meta-file table)
  std::filesystem::path folder;   // the livery folder on disk
  std::vector<SyncedFile> files;  // the item's livery files
};

// Records an AC EVO livery after its file sync. Gives foreign (true when the
// folder is not the client's and nothing was recorded for its files).
Result<bool> record_installed_livery(const RecordedLivery& item, bool folder_existed,
                                     const std::filesystem::path& ac_evo_livery_folder,
                                     const std::filesystem::path& installed_path,
                                     const SafekeepContext& safekeep, Md5Memo& memo);

}  // namespace vk
