// How one sync run or command keeps what it removes: the safekeep mode, the
// backups folder, the run folder of its own (named after the moment the context
// was made), the areas that kept items are sorted into, and a prune-once flag
// shared by every copy of the context.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "settings/settings.h"

namespace vk {

struct LiveryRef;  // safekeep/manifest.h

// Why an item was kept.
enum class BackupAction { Replaced, Removed };
// Where a kept item lies.
enum class KeptIn { Folder, Trash };

inline constexpr const char* kAreaAccLiveries = "acc/liveries";
inline constexpr const char* kAreaAccCars = "acc/cars";
inline constexpr const char* kAreaAcEvoLiveries = "ac-evo/liveries";
inline constexpr const char* kAreaAcEvoSavedCars = "ac-evo/saved-cars";
inline constexpr const char* kAreaOther = "other";

// A folder whose items are kept under `name` ("acc/liveries", ...) in a run.
struct BackupArea {
  std::filesystem::path root;
  std::string name;
};

// Fills `ref` (id, title, game) from the velmora.toml of a livery folder; leaves
// the defaults (0, "", acc) when the folder has no readable meta file. The
// context carries it so the keeping code needs nothing of the livery store.
using LiveryReader =
    std::function<void(const std::filesystem::path& livery_folder, LiveryRef& ref)>;

// Where a context's run folder is: planned at creation, settled (and made) by
// the first kept item. Shared by every copy of the context.
struct RunFolderSlot {
  std::filesystem::path planned;  // the plain name of the second (or a given folder)
  bool fixed = false;             // a given folder: used as it is, no "-N"
  std::filesystem::path settled;  // empty until the folder was made
};

struct SafekeepContext {
  FileBackup mode = FileBackup::Trash;
  std::filesystem::path backup_root;
  std::vector<BackupArea> areas;
  std::int64_t started = 0;  // Unix seconds of the context's creation
  // Shared by all copies: old runs are pruned once per context.
  std::shared_ptr<std::atomic<bool>> pruned = std::make_shared<std::atomic<bool>>(false);
  LiveryReader read_livery;  // may be empty: references then keep their defaults
  std::shared_ptr<RunFolderSlot> run = std::make_shared<RunFolderSlot>();

  // backup_root / "YYYY-MM-DD_HH-MM-SS", or "…-2", "…-3" when that name was
  // already made by another context or exists: every context keeps into a run
  // folder of its own. A name is taken only when the folder is made, so "-N"
  // stands only beside a run that exists. Before the first kept item this is
  // the planned name.
  std::filesystem::path run_folder() const;
  // Whether the first kept item has made the run folder.
  bool run_folder_made() const;
  // Keeps into `folder` as it is (no search for a free name).
  void set_run_folder(std::filesystem::path folder);
};

// Makes the context's run folder when it is not made yet (the first free name
// of its second, see run_folder) and gives it.
Result<std::filesystem::path> make_run_folder(const SafekeepContext& context);

// The areas in their fixed order; the saved-cars area only when there is one.
std::vector<BackupArea> safekeep_areas(
    const std::filesystem::path& acc_liveries, const std::filesystem::path& acc_cars,
    const std::filesystem::path& ac_evo_liveries,
    const std::optional<std::filesystem::path>& ac_evo_saved_cars);

// Builds a context; reads the clock once (or takes `now` in Unix seconds) and
// writes no file. A clock before 1970 counts as 0. The run folder's name is
// settled by the first kept item (make_run_folder).
SafekeepContext make_safekeep_context(FileBackup mode, std::filesystem::path backup_root,
                                      std::vector<BackupArea> areas, LiveryReader read_livery,
                                      std::optional<std::int64_t> now = std::nullopt);

// "YYYY-MM-DD_HH-MM-SS" (UTC) of a Unix time.
std::string backup_run_name(std::int64_t unix_seconds);

// The highest number of a run folder's "-N" suffix.
inline constexpr int kMaxRunSuffix = 9999;

// Whether a name has the form of a run folder name: "YYYY-MM-DD_HH-MM-SS",
// optionally followed by "-N" (N from 2, no leading zero). Digits of the time
// are not range-checked.
bool is_backup_dir_name(std::string_view name);

// Run folder names in time order: by their time, then by their "-N" suffix.
bool backup_run_before(std::string_view a, std::string_view b);

// "backend.status.deleted", "backend.status.movedToTrash" or "backend.status.movedToBackup".
const char* removal_status(const SafekeepContext& context);
// The same for where a removed item really went (a file the Trash refused
// went to the backup folder).
const char* removal_status(FileBackup went);

// Keeps a run folder from being pruned while the holder lives (a restore pins
// the run it works on). Process-wide; pins nest.
class RunPin {
 public:
  explicit RunPin(std::filesystem::path run_folder);
  ~RunPin();
  RunPin(const RunPin&) = delete;
  RunPin& operator=(const RunPin&) = delete;

 private:
  std::filesystem::path run_folder_;
};
bool is_run_pinned(const std::filesystem::path& run_folder);

}  // namespace vk
