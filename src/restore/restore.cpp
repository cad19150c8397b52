#include "restore/restore.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "livery_store/meta.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "safekeep/interrupted.h"
#include "safekeep/remove.h"

namespace vk {

namespace fs = std::filesystem;

RestoreRoots restore_roots(const std::vector<BackupArea>& areas,
                           const std::vector<fs::path>& game_folders) {
  RestoreRoots roots;
  roots.areas = areas;
  for (const auto& f : game_folders)
    if (!f.empty()) roots.other_roots.push_back(f);
  for (const auto& a : areas) roots.other_roots.push_back(a.root);
  return roots;
}

bool entry_path_allowed(const Entry& entry, const RestoreRoots& roots) {
  if (entry.path.empty() || entry.path.front() != '/' || entry.path.find('\0') != std::string::npos)
    return false;
  const std::vector<std::string> parts = path_parts(entry.path);
  if (!plain_parts(parts)) return false;
  if (entry.area == kAreaOther) {
    for (const auto& root : roots.other_roots)
      if (parts_below(parts, root)) return true;
    return false;
  }
  for (const auto& area : roots.areas)
    if (area.name == entry.area) return parts_below(parts, area.root);
  return false;
}

nlohmann::ordered_json restore_result_to_json(const RestoreResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json restored = nlohmann::ordered_json::array();
  for (const auto& e : result.restored) restored.push_back(entry_to_json(e));
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& m : result.failed) failed.push_back(message_to_json(m));
  j["restored"] = std::move(restored);
  j["failed"] = std::move(failed);
  return j;
}

bool matches_trash_item(const std::string& entry_path, std::int64_t entry_time,
                        const fs::path& item_path, std::int64_t item_deleted, std::int64_t slack) {
  if (item_path.string() != entry_path) return false;
  return item_deleted >= entry_time - 60 - slack;
}

std::optional<std::size_t> pick_trash_item(const std::string& entry_path, std::int64_t entry_time,
                                           const std::vector<platform::TrashItem>& items) {
  using platform::seconds_apart;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].original.string() != entry_path ||
        !platform::deleted_near(items[i].deleted, entry_time))
      continue;
    if (!best || seconds_apart(items[i].deleted, entry_time) <
                     seconds_apart(items[*best].deleted, entry_time))
      best = i;
  }
  if (best) return best;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (matches_trash_item(entry_path, entry_time, items[i].original, items[i].deleted) &&
        (!best || items[i].deleted < items[*best].deleted))
      best = i;
  return best;
}

std::optional<platform::TrashItem> named_trash_item(const Entry& e) {
  if (!e.trash_item) return std::nullopt;
  auto item = platform::trash_item_at(*e.trash_item, e.path);
  if (!item || item->original.string() != e.path || !platform::deleted_near(item->deleted, e.time))
    return std::nullopt;
  return item;
}

namespace {

bool exists_no_follow(const fs::path& p) {
  return platform::entry_kind_or_none(p, false) != platform::EntryKind::None;
}

bool is_dir_follow(const fs::path& p) {
  return platform::entry_kind_or_none(p, true) == platform::EntryKind::Folder;
}

Message io_message(const AppError& e) {
  return to_message(e);
}

Message trash_restore_message(const Entry& e, Message error) {
  return Message("backend.error.trashRestore")
      .text("path", e.path)
      .nested("error", std::move(error));
}

Result<std::optional<platform::TrashItem>> find_trash_item(const Entry& e) {
  if (e.trash_item) return named_trash_item(e);
  // Entries written before the item's name was recorded: the nearest item of the path.
  auto items = platform::list_trash(fs::path(e.path));
  if (!items) return items.error();
  const auto pick = pick_trash_item(e.path, e.time, *items);
  if (!pick) return std::optional<platform::TrashItem>();
  return std::optional<platform::TrashItem>((*items)[*pick]);
}

struct Source {
  fs::path kept_copy;                       // folder entries
  std::optional<platform::TrashItem> item;  // trash entries
};

// Finds the entry's source without touching anything; a cause when there is none.
std::optional<Message> find_source(const Entry& e, const fs::path& run_folder, Source& src) {
  if (e.kept == KeptIn::Folder) {
    auto parts = e.backup ? backup_parts(*e.backup) : std::nullopt;
    if (!parts) return Message("backend.error.backupUnknown");
    fs::path p = run_folder;
    for (const auto& part : *parts) p /= part;
    // A kept link is restored as the link it was.
    if (platform::entry_kind_or_none(p, false) == platform::EntryKind::None)
      return Message("backend.error.backupGone");
    src.kept_copy = p;
    return std::nullopt;
  }
  auto found = find_trash_item(e);
  if (!found) return trash_restore_message(e, raw_message(found.error().detail));
  if (!*found) return trash_restore_message(e, Message("backend.error.notInTrash"));
  src.item = std::move(*found);
  return std::nullopt;
}

// A copy of the kept item under the part name beside its path, on the disk. A
// link comes back as the link it was, never as a copy of what it points to.
Status copy_to_part(const fs::path& kept, const fs::path& part) {
  switch (VK_TRY(platform::entry_kind(kept, false))) {
    case platform::EntryKind::Folder:
      return copy_dir_recursive(kept, part);
    case platform::EntryKind::Other: {
      const int err = platform::recreate_special(kept, part);
      return err == 0 ? Status() : Status(AppError::io_path(err, kept));
    }
    case platform::EntryKind::None:
      return AppError::io_path(ENOENT, kept);
    case platform::EntryKind::File:
    case platform::EntryKind::Link:
      break;
  }
  return platform::copy_file_exclusive(kept, part, platform::CopyLinks::AsLinks);
}

// Brings the item back to `path` (which is free). Across file systems the
// kept copy is built under `part` and renamed into place once it is whole and
// on the disk, so the real name never shows a partial file.
std::optional<Message> bring_back(const Entry& e, const Source& src, const fs::path& path,
                                  const fs::path& part) {
  if (e.kept == KeptIn::Trash) {
    Status st = platform::restore_from_trash(*src.item, part);
    if (!st) return trash_restore_message(e, raw_message(st.error().detail));
    return std::nullopt;
  }
  int err = platform::rename_noreplace(src.kept_copy, path);
  if (err == 0) return std::nullopt;
  if (err == EEXIST) return io_message(AppError::io_path(err, path));
  Status st = copy_to_part(src.kept_copy, part);
  if (st) st = platform::flush_to_disk(part);
  if (st) {
    err = platform::rename_noreplace(part, path);
    if (err != 0) st = AppError::io_path(err, path);
  }
  if (!st) {
    platform::remove_own_tree(part);  // our own partial copy
    return io_message(st.error());
  }
  platform::sync_folder(path.parent_path());
  return std::nullopt;
}

// The root an allowed entry comes back under (see entry_path_allowed).
std::optional<fs::path> entry_root(const Entry& e, const RestoreRoots& roots) {
  const std::vector<std::string> parts = path_parts(e.path);
  if (e.area == kAreaOther) {
    for (const auto& root : roots.other_roots)
      if (parts_below(parts, root)) return root;
    return std::nullopt;
  }
  for (const auto& area : roots.areas)
    if (area.name == e.area)
      return parts_below(parts, area.root) ? std::optional(area.root) : std::nullopt;
  return std::nullopt;
}

// Whether every folder between the entry's root and the entry is a real
// folder (or not there yet): a livery folder replaced by a link to somewhere
// else would have the restore write there.
bool no_link_below_root(const Entry& e, const RestoreRoots& roots) {
  const auto root = entry_root(e, roots);
  return root && real_folders_on_the_way(*root, fs::path(e.path));
}

Message failed_message(const std::string& path, Message cause) {
  return Message("backend.error.restoreFailed")
      .text("path", path)
      .nested("error", std::move(cause));
}

}  // namespace

Result<RestoreResult> restore_backup_run(const fs::path& backups, const std::string& run,
                                         const std::vector<std::uint64_t>& entries,
                                         const SafekeepContext& context, const RestoreRoots& roots,
                                         std::int64_t now) {
  if (!is_backup_dir_name(run)) return AppError::of_key("backend.error.unknownBackup");
  const fs::path run_folder = backups / run;
  // Pinned before anything here can prune: the restore's own safekeeping never
  // removes the run it works on.
  RunPin pin(run_folder);
  // What an earlier, killed restore or keep left half-done is settled first.
  finish_interrupted_restores(context, roots.other_roots);
  settle_kept_leftovers(context);
  const std::optional<Manifest> manifest = read_manifest(run_folder);
  if (!manifest) return AppError::of_key("backend.error.noManifest");

  RestoreResult result;
  std::vector<std::uint64_t> restored_indices;
  for (std::uint64_t index : entries) {
    if (index >= manifest->entries.size()) continue;
    const Entry& e = manifest->entries[index];
    if (!entry_path_allowed(e, roots)) {
      log::warn(kRestoreTarget, "Refusing to restore {}: it lies outside the area {}",
                sanitize_utf8(e.path), sanitize_utf8(e.area));
      result.failed.push_back(failed_message(e.path, Message("backend.error.backupUnknown")));
      continue;
    }
    if (!no_link_below_root(e, roots)) {
      log::warn(kRestoreTarget, "Refusing to restore {}: a folder on its way is a link",
                sanitize_utf8(e.path));
      result.failed.push_back(failed_message(e.path, Message("backend.error.backupUnknown")));
      continue;
    }
    Source src;
    if (auto cause = find_source(e, run_folder, src)) {
      result.failed.push_back(failed_message(e.path, std::move(*cause)));
      continue;
    }
    // Without a trailing "/", so the hidden names land beside the item, not in it.
    std::string plain = e.path;
    while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    const fs::path path(plain);

    if (path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) {
        result.failed.push_back(
            failed_message(e.path, io_message(AppError::io_path(ec.value(), path.parent_path()))));
        continue;
      }
    }

    // The intent is on the disk before anything moves, so a restore killed
    // half-way is finished or taken back by the next one (or the next run).
    RestoreIntent intent = restore_intent(path);
    intent.source = src.item ? src.item->file() : src.kept_copy;
    auto journal = RestoreJournal::begin(backups, intent);
    if (!journal) {
      result.failed.push_back(failed_message(e.path, io_message(journal.error())));
      continue;
    }

    // Move what stands in the way aside, under a hidden name beside it. The
    // name is this restore's own, so no move by link + unlink is needed: a
    // stop half-way never leaves the item and its aside as one file.
    bool displaced = false;
    if (exists_no_follow(path)) {
      const int err = platform::rename_to_reserved(path, intent.aside);
      if (err != 0) {
        journal->done();
        result.failed.push_back(failed_message(e.path, io_message(AppError::io_path(err, path))));
        continue;
      }
      displaced = true;
    }

    // The displaced item is kept by the restore's own safekeep mode, under its
    // real path. A path this restore kept before (a manifest that names one
    // path twice): the version now displaced may have been moved out of its
    // run, so it goes to a run of its own.
    auto keep_displaced = [&]() -> Status {
      return keep_another_version(context, intent.aside, path, BackupAction::Replaced);
    };

    if (auto cause = bring_back(e, src, path, intent.part)) {
      bool back = true;
      if (displaced) {
        const int err = platform::rename_noreplace(intent.aside, path);
        back = err == 0;
        if (err == EEXIST) {
          // Something came to the path meanwhile (another copy of the program
          // restored a version there): what this restore displaced is kept.
          Status kept = keep_displaced();
          back = static_cast<bool>(kept);
          if (!back)
            log::warn(kRestoreTarget, "Could not keep the replaced {}; it stays at {}: {}",
                      path_text(path), path_text(intent.aside), error_text(kept.error()));
        } else if (!back) {
          log::warn(kRestoreTarget, "Could not put {} back to {}: {}", path_text(intent.aside),
                    path_text(path), error_text(AppError::io_errno(err)));
        }
      }
      if (back) journal->done();  // else the next restore or run tries again
      result.failed.push_back(failed_message(e.path, std::move(*cause)));
      continue;
    }
    restored_indices.push_back(index);
    result.restored.push_back(e);

    if (displaced) {
      Status kept = keep_displaced();
      if (!kept) {
        log::warn(kRestoreTarget, "Could not keep the replaced {}; it stays at {}: {}",
                  path_text(path), path_text(intent.aside), error_text(kept.error()));
        result.failed.push_back(failed_message(intent.aside.string(), to_message(kept.error())));
        continue;  // the journal stays: the next restore or run keeps it
      }
    }
    journal->done();
  }

  drop_empty_run_folder(context);  // a keep that failed after making it

  if (!restored_indices.empty()) {
    Status marked = update_manifest(run_folder, [&](Manifest& m, bool was_read) {
      if (!was_read) m = *manifest;
      for (std::uint64_t i : restored_indices)
        if (i < m.entries.size()) m.entries[i].restored = now;
      return true;
    });
    // Another copy of the program may have pruned the run meanwhile: what was
    // restored stays restored, and there is no run left to mark.
    if (!marked) {
      if (platform::entry_kind_or_none(run_folder, false) != platform::EntryKind::None)
        return std::move(marked).error();
      log::info(kRestoreTarget, "The run {} was removed while restoring from it",
                path_text(run_folder));
    }
  }
  return result;
}

namespace {

// The livery folder a restored entry belongs to: the folder right below the
// current root of its liveries area that leads the entry's path. Whatever a
// manifest's `livery.folder` says, nothing else is written.
std::optional<fs::path> entry_livery_folder(const Entry& e, const RestoreRoots& roots) {
  if (e.area != kAreaAccLiveries && e.area != kAreaAcEvoLiveries) return std::nullopt;
  if (!entry_path_allowed(e, roots)) return std::nullopt;
  for (const BackupArea& area : roots.areas) {
    if (area.name != e.area) continue;
    const std::vector<std::string> parts = path_parts(e.path);
    const std::size_t depth = path_parts(area.root.string()).size();
    if (depth >= parts.size()) return std::nullopt;
    return area.root / parts[depth];
  }
  return std::nullopt;
}

}  // namespace

void lock_restored_liveries(const std::vector<Entry>& restored, const RestoreRoots& roots) {
  for (const Entry& e : restored) {
    if (!e.livery) continue;
    const fs::path folder(e.livery->folder);
    if (e.livery->folder.empty() || !is_dir_follow(folder)) continue;
    const auto own = entry_livery_folder(e, roots);
    if (!own || !same_path(*own, folder) ||
        platform::entry_kind_or_none(*own, false) != platform::EntryKind::Folder) {
      log::warn(kCommandsTarget, "Not locking {}: it is not the livery folder of {}",
                path_text(folder), sanitize_utf8(e.path));
      continue;
    }
    Status st = update_livery_meta(folder, [](LiveryMeta& meta) { meta.locked = true; });
    if (!st)
      log::warn(kCommandsTarget, "Could not lock {}: {}", path_text(folder),
                error_text(st.error()));
  }
}

bool restored_garage_files(const std::vector<Entry>& restored) {
  for (const Entry& e : restored)
    if (e.area == kAreaAccCars || e.area == kAreaAcEvoSavedCars) return true;
  return false;
}

}  // namespace vk
