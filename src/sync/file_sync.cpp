#include "sync/detail/file_sync.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <system_error>

#include "ac_evo/guid_map.h"
#include "ac_evo/preview.h"
#include "ac_evo/saved_cars.h"
#include "ac_evo/texture_cache.h"
#include "ac_evo_link/external_livery.h"
#include "api/requests.h"
#include "base/text.h"
#include "livery_store/meta.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/own_names.h"
#include "safekeep/interrupted.h"
#include "safekeep/remove.h"
#include "sync/dds_phase.h"
#include "sync/detail/file_state.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// How often a download meets something new at its place before it gives up
// and leaves that in place.
constexpr int kPlaceTries = 4;

// Whether anything stands at the path; a dangling link counts, so it is kept
// like a file instead of being overwritten.
bool something_at(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

void remove_part_quietly(const fs::path& part) {
  std::error_code ec;
  const auto st = fs::symlink_status(part, ec);
  // Only a file or a link of ours; a folder in the way is left to the user.
  if (!ec && st.type() != fs::file_type::directory) fs::remove(part, ec);
}

bool is_changed(FileStatus s) {
  return s == FileStatus::Created || s == FileStatus::Updated || s == FileStatus::Removed;
}

bool any_changed(const LiveryState& item) {
  for (const FileState& f : item.livery_files)
    if (is_changed(f.status)) return true;
  return false;
}

Message task_failure(const char* what) {
  return raw_message(what);
}

class LiveryLog {
 public:
  LiveryLog(SyncState& state, AppHandle& app, std::string tag)
      : state_(state), app_(app), tag_(std::move(tag)) {}
  void operator()(LogLevel level, const Message& m) {
    append_sync_log(state_, app_, level, tagged_message(tag_, m));
  }

 private:
  SyncState& state_;
  AppHandle& app_;
  std::string tag_;
};

Message plan_message(const LiveryState& item) {
  std::int64_t actions = 0;
  for (const FileState& f : item.livery_files)
    if (f.status == FileStatus::New || f.status == FileStatus::UpdatePending ||
        f.status == FileStatus::RemovalPending)
      ++actions;
  std::int64_t pending_dds = 0;
  for (const DdsFile& d : item.dds_files)
    if (d.status == DdsStatus::Pending) ++pending_dds;
  Message files = Message("backend.sync.planFiles")
                      .number("count", actions)
                      .number("total", static_cast<std::int64_t>(item.livery_files.size()));
  Message dds = Message("backend.sync.planDds").number("count", pending_dds);
  if (pending_dds == 0) return files;
  if (actions == 0) return dds;
  return Message("backend.sync.planBoth").nested("files", files).nested("dds", dds);
}

void update_previews(const SyncContext& ctx, const LiveryState& item, LiveryLog& log) {
  if (!ctx.ac_evo.saved_cars_folder) return;
  const auto car_guid = read_external_livery_guid(item.folder);
  if (!car_guid || car_guid->size() != 36) return;
  std::int64_t count = 0;
  for (const std::string& name : list_saved_car_files(*ctx.ac_evo.saved_cars_folder)) {
    const auto guid = saved_car_guid(name);
    if (!guid || !text::ascii_iequals(*guid, *car_guid)) continue;
    Result<PreviewUpdate> updated = AppError::raw("");
    try {
      updated =
          update_saved_car_preview(ctx.ac_evo, *ctx.ac_evo.saved_cars_folder / name, item.folder);
    } catch (const std::exception& e) {
      updated = AppError::raw(e.what());
    }
    if (!updated) {
      log(LogLevel::Warn,
          Message("backend.sync.previewsFailed").nested("error", to_message(updated.error())));
      return;
    }
    if (*updated != PreviewUpdate::Untouched) ++count;
  }
  if (count > 0) log(LogLevel::Info, count_message(Message("backend.sync.previewsUpdated"), count));
}

// `files_changed`: the folder's files are not those the game last saw, so its
// texture cache and the garage previews are renewed.
void ac_evo_follow_up(SyncState& state, const SyncContext& ctx, const LiveryState& item,
                      bool existed, bool files_changed, LiveryLog& log) {
  if (files_changed) {
    Result<std::uint64_t> cleared = AppError::raw("");
    try {
      cleared = clear_texture_cache(item.folder);
    } catch (const std::exception& e) {
      cleared = AppError::raw(e.what());
    }
    if (!cleared)
      log(LogLevel::Warn,
          Message("backend.sync.textureCacheFailed").nested("error", to_message(cleared.error())));
    else if (*cleared > 0)
      log(LogLevel::Info, count_message(Message("backend.sync.textureCacheCleared"),
                                        static_cast<std::int64_t>(*cleared)));
    update_previews(ctx, item, log);
  }

  RecordedLivery recorded;
  recorded.id = item.id;
  recorded.livery = item.livery;
  recorded.folder = item.folder;
  for (const FileState& f : item.livery_files) recorded.files.push_back(synced_file(f));
  if (state.hooks.before_record) state.hooks.before_record(item);
  Result<bool> foreign = AppError::raw("");
  try {
    foreign = record_installed_livery(recorded, existed, ctx.ac_evo.livery_folder,
                                      ctx.ac_evo_installed_path, ctx.safekeep, state.md5_memo);
  } catch (const std::exception& e) {
    foreign = AppError::of(task_failure(e.what()));
  }
  if (!foreign)
    log(LogLevel::Warn,
        Message("backend.sync.recordFailed").nested("error", to_message(foreign.error())));
  else if (*foreign)
    log(LogLevel::Warn, Message("backend.sync.foreignFolder"));
}

void meta_follow_up(const LiveryState& item, LiveryLog& log) {
  Status written = ok_status();
  try {
    written = write_downloaded_meta(item.folder, item.livery);
  } catch (const std::exception& e) {
    written = AppError::of(task_failure(e.what()));
  }
  if (!written)
    log(LogLevel::Warn, Message("backend.sync.metaFailed")
                            .text("file", kMetaFileName)
                            .nested("error", to_message(written.error())));
}

// The link as the livery's files now stand: the evaluation read it before the
// files were in place. The recorded copies stay as evaluated.
void reread_ac_evo_link(LiveryState& item) {
  auto link = read_external_livery_link(item.folder);
  if (!link) {
    item.ac_evo_link.reset();
    return;
  }
  AcEvoLink l = item.ac_evo_link.value_or(AcEvoLink{});
  l.car_guid = std::move(link->car_guid);
  l.linker_matches = link->linker_matches;
  item.ac_evo_link = std::move(l);
}

// The digest of a file just written, under its size and time as they stand now.
void remember_md5(Md5Memo& memo, const fs::path& path, const std::string& md5) {
  const auto info = platform::entry_info(path, false);
  if (!info || info->kind != platform::EntryKind::File) return;
  memo.store(path, Md5Memo::Entry{info->size,
                                  info->modified_sec * 1'000'000'000 + info->modified_nsec, md5});
}

// Notes in the installed state the files this sync is about to download into
// the livery's folder (see note_landing_files).
void note_landing(SyncState& state, const SyncContext& ctx, const LiveryState& item, bool existed) {
  std::map<std::string, std::string> landing;
  for (const FileState& f : item.livery_files)
    if (f.status == FileStatus::New || f.status == FileStatus::UpdatePending)
      landing[f.name] = f.file.checksums.md5;
  if (landing.empty()) return;
  const bool ours = !existed || is_downloaded_folder(item.folder);
  Result<bool> noted = AppError::raw("");
  try {
    noted = note_landing_files(ctx.ac_evo_installed_path, item.id, item.folder, ours, landing,
                               state.md5_memo);
  } catch (const std::exception& e) {
    noted = AppError::raw(e.what());
  }
  if (!noted)
    log::warn(kSyncTarget, "[{}] Could not note the files about to land in {}: {}",
              item.livery.folder_name, path_text(item.folder), error_text(noted.error()));
}

// The livery's folder was made by someone else between the look and our
// making it: it is not ours, so what note_landing said of it is taken back.
void forget_note_on_taken_folder(const SyncContext& ctx, const LiveryState& item) {
  Status forgotten = AppError::raw("");
  try {
    forgotten = forget_landing_folder(ctx.ac_evo_installed_path, item.id, item.livery.folder_name);
  } catch (const std::exception& e) {
    forgotten = AppError::raw(e.what());
  }
  if (!forgotten)
    log::warn(kSyncTarget, "[{}] Could not take back the note on {}: {}", item.livery.folder_name,
              path_text(item.folder), error_text(forgotten.error()));
}

}  // namespace

void settle_installed_record(SyncState& state, AppHandle& app, const SyncContext& ctx,
                             const LiveryState& item) {
  if (item.livery.game != Game::AcEvo || item.folder.empty() || !ctx.ac_evo_installed) return;
  const auto it = ctx.ac_evo_installed->find(item.id);
  if (it == ctx.ac_evo_installed->end() || it->second.folder.empty()) return;
  const Installed& recorded = it->second;
  const std::string& name = item.livery.folder_name;
  // Another folder recorded: ours only when it carries the client's marker.
  if (recorded.folder != name && !is_downloaded_folder(item.folder)) return;
  std::map<std::string, std::string> on_disk;
  for (const FileState& f : item.livery_files)
    if (f.status == FileStatus::Unchanged)
      on_disk[f.name] = text::ascii_lower(f.file.checksums.md5);
  if (recorded.folder == name && recorded.landing.empty() && recorded.files == on_disk) return;
  bool changed = recorded.folder != name;
  for (const auto& [file, md5] : on_disk) {
    const auto r = recorded.files.find(file);
    if (r == recorded.files.end() || !text::ascii_iequals(r->second, md5)) changed = true;
  }
  log::info(kSyncTarget, "[{}] Recording the files as they stand in {}", name,
            path_text(item.folder));
  LiveryLog log(state, app, name);
  ac_evo_follow_up(state, ctx, item, true, changed, log);
}

void remove_stale_part_files(const LiveryState& item) {
  if (item.folder.empty()) return;
  std::vector<fs::path> dests{item.folder / kMetaFileName};
  for (const FileState& f : item.livery_files)
    if (!f.local_path.empty() && !f.local_path.filename().empty()) dests.push_back(f.local_path);
  // The bare "<file>.part" of an older client, and our per-process part names
  // of these files whose writer is gone.
  std::map<fs::path, std::set<std::string>> stems;  // by folder
  for (const fs::path& dest : dests) {
    const fs::path part = platform::part_path(dest);
    const fs::path stem = platform::part_stem(dest);
    stems[stem.parent_path()].insert(stem.filename().string());
    if (platform::entry_kind_or_none(part, false) != platform::EntryKind::File) continue;
    auto removed = platform::remove_file(part);
    if (!removed)
      log::warn(kSyncTarget, "Could not remove the leftover {}: {}", path_text(part),
                error_text(removed.error()));
  }
  // The DDS files made from the livery's sources are written the same way.
  for (const DdsFile& d : item.dds_files)
    if (!d.local_path.empty() && !d.local_path.filename().empty()) {
      const fs::path stem = platform::part_stem(d.local_path);
      stems[stem.parent_path()].insert(stem.filename().string());
    }
  for (const auto& [folder, names] : stems) {
    const auto gone = platform::remove_leftover_parts(
        folder, [&](std::string_view stem) { return names.count(std::string(stem)) > 0; });
    for (const fs::path& p : gone)
      log::info(kSyncTarget, "Removed the leftover {} of an ended process", path_text(p));
  }
}

SyncedFile synced_file(const FileState& file) {
  SyncedFile out;
  out.name = file.name;
  out.status = std::string(file_status_name(file.status));
  out.md5 = file.file.checksums.md5;
  if (!file.local_path.empty()) out.local_path = file.local_path;
  return out;
}

Status download_livery_file(const ApiClient& client, const FileState& file,
                            const SafekeepContext& safekeep,
                            const std::optional<std::string>& expected_md5, std::string* md5_out) {
  const fs::path& dest = file.local_path;
  // Without a place of its own the part file would land in the working folder.
  if (dest.empty() || dest.filename().empty())
    return AppError::io("the file has no place in the livery folder");
  // Left to the write-back for now: sync_downloaded_files syncs the livery's
  // files together once they are all in place.
  const fs::path part = VK_TRY(
      download_to_part(client, file.file.url, dest, expected_md5,
                       PartDownload{.durability = platform::Durability::Unsynced, .md5 = md5_out}));
  // The part never replaces anything: another copy of the program (a restore
  // putting a kept version back) or the user may fill the place between the
  // keep and the move. What arrived is kept too (beside the version this run
  // already kept of the path, in a run of its own), and the move tried again.
  for (int attempt = 1;; ++attempt) {
    if (something_at(dest)) {
      Status kept = attempt == 1
                        ? remove_file_safekept_blocking(dest, safekeep, BackupAction::Replaced)
                        : keep_another_version(safekeep, dest, dest, BackupAction::Replaced);
      // Gone meanwhile (taken by another copy's keep): the place is free.
      if (!kept && (something_at(dest) || attempt == kPlaceTries)) {
        remove_part_quietly(part);
        return kept;
      }
    }
    const int err = platform::rename_noreplace(part, dest);
    if (err == 0) return ok_status();
    if (err != EEXIST || attempt == kPlaceTries) {
      remove_part_quietly(part);
      return AppError::io_path(err, dest);
    }
    log::info(kSyncTarget,
              "Something arrived at {} while the download moved into place; keeping it",
              path_text(dest));
  }
}

bool apply_file_action(const ApiClient& client, FileState& file, const SafekeepContext& safekeep,
                       bool check_md5, Md5Memo* memo) {
  const FileStatus at_entry = file.status;
  const char* failed_key = at_entry == FileStatus::New             ? "backend.status.createFailed"
                           : at_entry == FileStatus::UpdatePending ? "backend.status.updateFailed"
                                                                   : "backend.status.removeFailed";
  Status outcome = ok_status();
  std::string md5;
  try {
    switch (at_entry) {
      case FileStatus::New:
      case FileStatus::UpdatePending: {
        std::optional<std::string> expected;
        if (check_md5) expected = file.file.checksums.md5;
        // The digest that is computed for the check anyway goes to the memo.
        outcome = download_livery_file(client, file, safekeep, expected,
                                       check_md5 && memo != nullptr ? &md5 : nullptr);
        break;
      }
      case FileStatus::RemovalPending:
        outcome = remove_file_safekept_blocking(file.local_path, safekeep, BackupAction::Removed);
        break;
      default:
        return false;
    }
  } catch (const std::exception& e) {
    outcome = AppError::of(task_failure(e.what()));
  }
  if (outcome) {
    if (memo != nullptr && !md5.empty()) remember_md5(*memo, file.local_path, md5);
    switch (at_entry) {
      case FileStatus::New:
        file.status = FileStatus::Created;
        file.status_message = Message("backend.status.fileDownloaded");
        break;
      case FileStatus::UpdatePending:
        file.status = FileStatus::Updated;
        file.status_message = Message("backend.status.fileDownloaded");
        break;
      default:
        file.status = FileStatus::Removed;
        file.status_message = Message("backend.status.fileRemoved");
        break;
    }
    return true;
  }
  file.status = FileStatus::Failed;
  file.status_message = Message(failed_key)
                            .path("path", file.local_path)
                            .nested("error", to_message(outcome.error()));
  log::error(kSyncTarget, "{}", message_text(file.status_message));
  return true;
}

LiveryState sync_livery_files(SyncState& state, AppHandle& app, const ApiClient& client,
                              const SyncContext& ctx, LiveryState item, DiskSyncer& disk) {
  // 1. A canceled run hands back every livery whose turn had not come.
  if (state.cancel.load()) return item;

  // 2, 3. Set up and plan.
  const bool is_ac_evo = item.livery.game == Game::AcEvo;
  const bool is_new = item.status == LiveryStatus::New;
  const std::vector<Variant> levels = is_ac_evo ? std::vector<Variant>{} : ctx.dds_variants;
  LiveryLog log(state, app, item.livery.folder_name);
  log(LogLevel::Info, Message(is_new ? "backend.sync.creating" : "backend.sync.updating")
                          .nested("plan", plan_message(item)));

  // 4. Show the work.
  item.status = LiveryStatus::Syncing;
  item.status_message = Message("backend.status.downloading");
  upsert_sync_item(state, app, item);

  // 5. The livery folder. The installed state names it and the files about to
  // land in it before anything changes, and a folder the sync makes carries
  // velmora.toml from the start: a sync killed at any point leaves what it
  // began to write known as the client's.
  std::error_code ec;
  bool existed = !item.folder.empty() && fs::exists(fs::status(item.folder, ec));
  if (is_ac_evo && !item.folder.empty()) note_landing(state, ctx, item, existed);
  std::string folder_error;
  if (item.folder.empty()) {
    folder_error = "the livery has no folder";
  } else {
    if (!existed) {
      auto made = create_downloaded_folder(item.folder, item.livery);
      if (!made) {
        folder_error = error_text(made.error());
      } else if (!*made) {
        existed = true;  // someone else's, made in the meantime
        if (is_ac_evo) forget_note_on_taken_folder(ctx, item);
      }
    }
    ec.clear();
    if (folder_error.empty() && !fs::is_directory(item.folder, ec))
      folder_error = ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message();
  }
  if (!folder_error.empty()) {
    log(LogLevel::Error, Message("backend.sync.folderFailed")
                             .path("folder", item.folder)
                             .text("error", folder_error));
    item.status = LiveryStatus::Failed;
    item.status_message = Message("backend.status.folderFailed").path("folder", item.folder);
    upsert_sync_item(state, app, item);
    return item;
  }

  // What an earlier, interrupted sync may have left.
  remove_stale_part_files(item);

  // 6. The file actions, one after another. The new files go to the disk
  // while the next ones download.
  if (!existed) disk.add_folder(item.folder.parent_path());
  bool folder_changed = false;
  const std::size_t count = item.livery_files.size();
  for (std::size_t i = 0; i < count; ++i) {
    FileState file = item.livery_files[i];
    if (file.status == FileStatus::New || file.status == FileStatus::UpdatePending)
      log(LogLevel::Info, Message("backend.sync.fileDownloading").text("file", file.name));
    else if (file.status == FileStatus::RemovalPending)
      log(LogLevel::Info, Message("backend.sync.fileRemoving").text("file", file.name));
    if (!apply_file_action(client, file, ctx.safekeep, is_ac_evo, &state.md5_memo)) continue;
    if (file.status == FileStatus::Created || file.status == FileStatus::Updated ||
        file.status == FileStatus::Removed)
      folder_changed = true;
    if (file.status == FileStatus::Created || file.status == FileStatus::Updated)
      disk.add_file(file.local_path, item.id);
    if (file.status == FileStatus::Removed)
      log(LogLevel::Info, Message("backend.sync.fileRemoved").text("file", file.name));
    else if (file.status == FileStatus::Failed)
      log(LogLevel::Error, file.status_message);
    else
      log(LogLevel::Info, Message("backend.sync.fileDownloaded").text("file", file.name));
    item.livery_files[i] = std::move(file);
    upsert_sync_item(state, app, item);
  }

  if (folder_changed) disk.sync_folder_soon(item.folder);

  // 7, 8. The game's follow-up, whether or not files failed.
  if (is_ac_evo) {
    ac_evo_follow_up(state, ctx, item, existed, any_changed(item), log);
    reread_ac_evo_link(item);
  } else {
    meta_follow_up(item, log);
  }

  // 9. End state.
  bool files_failed = false;
  std::int64_t changed = 0;
  for (const FileState& f : item.livery_files) {
    if (f.status == FileStatus::Failed) files_failed = true;
    if (is_changed(f.status)) ++changed;
  }
  bool done = false;
  if (files_failed) {
    item.status = LiveryStatus::Failed;
    item.status_message = Message("backend.status.filesFailed");
    done = true;
  } else if (!levels.empty()) {
    // After the downloads, so a changed PNG makes its targets pending.
    item.dds_files = dds_file_state(item, levels);
    item.status_message = Message("backend.status.generatingDds");
    generate_livery_dds(state, app, item);
    for (const DdsFile& d : item.dds_files)
      if (d.status == DdsStatus::Failed) {
        item.status = LiveryStatus::Failed;
        item.status_message = Message("backend.status.ddsFailed");
        done = true;
        break;
      }
  }
  if (!done) {
    std::int64_t generated = 0;
    for (const DdsFile& d : item.dds_files)
      if (d.status == DdsStatus::Generated) ++generated;
    item.status = is_new ? LiveryStatus::Created : LiveryStatus::Updated;
    Message summary = count_message(
        Message(is_new ? "backend.status.created" : "backend.status.updated"), changed);
    if (generated > 0)
      summary =
          Message("backend.status.withDds").nested("summary", summary).number("count", generated);
    item.status_message = std::move(summary);
  }

  // 10. Publish and report.
  upsert_sync_item(state, app, item);
  log(item.status == LiveryStatus::Failed ? LogLevel::Error : LogLevel::Info, item.status_message);
  return item;
}

}  // namespace vk
