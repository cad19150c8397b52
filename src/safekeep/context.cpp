#include "safekeep/context.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/fs.h"
#include "platform/held_names.h"
#include "safekeep/manifest.h"

namespace vk {

std::vector<BackupArea> safekeep_areas(
    const std::filesystem::path& acc_liveries, const std::filesystem::path& acc_cars,
    const std::filesystem::path& ac_evo_liveries,
    const std::optional<std::filesystem::path>& ac_evo_saved_cars) {
  std::vector<BackupArea> areas{{acc_liveries, kAreaAccLiveries},
                                {acc_cars, kAreaAccCars},
                                {ac_evo_liveries, kAreaAcEvoLiveries}};
  if (ac_evo_saved_cars) areas.push_back({*ac_evo_saved_cars, kAreaAcEvoSavedCars});
  return areas;
}

namespace {

std::string path_key(const std::filesystem::path& p) {
  std::string key;
  for (const auto& part : path_parts(p.string())) key += part + '\0';
  return key;
}

// Run folders made by contexts of this process. Two contexts never share one:
// the second of a second would otherwise find the first one's kept versions
// at its destinations. A name enters only when its folder is made.
platform::HeldNames& handed_out() {
  static platform::HeldNames names;
  return names;
}

// Guards every context's run slot, and makes the look at `handed_out()`, the
// making of a folder and its entry there one step.
std::mutex& run_mu() {
  static std::mutex mu;
  return mu;
}

// The number after "-" of a second run of the same second ("…_07-06-05-2"):
// 2 to kMaxRunSuffix without leading zeros; 1 for a name without one; 0 when
// the text after the time is not such a suffix.
int run_suffix(std::string_view name) {
  if (name.size() == 19) return 1;
  if (name.size() < 21 || name.size() > 24 || name[19] != '-' || name[20] == '0') return 0;
  int n = 0;
  for (std::size_t i = 20; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n >= 2 && n <= kMaxRunSuffix ? n : 0;
}

}  // namespace

std::filesystem::path SafekeepContext::run_folder() const {
  std::lock_guard lock(run_mu());
  return run->settled.empty() ? run->planned : run->settled;
}

bool SafekeepContext::run_folder_made() const {
  std::lock_guard lock(run_mu());
  return !run->settled.empty();
}

void SafekeepContext::set_run_folder(std::filesystem::path folder) {
  std::lock_guard lock(run_mu());
  run->planned = std::move(folder);
  run->fixed = true;
  run->settled.clear();
}

// The first of "<name>", "<name>-2", "<name>-3", ... that no context of this
// process made and that does not exist yet (a run of an earlier process in the
// same second, for instance one that was killed), made now; never one below a
// run of the same second that is there, which would sort as older than the
// runs made before it and be the first to go when the runs are pruned (a name
// freed by the pruning while that second lasts).
Result<std::filesystem::path> make_run_folder(const SafekeepContext& context) {
  std::lock_guard lock(run_mu());
  RunFolderSlot& slot = *context.run;
  std::error_code ec;
  if (!slot.settled.empty()) {
    // Made before; made again should it have gone meanwhile.
    std::filesystem::create_directories(slot.settled, ec);
    if (ec) return AppError::io_path(ec.value(), slot.settled);
    return slot.settled;
  }
  if (slot.fixed) {
    std::filesystem::create_directories(slot.planned, ec);
    if (ec) return AppError::io_path(ec.value(), slot.planned);
    slot.settled = slot.planned;
    handed_out().add(path_key(slot.settled));
    return slot.settled;
  }
  const std::filesystem::path parent = slot.planned.parent_path();
  const std::string name = slot.planned.filename().string();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return AppError::io_path(ec.value(), parent);
  }
  int first = 1;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string other = it->path().filename().string();
    if (other.compare(0, name.size(), name) != 0) continue;
    if (const int n = run_suffix(other); n >= first) first = n + 1;
  }
  ec.clear();
  for (int n = first; n <= kMaxRunSuffix; ++n) {
    const std::filesystem::path candidate =
        parent / (n == 1 ? name : name + "-" + std::to_string(n));
    const std::string key = path_key(candidate);
    if (handed_out().holds(key)) continue;
    // Made exclusively: a folder that exists (or a link) belongs to another run.
    if (!std::filesystem::create_directory(candidate, ec)) {
      if (ec && ec != std::errc::file_exists) return AppError::io_path(ec.value(), candidate);
      continue;
    }
    handed_out().add(key);
    slot.settled = candidate;
    return candidate;
  }
  return AppError::io_path(EEXIST, slot.planned);
}

SafekeepContext make_safekeep_context(FileBackup mode, std::filesystem::path backup_root,
                                      std::vector<BackupArea> areas, LiveryReader read_livery,
                                      std::optional<std::int64_t> now) {
  std::int64_t t = now ? *now : platform::unix_now();
  if (t < 0) t = 0;
  SafekeepContext c;
  c.mode = mode;
  c.run->planned = backup_root / backup_run_name(t);
  c.backup_root = std::move(backup_root);
  c.areas = std::move(areas);
  c.started = t;
  c.read_livery = std::move(read_livery);
  return c;
}

std::string backup_run_name(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool backup_run_before(std::string_view a, std::string_view b) {
  const std::string_view ta = a.substr(0, 19);
  const std::string_view tb = b.substr(0, 19);
  if (ta != tb) return ta < tb;
  const int na = run_suffix(a);
  const int nb = run_suffix(b);
  if (na != nb) return na < nb;
  return a < b;
}

bool is_backup_dir_name(std::string_view name) {
  if (name.size() < 19 || run_suffix(name) == 0) return false;
  for (std::size_t i = 0; i < 19; ++i) {
    const char c = name[i];
    switch (i) {
      case 4:
      case 7:
      case 13:
      case 16:
        if (c != '-') return false;
        break;
      case 10:
        if (c != '_') return false;
        break;
      default:
        if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

const char* removal_status(const SafekeepContext& context) {
  return removal_status(context.mode);
}

const char* removal_status(FileBackup went) {
  switch (went) {
    case FileBackup::None:
      return "backend.status.deleted";
    case FileBackup::Trash:
      return "backend.status.movedToTrash";
    case FileBackup::Folder:
      return "backend.status.movedToBackup";
  }
  return "backend.status.movedToTrash";
}

namespace {
std::mutex& pins_mu() {
  static std::mutex mu;
  return mu;
}
std::multiset<std::string>& pins() {
  static std::multiset<std::string> set;
  return set;
}
std::string pin_key(const std::filesystem::path& p) {
  return path_key(p);
}
}  // namespace

RunPin::RunPin(std::filesystem::path run_folder) : run_folder_(std::move(run_folder)) {
  std::lock_guard lock(pins_mu());
  pins().insert(pin_key(run_folder_));
}

RunPin::~RunPin() {
  std::lock_guard lock(pins_mu());
  auto it = pins().find(pin_key(run_folder_));
  if (it != pins().end()) pins().erase(it);
}

bool is_run_pinned(const std::filesystem::path& run_folder) {
  std::lock_guard lock(pins_mu());
  return pins().count(pin_key(run_folder)) > 0;
}

}  // namespace vk
