#include "safekeep/remove.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/held_names.h"
#include "platform/move.h"
#include "platform/own_names.h"
#include "platform/process.h"
#include "platform/trash.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

bool is_plain_part(const std::string& part) {
  return !part.empty() && part != "/" && part != "." && part != "..";
}

struct AreaMatch {
  const BackupArea* area = nullptr;
  std::vector<std::string> remainder;
};

// The first area whose root leads `path`, with what follows the root.
AreaMatch leading_area(const SafekeepContext& context, const std::string& path) {
  const std::vector<std::string> parts = path_parts(path);
  for (const BackupArea& area : context.areas) {
    const std::vector<std::string> root = path_parts(area.root.string());
    if (root.empty() || root.size() > parts.size()) continue;
    if (!std::equal(root.begin(), root.end(), parts.begin())) continue;
    return {&area, std::vector<std::string>(
                       parts.begin() + static_cast<std::ptrdiff_t>(root.size()), parts.end())};
  }
  return {};
}

// The destination below the run folder, as parts.
std::vector<std::string> relative_destination(const SafekeepContext& context,
                                              const std::string& path) {
  AreaMatch m = leading_area(context, path);
  bool fits = m.area != nullptr;
  if (fits)
    for (const auto& part : m.remainder) fits = fits && is_plain_part(part);
  std::vector<std::string> rel;
  if (fits) {
    rel = path_parts(m.area->name);
    rel.insert(rel.end(), m.remainder.begin(), m.remainder.end());
    return rel;
  }
  rel.push_back(kAreaOther);
  const std::vector<std::string> parts = path_parts(path);
  if (!parts.empty() && parts.back() != "/")
    rel.push_back(is_plain_part(parts.back()) ? parts.back() : "_");
  return rel;
}

fs::path join_parts(fs::path base, const std::vector<std::string>& parts) {
  for (const auto& p : parts) base /= p;
  return base;
}

std::string join_text(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

// The n-th name for a destination whose first choice is taken by another
// item: "decals (2).png", "Some Livery (2)".
std::vector<std::string> nth_name(std::vector<std::string> rel, int n, bool dir) {
  if (n <= 1 || rel.empty()) return rel;
  std::string& last = rel.back();
  const std::string suffix = " (" + std::to_string(n) + ")";
  std::size_t dot = dir ? std::string::npos : last.rfind('.');
  if (dot == std::string::npos || dot == 0)
    last += suffix;
  else
    last.insert(dot, suffix);
  return rel;
}

bool exists_no_follow(const fs::path& p) {
  return platform::entry_kind_or_none(p, false) != platform::EntryKind::None;
}

// Only an existing item can be kept. A link counts as the item itself, never
// what it points to: a dangling link is kept (and restorable) like a file.
Status stat_no_follow(const fs::path& p) {
  const platform::EntryKind kind = VK_TRY(platform::entry_kind(p, false));
  if (kind == platform::EntryKind::None) return AppError::io_path(ENOENT, p);
  return {};
}

// The kept copy of `recorded` that this run's manifest lists and that is
// there: an earlier version of the same path kept in this run. Gives its
// entry.
std::optional<Entry> listed_with_copy(const SafekeepContext& context, const fs::path& recorded) {
  if (!context.run_folder_made()) return std::nullopt;
  auto m = read_manifest(context.run_folder());
  if (!m) return std::nullopt;
  for (const auto& e : m->entries)
    if (same_path(e.path, recorded) && kept_copy_present(context.run_folder(), e)) return e;
  return std::nullopt;
}

Result<std::vector<std::string>> prepare_destination(const SafekeepContext& context,
                                                     const fs::path& actual,
                                                     const fs::path& recorded) {
  VK_CHECK(stat_no_follow(actual));
  std::vector<std::string> rel = relative_destination(context, recorded.string());
  auto run = make_run_folder(context);
  const fs::path run_folder = run ? *run : context.run_folder();
  const fs::path dest = join_parts(run_folder, rel);
  const fs::path parent = rel.size() > 1 ? dest.parent_path() : run_folder;
  if (!run)
    return AppError::of(Message("backend.error.backupFolder")
                            .path("folder", parent)
                            .text("error", run.error().detail));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec || !fs::is_directory(parent, ec))
    return AppError::of(
        Message("backend.error.backupFolder")
            .path("folder", parent)
            .text("error", (ec ? ec : std::make_error_code(std::errc::not_a_directory)).message()));
  prune_old_backups(context);
  return rel;
}

Status delete_file(const fs::path& p) {
  platform::before_step("unlink");
  if (!VK_TRY(platform::remove_file(p))) return AppError::io_path(ENOENT, p);
  return {};
}

Status delete_dir(const fs::path& p) {
  if (!exists_no_follow(p)) return AppError::io_path(ENOENT, p);
  platform::before_step("unlink");
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return AppError::io_path(ec.value(), p);
  return {};
}

bool leads(const fs::path& dir, const fs::path& p) {
  const std::vector<std::string> a = path_parts(dir.string());
  const std::vector<std::string> b = path_parts(p.string());
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Deletes a folder after its copy, except the entries the copy left in place
// (and the folders that hold them).
Status delete_dir_except(const fs::path& p, const std::vector<fs::path>& left) {
  if (left.empty()) return delete_dir(p);
  std::error_code ec;
  fs::directory_iterator it(p, ec), end;
  if (ec) return AppError::io_path(ec.value(), p);
  for (; it != end; it.increment(ec)) {
    if (ec) return AppError::io_path(ec.value(), p);
    const fs::path entry = it->path();
    bool keep = false, holds = false;
    for (const fs::path& l : left) {
      keep = keep || same_path(l, entry);
      holds = holds || leads(entry, l);
    }
    if (keep) continue;
    if (holds && it->symlink_status(ec).type() == fs::file_type::directory) {
      VK_CHECK(delete_dir_except(entry, left));
      continue;
    }
    fs::remove_all(entry, ec);
    if (ec) return AppError::io_path(ec.value(), entry);
  }
  if (ec) return AppError::io_path(ec.value(), p);
  return {};
}

// Serialises choosing a free name in a run folder, recording it and moving
// the item there, so two items of one context never take the same name.
std::mutex& place_mu() {
  static std::mutex mu;
  return mu;
}

// Parts of this process that a keep is still building.
platform::HeldNames& live_parts() {
  static platform::HeldNames names;
  return names;
}

constexpr std::string_view kPartPrefix = ".keeping-";

// A hidden name in the run folder for a copy being built:
// ".keeping-<tag>-<n>", never one in use.
class KeepPart {
 public:
  explicit KeepPart(const fs::path& run_folder) {
    static std::atomic<unsigned> counter{0};
    path_ = run_folder / (std::string(kPartPrefix) + platform::tag_text(platform::own_tag()) + "-" +
                          std::to_string(++counter));
    live_parts().add(path_.string());
  }
  ~KeepPart() {
    if (platform::entry_kind_or_none(path_, false) != platform::EntryKind::None)
      platform::remove_own_tree(path_);
    live_parts().remove(path_.string());
  }
  KeepPart(const KeepPart&) = delete;
  KeepPart& operator=(const KeepPart&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Placed {
  int err = 0;          // of the rename
  bool listed = false;  // a file whose path this run lists with its copy: not moved
  fs::path dest;
};

// Puts `from` into the run folder at the first free name for `rel`, recorded
// before it moves: a kill at any point leaves the item at its place (its entry
// then reads as not available) or kept and listed. A move that fails takes its
// entry back.
Placed place_kept(const SafekeepContext& context, const fs::path& from, const fs::path& recorded,
                  const std::vector<std::string>& rel, bool dir, BackupAction action) {
  std::lock_guard lock(place_mu());
  for (int n = 1; n < 10000; ++n) {
    const std::vector<std::string> cand = nth_name(rel, n, dir);
    const fs::path dest = join_parts(context.run_folder(), cand);
    if (exists_no_follow(dest)) continue;  // another item's name
    const Entry entry = build_kept_record(context, recorded, dir, action, KeptIn::Folder, dest);
    const Recorded outcome = record_entry(context, entry);
    // A file of a path listed with its copy: the earlier version stays, this
    // one goes. Listed without its copy (an earlier keep of the path whose
    // entry could not be taken back), or a folder: moved all the same.
    if (outcome == Recorded::Listed && !dir && listed_with_copy(context, recorded))
      return {0, true, dest};
    // Only this process puts anything into its run folder.
    const int err = platform::rename_to_reserved(from, dest);
    if (err == 0) return {0, false, dest};
    if (outcome == Recorded::Added) forget_kept_entry(context, entry);
    if (err != EEXIST) return {err, false, dest};
  }
  return {EEXIST, false, {}};
}

Status no_free_name(const fs::path& recorded) {
  return AppError::io("no free name in the backup folder for " + recorded.string());
}

Status keep_file_in_folder(const SafekeepContext& context, const fs::path& actual,
                           const fs::path& recorded, BackupAction action) {
  const std::vector<std::string> rel = VK_TRY(prepare_destination(context, actual, recorded));
  // An earlier version of the same path kept in this run stays; this one goes.
  // (Such a version mostly lies at the first choice of name; one elsewhere is
  // found by the recording.)
  if (exists_no_follow(join_parts(context.run_folder(), rel)) &&
      listed_with_copy(context, recorded))
    return delete_file(actual);
  if (platform::same_file_system(actual, context.run_folder())) {
    const Placed placed = place_kept(context, actual, recorded, rel, false, action);
    if (placed.listed) return delete_file(actual);
    if (placed.err == 0) return {};
    if (placed.dest.empty()) return no_free_name(recorded);
    // A rename the file system refuses: copied as across file systems.
  }
  // Another file system: the copy is built under a hidden part name, on the
  // disk, and recorded and renamed into place before the original goes; a
  // kill before that leaves only a part that the next run removes.
  KeepPart part(context.run_folder());
  if (platform::entry_kind_or_none(actual, false) == platform::EntryKind::Other) {
    // A FIFO, socket or device is made anew, never opened.
    if (int made = platform::recreate_special(actual, part.path()); made != 0)
      return AppError::io_path(made, actual);
  } else {
    VK_CHECK(platform::copy_file_exclusive(actual, part.path()));
  }
  VK_CHECK(platform::flush_to_disk(part.path()));
  const Placed placed = place_kept(context, part.path(), recorded, rel, false, action);
  if (placed.listed) return delete_file(actual);  // the part goes with `part`
  if (placed.err != 0)
    return placed.dest.empty() ? no_free_name(recorded)
                               : AppError::io_path(placed.err, placed.dest);
  platform::sync_folder(placed.dest.parent_path());
  return delete_file(actual);
}

Status keep_dir_in_folder(const SafekeepContext& context, const fs::path& actual,
                          const fs::path& recorded) {
  const std::vector<std::string> rel = VK_TRY(prepare_destination(context, actual, recorded));
  // The same folder kept earlier in this run: merged, keeping what is there.
  if (auto earlier = exists_no_follow(join_parts(context.run_folder(), rel))
                         ? listed_with_copy(context, recorded)
                         : std::nullopt;
      earlier && earlier->kept == KeptIn::Folder && earlier->backup) {
    const fs::path dest = context.run_folder() / *earlier->backup;
    std::vector<fs::path> left;
    VK_CHECK(copy_dir_recursive(actual, dest, &left));
    VK_CHECK(platform::flush_to_disk(dest));
    return delete_dir_except(actual, left);
  }
  if (platform::same_file_system(actual, context.run_folder())) {
    const Placed placed = place_kept(context, actual, recorded, rel, true, BackupAction::Removed);
    if (placed.err == 0) return {};
    if (placed.dest.empty()) return no_free_name(recorded);
    // A rename the file system refuses: copied as across file systems.
  }
  // Another file system: copied under a hidden part name, flushed, recorded
  // and renamed into place before the original goes, so a kill during the
  // deletion leaves a kept folder that the listing shows and a restore brings
  // back, and a kill before leaves only a part that the next run removes.
  KeepPart part(context.run_folder());
  std::vector<fs::path> left;
  VK_CHECK(copy_dir_recursive(actual, part.path(), &left));
  VK_CHECK(platform::flush_to_disk(part.path()));
  const Placed placed =
      place_kept(context, part.path(), recorded, rel, true, BackupAction::Removed);
  if (placed.err != 0)
    return placed.dest.empty() ? no_free_name(recorded)
                               : AppError::io_path(placed.err, placed.dest);
  platform::sync_folder(placed.dest.parent_path());
  return delete_dir_except(actual, left);
}

// Moves an item into the Trash, its entry recorded first with the Trash name
// it gets: the entry is on the disk before the info file reserves the name,
// and the info file before the item moves. A kill leaves the item at its place
// (the entry reads as not available, an info file of ours without its item is
// removed by the next run) or in the Trash and listed. Gives the Trash's
// failure text when it refuses the item; the entry is then taken back.
Result<bool> keep_in_trash(const SafekeepContext& context, const fs::path& actual,
                           const fs::path& recorded, bool dir, BackupAction action) {
  Entry entry = build_kept_record(context, recorded, dir, action, KeptIn::Trash, std::nullopt);
  VK_CHECK(stat_no_follow(actual));
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto slot = platform::plan_trash_slot(actual, recorded);
    if (!slot) return std::move(slot).error();
    entry.trash_item = slot->item.file().string();
    // When an earlier version of the path is listed in this run, this one
    // goes to the Trash unlisted: the Trash keeps it all the same.
    const Recorded outcome = record_entry(context, entry);
    int err = platform::reserve_trash_slot(*slot);
    if (err == 0) {
      err = platform::fill_trash_slot(actual, *slot);
      if (err == 0) return true;
      platform::release_trash_slot(*slot);
    }
    if (outcome == Recorded::Added) forget_kept_entry(context, entry);
    if (err == EEXIST) continue;  // the name was taken meanwhile
    return AppError::io("cannot move " + actual.string() + " to the trash: " +
                        std::error_code(err, std::generic_category()).message());
  }
  return AppError::io("no free name in the trash for " + actual.string());
}

}  // namespace

Result<fs::path> backup_destination(const SafekeepContext& context, const fs::path& path) {
  const std::vector<std::string> rel = VK_TRY(prepare_destination(context, path, path));
  return join_parts(context.run_folder(), rel);
}

Entry build_kept_record(const SafekeepContext& context, const fs::path& path, bool dir,
                        BackupAction action, KeptIn kept, const std::optional<fs::path>& backup) {
  Entry e;
  e.path = path.string();
  e.dir = dir;
  e.action = action;
  e.kept = kept;
  AreaMatch m = leading_area(context, e.path);
  e.area = m.area ? m.area->name : kAreaOther;
  if (m.area && e.area.size() >= 8 && e.area.compare(e.area.size() - 8, 8, "liveries") == 0 &&
      !m.remainder.empty() && is_plain_part(m.remainder.front())) {
    LiveryRef ref;
    const fs::path folder = m.area->root / m.remainder.front();
    ref.folder = folder.string();
    if (context.read_livery) context.read_livery(folder, ref);
    ref.folder = folder.string();
    e.livery = ref;
  }
  if (backup) {
    const std::vector<std::string> run = path_parts(context.run_folder().string());
    const std::vector<std::string> parts = path_parts(backup->string());
    if (!run.empty() && run.size() < parts.size() &&
        std::equal(run.begin(), run.end(), parts.begin()))
      e.backup = join_text(std::vector<std::string>(
          parts.begin() + static_cast<std::ptrdiff_t>(run.size()), parts.end()));
  }
  e.time = std::max<std::int64_t>(0, platform::unix_now());
  return e;
}

Status remove_file_safekept_as(const SafekeepContext& context, const fs::path& actual,
                               const fs::path& recorded, BackupAction action, FileBackup* went) {
  FileBackup where = context.mode;
  if (went == nullptr) went = &where;
  *went = context.mode;
  switch (context.mode) {
    case FileBackup::None:
      return delete_file(actual);
    case FileBackup::Folder:
      return keep_file_in_folder(context, actual, recorded, action);
    case FileBackup::Trash: {
      VK_CHECK(stat_no_follow(actual));
      auto moved = keep_in_trash(context, actual, recorded, false, action);
      if (moved) return {};
      *went = FileBackup::Folder;
      // Keeping never destroys: what the Trash refuses goes into the run folder.
      log::warn(kTrashTarget,
                "Could not move {} to the recycle bin, keeping it in the backup folder: {}",
                path_text(actual), moved.error().detail);
      return keep_file_in_folder(context, actual, recorded, action);
    }
  }
  return {};
}

Status remove_dir_safekept_as(const SafekeepContext& context, const fs::path& actual,
                              const fs::path& recorded) {
  switch (context.mode) {
    case FileBackup::None:
      return delete_dir(actual);
    case FileBackup::Folder:
      return keep_dir_in_folder(context, actual, recorded);
    case FileBackup::Trash: {
      VK_CHECK(stat_no_follow(actual));
      auto moved = keep_in_trash(context, actual, recorded, true, BackupAction::Removed);
      if (!moved)
        return AppError::of(Message("backend.error.trash")
                                .path("path", recorded)
                                .text("error", moved.error().detail));
      return {};
    }
  }
  return {};
}

Status remove_file_safekept(const SafekeepContext& context, const fs::path& path,
                            BackupAction action) {
  return remove_file_safekept_as(context, path, path, action);
}

Status remove_dir_safekept(const SafekeepContext& context, const fs::path& path) {
  return remove_dir_safekept_as(context, path, path);
}

Status copy_dir_recursive(const fs::path& source, const fs::path& destination,
                          std::vector<fs::path>* left) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return AppError::io_path(ec.value(), destination);
  fs::directory_iterator it(source, ec), end;
  if (ec) return AppError::io_path(ec.value(), source);
  for (; it != end; it.increment(ec)) {
    if (ec) return AppError::io_path(ec.value(), source);
    const fs::path target = destination / it->path().filename();
    fs::file_status st = it->symlink_status(ec);
    if (ec) return AppError::io_path(ec.value(), it->path());
    if (fs::is_directory(st)) {
      VK_CHECK(copy_dir_recursive(it->path(), target, left));
    } else if (exists_no_follow(target)) {
      continue;
    } else if (fs::is_fifo(st) || fs::is_socket(st) || fs::is_character_file(st) ||
               fs::is_block_file(st)) {
      // Never opened (a FIFO would hold the copy): made anew, or left in place.
      if (int err = platform::recreate_special(it->path(), target); err != 0) {
        log::warn(kSafekeepTarget,
                  "Left {} in place: it is no regular file and could not be made at {}: {}",
                  path_text(it->path()), path_text(target), error_text(AppError::io_errno(err)));
        if (left) left->push_back(it->path());
      }
    } else {
      VK_CHECK(platform::copy_file_exclusive(it->path(), target));
    }
  }
  if (ec) return AppError::io_path(ec.value(), source);
  return {};
}

void settle_kept_leftovers(const SafekeepContext& context) {
  const platform::ProcessTag& me = platform::own_tag();
  const std::string manifest_stem = platform::part_stem(kManifestName).string();
  for (const fs::path& run : list_backup_dirs(context.backup_root)) {
    // Parts of copies whose keep ended before they were placed, and part
    // files of the manifest whose writer ended before its rename.
    std::vector<fs::path> parts;
    std::error_code ec;
    for (fs::directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (const auto own = platform::parse_own_name(name);
          own && own->stem == manifest_stem && platform::tag_gone(own->tag) &&
          platform::entry_kind_or_none(it->path(), false) == platform::EntryKind::File) {
        Result<bool> removed = platform::remove_file(it->path());
        if (removed && *removed)
          log::info(kSafekeepTarget, "Removed the leftover {} of an ended process",
                    path_text(it->path()));
        continue;
      }
      if (!name.starts_with(kPartPrefix)) continue;
      const std::string_view rest = std::string_view(name).substr(kPartPrefix.size());
      std::size_t used = 0;
      const auto tag = platform::parse_tag(rest, &used);
      if (!tag || used >= rest.size() || rest[used] != '-') continue;
      if (live_parts().left_behind(*tag, it->path().string())) parts.push_back(it->path());
    }
    for (const fs::path& part : parts) {
      log::info(kSafekeepTarget, "Removing {}, a copy that a stopped keep left unfinished",
                path_text(part));
      platform::before_step("unlink");
      platform::remove_own_tree(part);
    }

    // Trash info files of ours whose item never arrived or went back.
    // Read quietly: the listing already tells of a malformed manifest.
    const ManifestRead read = load_manifest(run);
    if (read.state != ManifestRead::State::Ok) continue;
    const Manifest* m = &read.manifest;
    if (!m->made_by) continue;
    std::size_t used = 0;
    const auto maker = platform::parse_tag(*m->made_by, &used);
    if (!maker || used != m->made_by->size() || (*maker != me && !platform::tag_gone(*maker)))
      continue;
    for (const Entry& e : m->entries) {
      if (e.kept != KeptIn::Trash || !e.trash_item) continue;
      if (platform::drop_orphan_trash_info(*e.trash_item, e.path, e.time))
        log::info(kSafekeepTarget, "Removed the Trash info of {}, whose item is not in the Trash",
                  sanitize_utf8(e.path));
    }
  }
}

Status remove_file_safekept_blocking(fs::path path, const SafekeepContext& context,
                                     BackupAction action, FileBackup* went) {
  try {
    const SafekeepContext copy = context;
    return remove_file_safekept_as(copy, path, path, action, went);
  } catch (const std::exception& ex) {
    return AppError::raw(ex.what());
  } catch (...) {
    return AppError::raw("the removal ended abnormally");
  }
}

}  // namespace vk
