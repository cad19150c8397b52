/*
 * Judges one livery against the disk: evaluate_livery takes an item and returns it with file
 * states, status, message and lock fields filled in. A game that is not active ends early as
 * Skipped; ACC goes through evaluate_dds_files, the rest through evaluate_ac_evo. Then the old
 * marker is migrated and the folder is checked for foreign files. apply_lock comes last, because
 * it reads the foreign flag and may turn the status found so far into Skipped.
 */
#include "sync/detail/evaluate.h"

#include <map>
#include <system_error>
#include <vector>

#include "ac_evo/guid_map.h"
#include "ac_evo_link/external_livery.h"
#include "livery_store/meta.h"
#include "logging/log.h"
#include "settings/folders.h"
#include "sync/detail/file_state.h"
#include "sync/state.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAcEvoTarget = "velmora_korrivane_lib::sync::ac_evo";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Changes only the status and its message; the folder and file lists the item came with stay as
// they were.
LiveryState skip_inactive(const SyncContext& ctx, LiveryState item) {
  item.status = LiveryStatus::Skipped;
  switch (item.livery.game) {
    case Game::Acc:
      item.status_message = Message("backend.status.accDisabled");
      break;
    case Game::AcEvo:
      item.status_message = Message(ctx.settings.ac_evo_enabled ? "backend.status.acEvoNotFound"
                                                                : "backend.status.acEvoDisabled");
      break;
    case Game::Other:
      item.status_message = Message("backend.status.unsupportedGame");
      break;
  }
  return item;
}

// Null both when the context carries no install records and when it has none for this livery. The
// pointer leads into those records, so it is good only as long as they stay in place.
const Installed* installed_record(const SyncContext& ctx, std::int64_t id) {
  if (!ctx.ac_evo_installed) return nullptr;
  auto it = ctx.ac_evo_installed->find(id);
  return it == ctx.ac_evo_installed->end() ? nullptr : &it->second;
}

// Used when the saved cars folder of the profile is not known. The state gets no local path, since
// there is no folder to join the name to.
FileState failed_saved_car(const File& file) {
  FileState s;
  s.name = file.path;
  s.file = file;
  s.status = FileStatus::Failed;
  s.status_message = Message("backend.error.noProfileStartGame");
  return s;
}

// A new saved car whose GUID another saved car of the profile already has.
void check_same_guid(FileState& state, const fs::path& saved_cars) {
  const auto guid = saved_car_guid(state.file.path);
  if (!guid) return;
  std::error_code ec;
  fs::directory_iterator it(saved_cars, ec);
  // A folder that cannot be listed leaves the state at New.
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // The name ends up in a message, so one that sanitize_utf8 would alter is passed over. The
    // file's own name is no clash with itself.
    if (sanitize_utf8(name) != name || name == state.file.path) continue;
    const auto other = saved_car_guid(name);
    if (!other || *other != *guid) continue;
    state.status = FileStatus::Modified;
    state.status_message = Message("backend.status.sameGuid").text("car", name);
    return;
  }
}

// Rebuilds the file lists from the service's list and then adds removals from the install record.
// With dds_files cleared, livery_files alone decide the livery status, so a failed or modified
// saved car shows on its own entry but not on the livery.
void evaluate_ac_evo(const SyncContext& ctx, LiveryState& item, Md5Memo& memo) {
  const Installed* installed = installed_record(ctx, item.id);
  item.livery_files.clear();
  item.car_files.clear();
  item.dds_files.clear();
  const std::string& folder_name = item.livery.folder_name;
  // The name becomes part of a path below, so anything but a plain name ends here. The emptied
  // folder also makes migrate_legacy_marker and is_foreign return at once.
  if (!is_plain_name(folder_name)) {
    item.folder.clear();
    item.status = LiveryStatus::Failed;
    item.status_message = Message("backend.status.invalidFolder").text("folder", folder_name);
    return;
  }
  item.folder = ctx.ac_evo.livery_folder / folder_name;

  for (const File& file : item.livery.files) {
    if (!is_plain_name(file.path)) {
      log::warn(kAcEvoTarget, "[{}] Skipping file with invalid path {}", folder_name, file.path);
      continue;
    }
    if (is_client_file_name(file.path)) continue;  // the run's log says so
    if (file.role == "texture" || file.role == "thumbnail" || file.role == "external_livery_json") {
      item.livery_files.push_back(
          evaluate_livery_file(file.path, file, item.folder / file.path, memo));
    } else if (file.role == "saved_car") {
      if (!ctx.ac_evo.saved_cars_folder) {
        item.car_files.push_back(failed_saved_car(file));
        continue;
      }
      const fs::path& saved_cars = *ctx.ac_evo.saved_cars_folder;
      FileState state = evaluate_livery_file(file.path, file, saved_cars / file.path, memo);
      // A new car is checked for a GUID clash, and one that differs from the service for a change
      // made in the game; other results stand as they are.
      if (state.status == FileStatus::New) {
        check_same_guid(state, saved_cars);
      } else if (state.status == FileStatus::UpdatePending) {
        std::optional<InstalledFile> recorded;
        if (installed && installed->saved_car) recorded = installed->saved_car;
        mark_changed_in_game(state, recorded, memo);
      }
      item.car_files.push_back(std::move(state));
    } else {
      log::debug(kAcEvoTarget, "[{}] Skipping {} with unknown role {}", folder_name, file.path,
                 file.role);
    }
  }

  // If the record names another folder, as after a rename on the service, its files are not looked
  // for in this one.
  if (installed && installed->folder == folder_name) {
    // The files recorded, and those a killed sync was landing: both are ours.
    std::map<std::string, std::vector<const std::string*>> recorded;
    for (const auto* digests : {&installed->files, &installed->landing})
      for (const auto& [name, md5] : *digests) recorded[name].push_back(&md5);
    for (const auto& [name, md5s] : recorded) {
      if (!is_plain_name(name)) continue;
      bool listed = false;
      for (const FileState& f : item.livery_files)
        if (f.name == name) listed = true;
      if (listed) continue;
      const fs::path local = item.folder / name;
      bool ours = false;
      // One matching sum is enough. With sum A under files and B under landing, a file holding A
      // or B becomes a pending removal, while one holding C was changed by someone else and is
      // left alone.
      for (const std::string* md5 : md5s) ours = ours || md5_matches(memo, local, *md5);
      if (!ours) continue;
      FileState s;
      s.name = name;
      s.file.id = name;
      s.status = FileStatus::RemovalPending;
      s.status_message = Message("backend.status.removalPending");
      s.local_path = local;
      item.livery_files.push_back(std::move(s));
    }
  }

  // Also reached when the list held only a saved car or files that were passed over.
  // summarize_livery_status would call an empty list Unchanged.
  if (item.livery_files.empty()) {
    item.status = LiveryStatus::Skipped;
    item.status_message = Message("backend.status.noFiles");
  } else {
    auto [status, message] = summarize_livery_status(item);
    item.status = status;
    item.status_message = std::move(message);
  }

  auto link = read_external_livery_link(item.folder);
  if (!link) {
    item.ac_evo_link.reset();
  } else {
    AcEvoLink l;
    l.car_guid = link->car_guid;
    l.linker_matches = link->linker_matches;
    if (installed) {
      // The copies are found through the install record, so without one the link is kept with an
      // empty list of copies.
      LiveryCopyIterator copies(installed->copies, ctx.ac_evo);
      while (auto copy = copies.next())
        l.copies.push_back(
            AcEvoCopy{copy->folder, copy->exists, copy->car_guid, copy->shared_textures});
    }
    item.ac_evo_link = std::move(l);
  }
}

// Step M: velmora.txt becomes velmora.toml, unless a lock file stands beside it.
void migrate_legacy_marker(const LiveryState& item) {
  if (item.folder.empty()) return;
  if (!is_file(item.folder / kLegacyMarkerName) || is_file(item.folder / kLockFileName)) return;
  // The service's data goes into the new marker only when the files on disk match it. With an
  // update pending, the marker would otherwise describe files that are not there yet.
  const bool unchanged = item.status == LiveryStatus::Unchanged;
  const Status written = update_livery_meta(item.folder, [&](LiveryMeta& meta) {
    if (unchanged) meta.livery = livery_info_from_api(item.livery);
  });
  if (written)
    log::info(kSyncTarget, "[{}] Replaced velmora.txt by {}", item.livery.folder_name,
              kMetaFileName);
  else
    log::warn(kSyncTarget, "[{}] Could not migrate velmora.txt: {}", item.livery.folder_name,
              error_text(written.error()));
}

// True for a real folder that is not marked as downloaded but holds livery files. symlink_status
// does not follow links, so a linked folder is not foreign, nor is one whose status cannot be
// read. For AC EVO an install record for this very folder rules it out too; otherwise one listed
// texture present on disk is enough, whatever its content.
bool is_foreign(const SyncContext& ctx, const LiveryState& item) {
  if (item.folder.empty()) return false;
  std::error_code ec;
  const auto st = fs::symlink_status(item.folder, ec);
  if (ec || st.type() != fs::file_type::directory) return false;
  if (is_downloaded_folder(item.folder)) return false;
  if (item.livery.game == Game::Acc)
    return is_file(item.folder / "decals.png") || is_file(item.folder / "sponsors.png");
  const Installed* installed = installed_record(ctx, item.id);
  if (installed && installed->folder == item.livery.folder_name) return false;
  for (const FileState& f : item.livery_files)
    if (f.file.role == "texture" && is_file(f.local_path)) return true;
  return false;
}

// The lock source is set whatever the status, but only New and UpdatePending become Skipped, so a
// Failed or Unchanged livery keeps its own message. The foreign flag counts only when the lock
// state is Unknown and protect_foreign is on; an explicit Unlocked therefore wins over it.
void apply_lock(const SyncContext& ctx, LiveryState& item) {
  switch (livery_lock_state(item.folder)) {
    case LockState::LockFile:
      item.lock_source = LockSource::LockFile;
      break;
    case LockState::Locked:
      item.lock_source = LockSource::Settings;
      break;
    case LockState::Unlocked:
      item.lock_source = LockSource::None;
      break;
    case LockState::Unknown:
      item.lock_source =
          ctx.settings.protect_foreign && item.foreign ? LockSource::Foreign : LockSource::None;
      break;
  }
  item.locked = item.lock_source != LockSource::None;
  if (!item.locked) return;
  if (item.status != LiveryStatus::New && item.status != LiveryStatus::UpdatePending) return;
  item.status = LiveryStatus::Skipped;
  switch (item.lock_source) {
    case LockSource::Foreign:
      item.status_message = Message("backend.status.foreign");
      break;
    case LockSource::Settings:
      item.status_message = Message("backend.status.locked");
      break;
    // This is the LockFile case: with None the item is not locked and the function has already
    // returned.
    default:
      item.status_message = Message("backend.status.lockedByFile").text("file", kLockFileName);
      break;
  }
}

}  // namespace

LiveryState evaluate_livery(const SyncContext& ctx, LiveryState item, Md5Memo& memo) {
  if (!ctx.has_game(item.livery.game)) return skip_inactive(ctx, std::move(item));
  if (item.livery.game == Game::Acc) {
    item = evaluate_dds_files(std::move(item), ctx.settings.dds_only, ctx.settings.generate_dds,
                              ctx.acc, memo, ctx.dds_variants,
                              ctx.acc_car_files ? *ctx.acc_car_files : AccCarFiles{});
  } else {
    evaluate_ac_evo(ctx, item, memo);
  }
  migrate_legacy_marker(item);
  item.foreign = is_foreign(ctx, item);
  apply_lock(ctx, item);
  return item;
}

LiveryState evaluate_item_blocking(const SyncServices& services, const SyncContext& ctx,
                                   LiveryState item) {
  SyncState& state = *services.sync_state;
  // The hook runs first and sees the item as it was passed in, before its files are evaluated.
  if (state.hooks.before_evaluate) state.hooks.before_evaluate(item);
  return evaluate_livery(ctx, std::move(item), state.md5_memo);
}

}  // namespace vk
