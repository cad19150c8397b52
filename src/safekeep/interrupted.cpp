#include "safekeep/interrupted.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/process.h"
#include "safekeep/manifest.h"
#include "safekeep/remove.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalPrefix = ".restore-";
constexpr std::string_view kJournalSuffix = ".pending";
constexpr std::size_t kMaxJournalBytes = 64 * 1024;

std::atomic<unsigned long>& sequence() {
  static std::atomic<unsigned long> n{0};
  return n;
}

// Journals of this process that a restore is working on.
std::mutex& live_mu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& live() {
  static std::set<std::string> set;
  return set;
}

// The process id in "<prefix><pid>-…", or none.
std::optional<long> owner_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  long pid = 0;
  std::size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 12; ++i)
    pid = pid * 10 + (name[i] - '0');
  if (i == 0 || i >= name.size() || name[i] != '-') return std::nullopt;
  return pid;
}

std::optional<RestoreIntent> parse_intent(const std::string& bytes) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t j = bytes.find('\0', i);
    if (j == std::string::npos) return std::nullopt;  // cut short
    parts.push_back(bytes.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  RestoreIntent intent{parts[0], parts[1], parts[2]};
  // The hidden names lie beside the path and carry the client's own prefixes.
  for (const fs::path* p : {&intent.aside, &intent.part}) {
    if (!intent.path.is_absolute() || p->parent_path() != intent.path.parent_path())
      return std::nullopt;
    const std::string name = p->filename().string();
    if (!owner_of(name, ".restore-aside-") && !owner_of(name, ".restore-part-"))
      return std::nullopt;
  }
  return intent;
}

bool exists_no_follow(const fs::path& p) {
  return platform::entry_kind_or_none(p, false) != platform::EntryKind::None;
}

// Takes back or finishes one intent; true when nothing of it is left to do.
bool resolve(const SafekeepContext& context, const RestoreIntent& intent) {
  if (exists_no_follow(intent.part)) {
    // The restore's own partial copy: never the user's item.
    log::warn(kRestoreTarget, "Removing the unfinished restore copy {}", path_text(intent.part));
    platform::remove_own_tree(intent.part);
    if (exists_no_follow(intent.part)) return false;
  }
  if (!exists_no_follow(intent.aside)) return true;
  if (!exists_no_follow(intent.path)) {
    // Nothing came back: what stood there returns.
    const int err = platform::rename_noreplace(intent.aside, intent.path);
    if (err != 0) {
      log::warn(kRestoreTarget, "Could not put {} back to {}: {}", path_text(intent.aside),
                path_text(intent.path), error_text(AppError::io_errno(err)));
      return false;
    }
    log::info(kRestoreTarget, "Put {} back after an interrupted restore", path_text(intent.path));
    return true;
  }
  // The restored item stands at the path: what it displaced is kept.
  const bool dir = platform::entry_kind_or_none(intent.aside, false) == platform::EntryKind::Folder;
  Status kept =
      dir ? remove_dir_safekept_as(context, intent.aside, intent.path)
          : remove_file_safekept_as(context, intent.aside, intent.path, BackupAction::Replaced);
  if (!kept) {
    log::warn(kRestoreTarget, "Could not keep the replaced {}; it stays at {}: {}",
              path_text(intent.path), path_text(intent.aside), error_text(kept.error()));
    return false;
  }
  log::info(kRestoreTarget, "Kept the item an interrupted restore replaced at {}",
            path_text(intent.path));
  return true;
}

}  // namespace

RestoreIntent restore_intent(const fs::path& path) {
  const std::string tag =
      std::to_string(platform::own_pid()) + "-" + std::to_string(sequence().fetch_add(1)) + "-";
  const std::string name = path.filename().string();
  return {path, path.parent_path() / (".restore-aside-" + tag + name),
          path.parent_path() / (".restore-part-" + tag + name)};
}

Result<RestoreJournal> RestoreJournal::begin(const fs::path& backups, const RestoreIntent& intent) {
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return AppError::io_path(ec.value(), backups);
  const fs::path file =
      backups / (std::string(kJournalPrefix) + std::to_string(platform::own_pid()) + "-" +
                 std::to_string(sequence().fetch_add(1)) + std::string(kJournalSuffix));
  std::string bytes;
  for (const fs::path* p : {&intent.path, &intent.aside, &intent.part}) {
    bytes += p->string();
    bytes.push_back('\0');
  }
  {
    std::lock_guard lock(live_mu());
    live().insert(file.string());
  }
  RestoreJournal journal(file);
  VK_CHECK(platform::write_file_atomic(file, bytes, 0600));
  return journal;
}

RestoreJournal::RestoreJournal(RestoreJournal&& other) noexcept : file_(std::move(other.file_)) {
  other.file_.clear();
}

RestoreJournal::~RestoreJournal() {
  if (file_.empty()) return;
  std::lock_guard lock(live_mu());
  live().erase(file_.string());
}

void RestoreJournal::done() {
  if (file_.empty()) return;
  Result<bool> removed = platform::remove_file(file_);
  (void)removed;
  platform::sync_folder(file_.parent_path());
  std::lock_guard lock(live_mu());
  live().erase(file_.string());
  file_.clear();
}

void finish_interrupted_restores(const SafekeepContext& context) {
  std::error_code ec;
  fs::directory_iterator it(context.backup_root, ec), end;
  std::vector<fs::path> journals;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kJournalSuffix)) continue;
    const auto owner = owner_of(name, kJournalPrefix);
    if (!owner) continue;
    if (*owner == platform::own_pid()) {
      std::lock_guard lock(live_mu());
      if (live().count(it->path().string()) > 0) continue;
    } else if (platform::process_alive(*owner)) {
      continue;
    }
    journals.push_back(it->path());
  }
  for (const fs::path& file : journals) {
    auto bytes = platform::read_file(file, kMaxJournalBytes);
    if (!bytes) continue;
    const auto intent = parse_intent(*bytes);
    if (!intent) {
      // Cut short before it was complete: nothing was displaced yet.
      log::warn(kRestoreTarget, "Removing the unreadable restore journal {}", path_text(file));
    } else if (!resolve(context, *intent)) {
      continue;  // tried again next time
    }
    Result<bool> removed = platform::remove_file(file);
    (void)removed;
  }
}

}  // namespace vk
