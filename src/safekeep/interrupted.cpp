#include "safekeep/interrupted.h"

#include <atomic>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/held_names.h"
#include "platform/move.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "platform/trash.h"
#include "safekeep/manifest.h"
#include "safekeep/remove.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalPrefix = ".restore-";
constexpr std::string_view kJournalSuffix = ".pending";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kAsidePrefix = ".restore-aside-";
constexpr std::string_view kPartPrefix = ".restore-part-";
constexpr std::size_t kMaxJournalBytes = 64 * 1024;

std::atomic<unsigned long long>& sequence() {
  static std::atomic<unsigned long long> n{0};
  return n;
}

// Journals of this process that a restore (or a settling) is working on, by
// name: the names are unique within the process, while one backups folder may
// be spelt in more than one way.
platform::HeldNames& live() {
  static platform::HeldNames names;
  return names;
}
void set_live(const fs::path& file, bool on) {
  if (on)
    live().add(file.filename().string());
  else
    live().remove(file.filename().string());
}

// 1 to 20 decimal digits at the front of `text`; gives how many.
std::size_t number_at(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && i < 20 && text[i] >= '0' && text[i] <= '9') ++i;
  if (i < text.size() && text[i] >= '0' && text[i] <= '9') return 0;  // more than 20
  return i;
}

// "<prefix><tag>-<n>" at the front of `name`; gives the tag and what follows.
struct Tagged {
  platform::ProcessTag tag;
  std::string number;
  std::string_view rest;
};
std::optional<Tagged> tagged(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::size_t used = 0;
  const auto tag = platform::parse_tag(name, &used);
  if (!tag || used >= name.size() || name[used] != '-') return std::nullopt;
  name.remove_prefix(used + 1);
  const std::size_t digits = number_at(name);
  if (digits == 0) return std::nullopt;
  Tagged t{*tag, std::string(name.substr(0, digits)), name.substr(digits)};
  return t;
}

std::string journal_name(const std::string& number) {
  return std::string(kJournalPrefix) + platform::tag_text(platform::own_tag()) + "-" + number +
         std::string(kJournalSuffix);
}

std::string hidden_name(std::string_view prefix, const std::string& tag_and_number,
                        const std::string& name) {
  std::string head = std::string(prefix) + tag_and_number + "-";
  const std::size_t room = kMaxNameBytes > head.size() ? kMaxNameBytes - head.size() : 0;
  return head + std::string(text::utf8_prefix(name, room));
}

// The root among `roots` that `path` lies strictly below.
std::optional<fs::path> allowed_root(const fs::path& path, const std::vector<fs::path>& roots) {
  const std::vector<std::string> parts = path_parts(path.string());
  for (const fs::path& root : roots)
    if (parts_below(parts, root)) return root;
  return std::nullopt;
}

// Why a journal's intent is not acted on; none when it may be.
std::optional<std::string> refuse_intent(const RestoreIntent& intent,
                                         const std::vector<fs::path>& roots) {
  const std::string& path = intent.path.native();
  if (path.empty() || path.front() != '/' || !plain_parts(path_parts(path)))
    return "its path is not a plain absolute path";
  const auto root = allowed_root(intent.path, roots);
  if (!root) return "its path lies outside the game folders";
  if (!real_folders_on_the_way(*root, intent.path)) return "a folder on its way is a link";
  // The hidden names lie beside the path, made together by one restore.
  const std::string name = intent.path.filename().string();
  if (name.empty()) return "its path names no file";
  std::optional<Tagged> made;
  for (const auto& [hidden, prefix] :
       {std::pair{&intent.aside, kAsidePrefix}, std::pair{&intent.part, kPartPrefix}}) {
    if (hidden->parent_path().native() != intent.path.parent_path().native())
      return "a hidden name does not lie beside the path";
    const std::string hidden_text = hidden->filename().string();
    auto t = tagged(hidden_text, prefix);
    if (!t || t->rest.empty() || t->rest.front() != '-' || !name.starts_with(t->rest.substr(1)))
      return "a hidden name is not one of ours";
    if (made && (made->tag != t->tag || made->number != t->number))
      return "the hidden names are not of one restore";
    made = Tagged{t->tag, t->number, {}};
  }
  return std::nullopt;
}

std::optional<RestoreIntent> parse_intent(const std::string& bytes) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t j = bytes.find('\0', i);
    if (j == std::string::npos) return std::nullopt;  // cut short
    parts.push_back(bytes.substr(i, j - i));
    i = j + 1;
  }
  // Journals written before the source was recorded hold three paths.
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  return RestoreIntent{parts[0], parts[1], parts[2], parts.size() == 4 ? parts[3] : std::string()};
}

bool exists_no_follow(const fs::path& p) {
  return platform::entry_kind_or_none(p, false) != platform::EntryKind::None;
}

// Whether the intent's source is a kept copy of ours for its path: one in a
// run folder below the backups folder with no link on the way (a run folder
// swapped for a link would lead the name out of it), or a Trash item whose
// info file names the path (trash_item_at takes no trash folder reached
// through a link).
bool own_source(const SafekeepContext& context, const RestoreIntent& intent) {
  const std::string& text = intent.source.native();
  const std::vector<std::string> parts = path_parts(text);
  if (text.empty() || text.front() != '/' || !plain_parts(parts)) return false;
  if (parts_below(parts, context.backup_root)) {
    const std::size_t run = path_parts(context.backup_root.string()).size();
    return run + 1 < parts.size() && is_backup_dir_name(parts[run]) &&
           real_folders_on_the_way(context.backup_root, intent.source);
  }
  const auto item = platform::trash_item_at(intent.source, intent.path);
  return item && item->original.native() == intent.path.native();
}

// Drops `extra`, a second name of the file at `path` that a move by link +
// unlink left when it stopped between the two: the bytes stay at `path`, and
// no kept copy is left as one file with the live one.
bool drop_second_name(const fs::path& extra, const fs::path& path) {
  if (!platform::one_file(extra, path)) return true;
  const Result<bool> removed = platform::remove_file(extra);
  if (!removed) {
    log::warn(kRestoreTarget, "Could not part {} from {}: {}", path_text(extra), path_text(path),
              error_text(removed.error()));
    return false;
  }
  platform::sync_folder(extra.parent_path());
  log::info(kRestoreTarget, "Finished moving {} to {}", path_text(extra), path_text(path));
  return true;
}

// Takes back or finishes one intent; true when nothing of it is left to do.
bool resolve(const SafekeepContext& context, const RestoreIntent& intent) {
  if (exists_no_follow(intent.part)) {
    // The restore's own partial copy: never the user's item.
    log::warn(kRestoreTarget, "Removing the unfinished restore copy {}", path_text(intent.part));
    platform::remove_own_tree(intent.part);
    if (exists_no_follow(intent.part)) return false;
  }
  // A move aside, or back from aside, that stopped between its link and its
  // unlink: the item is at its place, and only that.
  if (exists_no_follow(intent.aside) && platform::one_file(intent.aside, intent.path))
    return drop_second_name(intent.aside, intent.path);
  // The kept copy brought back the same way: it is at the path now.
  if (own_source(context, intent) && !drop_second_name(intent.source, intent.path)) return false;
  if (!exists_no_follow(intent.aside)) return true;
  if (!exists_no_follow(intent.path)) {
    // Nothing came back: what stood there returns.
    const int err = platform::rename_noreplace(intent.aside, intent.path);
    if (err != 0) {
      log::warn(kRestoreTarget, "Could not put {} back to {}: {}", path_text(intent.aside),
                path_text(intent.path), error_text(AppError::io_errno(err)));
      return false;
    }
    platform::sync_folder(intent.path.parent_path());
    log::info(kRestoreTarget, "Put {} back after an interrupted restore", path_text(intent.path));
    return true;
  }
  // The restored item stands at the path: what it displaced is kept, in a run of
  // its own: never in the caller's run, which may keep the same path next (and
  // would then drop that later version as its own), and a settling prunes nothing.
  const SafekeepContext own = separate_run(context);
  const bool dir = platform::entry_kind_or_none(intent.aside, false) == platform::EntryKind::Folder;
  Status kept =
      dir ? remove_dir_safekept_as(own, intent.aside, intent.path)
          : remove_file_safekept_as(own, intent.aside, intent.path, BackupAction::Replaced);
  drop_empty_run_folder(own);
  if (!kept) {
    log::warn(kRestoreTarget, "Could not keep the replaced {}; it stays at {}: {}",
              path_text(intent.path), path_text(intent.aside), error_text(kept.error()));
    return false;
  }
  log::info(kRestoreTarget, "Kept the item an interrupted restore replaced at {}",
            path_text(intent.path));
  return true;
}

// Reads and checks a journal; logs and gives none when it is not to be acted on.
std::optional<RestoreIntent> read_journal(const fs::path& file,
                                          const std::vector<fs::path>& roots) {
  auto bytes = platform::read_outside_file(file, kMaxJournalBytes, platform::Links::Refuse);
  if (!bytes) {
    log::warn(kRestoreTarget, "Leaving the restore journal {}: {}", path_text(file),
              error_text(bytes.error()));
    return std::nullopt;
  }
  auto intent = parse_intent(*bytes);
  if (!intent) {
    log::warn(kRestoreTarget, "Leaving the restore journal {}: it is cut short or malformed",
              path_text(file));
    return std::nullopt;
  }
  if (auto why = refuse_intent(*intent, roots)) {
    log::warn(kRestoreTarget, "Leaving the restore journal {}: {}", path_text(file), *why);
    return std::nullopt;
  }
  return intent;
}

// Settles one journal of a gone process: checked, claimed under a name of this
// process, checked again, resolved, removed.
void settle(const SafekeepContext& context, const fs::path& file,
            const std::vector<fs::path>& roots) {
  if (!read_journal(file, roots)) return;
  const fs::path claimed =
      file.parent_path() / journal_name(std::to_string(sequence().fetch_add(1)));
  set_live(claimed, true);
  if (platform::rename_noreplace(file, claimed) != 0) {
    set_live(claimed, false);  // another settles it
    return;
  }
  platform::sync_folder(file.parent_path());
  // The checks again on what was claimed: it may have been swapped meanwhile.
  const auto intent = read_journal(claimed, roots);
  if (intent && resolve(context, *intent)) {
    Result<bool> removed = platform::remove_file(claimed);
    (void)removed;
    platform::sync_folder(claimed.parent_path());
  }
  set_live(claimed, false);  // else tried again by a later settling
}

}  // namespace

bool real_folders_on_the_way(const fs::path& root, const fs::path& path) {
  const std::vector<std::string> parts = path_parts(path.string());
  fs::path p = root;
  for (std::size_t i = path_parts(root.string()).size(); i + 1 < parts.size(); ++i) {
    p /= parts[i];
    const platform::EntryKind kind = platform::entry_kind_or_none(p, false);
    if (kind == platform::EntryKind::None) return true;  // made by the restore, as a folder
    if (kind != platform::EntryKind::Folder) return false;
  }
  return true;
}

SafekeepContext separate_run(const SafekeepContext& context) {
  SafekeepContext own =
      make_safekeep_context(context.mode, context.backup_root, context.areas, context.read_livery);
  own.pruned->store(true);
  return own;
}

void drop_empty_run_folder(const SafekeepContext& context) {
  if (context.run_folder_made()) platform::remove_empty_folder(context.run_folder());
}

namespace {

bool lists_path(const SafekeepContext& context, const fs::path& path) {
  if (!context.run_folder_made()) return false;
  const auto m = read_manifest(context.run_folder());
  if (!m) return false;
  for (const Entry& e : m->entries)
    if (same_path(e.path, path)) return true;
  return false;
}

}  // namespace

Status keep_another_version(const SafekeepContext& context, const fs::path& actual,
                            const fs::path& recorded, BackupAction action) {
  std::optional<SafekeepContext> separate;
  if (lists_path(context, recorded)) separate.emplace(separate_run(context));
  const SafekeepContext& keeper = separate ? *separate : context;
  const bool dir = platform::entry_kind_or_none(actual, false) == platform::EntryKind::Folder;
  Status kept = dir ? remove_dir_safekept_as(keeper, actual, recorded)
                    : remove_file_safekept_as(keeper, actual, recorded, action);
  if (separate) drop_empty_run_folder(*separate);
  return kept;
}

RestoreIntent restore_intent(const fs::path& path) {
  const std::string tag =
      platform::tag_text(platform::own_tag()) + "-" + std::to_string(sequence().fetch_add(1));
  const std::string name = path.filename().string();
  return {path, path.parent_path() / hidden_name(kAsidePrefix, tag, name),
          path.parent_path() / hidden_name(kPartPrefix, tag, name)};
}

Result<RestoreJournal> RestoreJournal::begin(const fs::path& backups, const RestoreIntent& intent) {
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return AppError::io_path(ec.value(), backups);
  const fs::path file = backups / journal_name(std::to_string(sequence().fetch_add(1)));
  std::string bytes;
  for (const fs::path* p : {&intent.path, &intent.aside, &intent.part, &intent.source}) {
    bytes += p->string();
    bytes.push_back('\0');
  }
  set_live(file, true);
  RestoreJournal journal(file);
  VK_CHECK(platform::write_file_atomic(file, bytes, 0600));
  return journal;
}

RestoreJournal::RestoreJournal(RestoreJournal&& other) noexcept : file_(std::move(other.file_)) {
  other.file_.clear();
}

RestoreJournal::~RestoreJournal() {
  if (!file_.empty()) set_live(file_, false);
}

void RestoreJournal::done() {
  if (file_.empty()) return;
  Result<bool> removed = platform::remove_file(file_);
  (void)removed;
  platform::sync_folder(file_.parent_path());
  set_live(file_, false);
  file_.clear();
}

void finish_interrupted_restores(const SafekeepContext& context,
                                 const std::vector<fs::path>& more_roots) {
  std::error_code ec;
  fs::directory_iterator it(context.backup_root, ec), end;
  std::vector<fs::path> journals;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    const auto t = tagged(name, kJournalPrefix);
    if (!t || !t->rest.starts_with(kJournalSuffix)) continue;
    const std::string_view after = t->rest.substr(kJournalSuffix.size());
    // A journal's part files go with the journal they are written for.
    if (!live().left_behind(t->tag, name.substr(0, name.size() - after.size()))) continue;
    if (after.empty()) {
      journals.push_back(entry);
    } else if ((after == kPartSuffix || after.starts_with(std::string(kPartSuffix) + "-")) &&
               platform::entry_kind_or_none(entry, false) == platform::EntryKind::File) {
      // A journal being written when its process ended: nothing was moved yet.
      Result<bool> removed = platform::remove_file(entry);
      if (removed && *removed)
        log::info(kRestoreTarget, "Removed the unfinished restore journal {}", path_text(entry));
    }
  }
  if (journals.empty()) return;
  std::vector<fs::path> roots;
  for (const BackupArea& area : context.areas) roots.push_back(area.root);
  roots.insert(roots.end(), more_roots.begin(), more_roots.end());
  for (const fs::path& file : journals) settle(context, file, roots);
}

}  // namespace vk
