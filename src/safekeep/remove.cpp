#include "safekeep/remove.h"

#include <cerrno>
#include <system_error>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/move.h"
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

// Whether this run's manifest already lists `recorded` kept at `backup`: the
// destination then holds an earlier version of the same path.
bool listed_at(const SafekeepContext& context, const fs::path& recorded,
               const std::string& backup) {
  if (!context.run_folder_made()) return false;
  auto m = read_manifest(context.run_folder());
  if (!m) return false;
  for (const auto& e : m->entries)
    if (same_path(e.path, recorded) && e.kept == KeptIn::Folder && e.backup && *e.backup == backup)
      return true;
  return false;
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

Status keep_file_in_folder(const SafekeepContext& context, const fs::path& actual,
                           const fs::path& recorded, BackupAction action) {
  const std::vector<std::string> rel = VK_TRY(prepare_destination(context, actual, recorded));
  for (int n = 1; n < 10000; ++n) {
    const std::vector<std::string> cand = nth_name(rel, n, false);
    const fs::path dest = join_parts(context.run_folder(), cand);
    if (exists_no_follow(dest)) {
      // An earlier version of the same path kept in this run stays; this one goes.
      if (n == 1 && listed_at(context, recorded, join_text(cand))) return delete_file(actual);
      continue;
    }
    Entry entry = build_kept_record(context, recorded, false, action, KeptIn::Folder, dest);
    int err = platform::rename_noreplace(actual, dest);
    if (err == EEXIST) continue;
    if (err != 0) {
      // Another file system: the copy is on the disk, and recorded, before the
      // original goes; a kill in between leaves the original and a kept copy
      // that the listing shows.
      if (platform::entry_kind_or_none(actual, false) == platform::EntryKind::Other) {
        // A FIFO, socket or device is made anew, never opened.
        if (int made = platform::recreate_special(actual, dest); made != 0)
          return AppError::io_path(made, actual);
      } else {
        VK_CHECK(platform::copy_file_exclusive(actual, dest));
      }
      if (Status flushed = platform::flush_to_disk(dest); !flushed) {
        Status dropped = delete_file(dest);  // our own copy; the original stays
        (void)dropped;
        return flushed;
      }
      record_kept_entry(context, entry);
      return delete_file(actual);
    }
    record_kept_entry(context, entry);
    return {};
  }
  return AppError::io("no free name in the backup folder for " + recorded.string());
}

Status keep_dir_in_folder(const SafekeepContext& context, const fs::path& actual,
                          const fs::path& recorded) {
  const std::vector<std::string> rel = VK_TRY(prepare_destination(context, actual, recorded));
  for (int n = 1; n < 10000; ++n) {
    const std::vector<std::string> cand = nth_name(rel, n, true);
    const fs::path dest = join_parts(context.run_folder(), cand);
    Entry entry =
        build_kept_record(context, recorded, true, BackupAction::Removed, KeptIn::Folder, dest);
    if (exists_no_follow(dest)) {
      // The same folder kept earlier in this run: merge, keeping what is there.
      if (n == 1 && listed_at(context, recorded, join_text(cand))) {
        std::vector<fs::path> left;
        VK_CHECK(copy_dir_recursive(actual, dest, &left));
        VK_CHECK(platform::flush_to_disk(dest));
        record_kept_entry(context, entry);
        return delete_dir_except(actual, left);
      }
      continue;
    }
    int err = platform::rename_noreplace(actual, dest);
    if (err == EEXIST) continue;
    if (err != 0) {
      // Another file system: copied, flushed and recorded before the original
      // goes, so a kill during the deletion leaves a kept folder that the
      // listing shows and a restore brings back.
      std::vector<fs::path> left;
      VK_CHECK(copy_dir_recursive(actual, dest, &left));
      VK_CHECK(platform::flush_to_disk(dest));
      record_kept_entry(context, entry);
      return delete_dir_except(actual, left);
    }
    record_kept_entry(context, entry);
    return {};
  }
  return AppError::io("no free name in the backup folder for " + recorded.string());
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
      Entry entry =
          build_kept_record(context, recorded, false, action, KeptIn::Trash, std::nullopt);
      VK_CHECK(stat_no_follow(actual));
      auto moved = platform::move_to_trash_as(actual, recorded);
      if (moved) {
        record_kept_entry(context, entry);
        return {};
      }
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
      Entry entry = build_kept_record(context, recorded, true, BackupAction::Removed, KeptIn::Trash,
                                      std::nullopt);
      VK_CHECK(stat_no_follow(actual));
      auto moved = platform::move_to_trash_as(actual, recorded);
      if (!moved)
        return AppError::of(Message("backend.error.trash")
                                .path("path", recorded)
                                .text("error", moved.error().detail));
      record_kept_entry(context, entry);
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
