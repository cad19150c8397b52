/*
 * Installs one car file of a livery, or removes one by name. Both work on a local copy of the
 * livery's item: they change the file's state there, store the item with upsert_sync_item and send
 * "garage:changed". The installed record is changed only after the file work succeeded; for AC EVO
 * it is found by livery id, for ACC by file name. An install stores the item twice, first with an
 * in-progress status and then with the result. A removal for a name that no item lists goes
 * straight to the game's folder and changes neither an item nor a record.
 */
#include "sync/car_files.h"

#include <exception>
#include <optional>
#include <system_error>

#include "ac_evo/folders.h"
#include "ac_evo/preview.h"
#include "livery_store/installed.h"
#include "logging/log.h"
#include "safekeep/remove.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "sync/context.h"
#include "sync/detail/file_sync.h"
#include "sync/state.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

void emit_garage_changed(AppHandle& app) {
  try {
    app.emit("garage:changed", JsonText());
  } catch (const std::exception&) {
    // a failure to emit changes nothing
  }
}

// Follows links, so a link whose target is gone counts as nothing there. The error code keeps a
// file system error from being thrown.
bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

AppError as_error(const Message& m) {
  return AppError::of(m);
}

}  // namespace

Result<LiveryState> install_car_file_state(const SyncServices& services, AppHandle& app,
                                           std::int64_t livery_id, const std::string& name,
                                           bool force) {
  SyncState& state = *services.sync_state;
  auto found = get_sync_item(state, livery_id);
  if (!found) return AppError::of_key("backend.error.unknownLivery");
  LiveryState item = std::move(*found);

  // The list's size stands for "not found", since no valid index reaches it: with 3 car files the
  // index stays 3 when no name matches.
  std::size_t index = item.car_files.size();
  for (std::size_t i = 0; i < item.car_files.size(); ++i)
    if (item.car_files[i].name == name) {
      index = i;
      break;
    }
  if (index == item.car_files.size())
    return AppError::of(Message("backend.error.unknownCarFile").text("file", name));
  FileState file = item.car_files[index];

  // Force alone is not enough: without a newer version the file is refused with the message it
  // already carries. Nothing has been stored yet, so the item stays as it was.
  if (file.status == FileStatus::Modified && !(force && file.update_available))
    return as_error(file.status_message);
  // Listed without a download address: there is nothing to install, and an
  // installed record for it would name a file that is not there.
  if (file.file.url.empty()) return as_error(Message("backend.status.noFile"));
  // The place was joined from a service name by the evaluation; a name that is
  // not one plain component never gets this far, but the place is checked too.
  if (!file.local_path.is_absolute() || !is_plain_name(path_text(file.local_path.filename())))
    return as_error(file.status_message);

  // A folder that already exists is no error here. A failure returns before the first upsert, so
  // the item is not left showing an install in progress.
  if (file.local_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.local_path.parent_path(), ec);
    if (ec) return AppError::io(ec.message());
  }

  // A status that names a finished outcome becomes one that asks for work, chosen by what is on
  // disk now. A Removed file whose place is empty becomes New; a Failed one with an older file
  // still there becomes UpdatePending. Other statuses go on unchanged.
  switch (file.status) {
    case FileStatus::Unchanged:
    case FileStatus::Failed:
    case FileStatus::Created:
    case FileStatus::Updated:
    case FileStatus::Removed:
    case FileStatus::Modified:
      file.status = something_at(file.local_path) ? FileStatus::UpdatePending : FileStatus::New;
      break;
    default:
      break;
  }

  // Only this copy gets the in-progress status. `file` keeps New or UpdatePending, as that is what
  // apply_file_action is given below.
  FileState shown = file;
  shown.status = file.status == FileStatus::New ? FileStatus::Creating : FileStatus::Updating;
  item.car_files[index] = shown;
  upsert_sync_item(state, app, item);

  const bool is_ac_evo = item.livery.game == Game::AcEvo;
  const SafekeepContext safekeep = load_sync_context(services).safekeep;
  const ApiClient client{services.http_client, services.api_config};
  apply_file_action(client, file, safekeep, is_ac_evo);

  // Stored before the check for Failed, so that a failed install also replaces the in-progress
  // status. The return after it keeps a failed file out of the installed records.
  item.car_files[index] = file;
  upsert_sync_item(state, app, item);
  emit_garage_changed(app);
  if (file.status == FileStatus::Failed) return as_error(file.status_message);

  // Loaded again after the download, so the record and preview go by the settings as they are now.
  const SyncContext ctx = load_sync_context(services);
  if (is_ac_evo) {
    VK_CHECK(set_installed_saved_car(ctx.ac_evo_installed_path, livery_id, synced_file(file)));
    // The first value is replaced on both paths below. A preview that fails, by error or by
    // exception, is only logged: the car file is already in place and recorded, so the command
    // still succeeds.
    Result<PreviewUpdate> preview = AppError::raw("");
    try {
      preview = update_saved_car_preview(ctx.ac_evo, file.local_path, item.folder);
    } catch (const std::exception& e) {
      preview = AppError::raw(e.what());
    }
    if (!preview)
      log::warn(kSyncTarget, "Could not write the preview of {}: {}", file.name,
                error_text(preview.error()));
  } else {
    VK_CHECK(set_acc_car_file(ctx.acc_car_files_path, file.name, synced_file(file)));
  }
  return item;
}

Status remove_car_file_state(const SyncServices& services, AppHandle& app, const std::string& name,
                             const std::string& game_word, bool force) {
  // One plain file name only: no separators, no "." or "..", no drive prefix.
  if (!is_plain_name(name)) return AppError::of_key("backend.error.invalidCarFile");
  const Game game = parse_game(game_word);
  SyncState& state = *services.sync_state;

  std::optional<LiveryState> item;
  std::size_t index = 0;
  {
    // The item is copied under the lock, and the lock is released before the file work, so a slow
    // removal does not hold up other users of the items.
    std::lock_guard lock(state.items_mu);
    for (const auto& [id, candidate] : state.items) {
      if (candidate.livery.game != game) continue;
      for (std::size_t i = 0; i < candidate.car_files.size(); ++i)
        if (candidate.car_files[i].name == name) {
          item = candidate;
          index = i;
          break;
        }
      // The break above leaves only the loop over the car files; this one ends the search at the
      // first livery that lists the name.
      if (item) break;
    }
  }

  if (item) {
    FileState file = item->car_files[index];
    // Even with force, a changed file is removed only while a regular file is at its place; a
    // folder or a missing file is refused.
    if (file.status == FileStatus::Modified) {
      if (!force) return as_error(file.status_message);
      std::error_code ec;
      if (!fs::is_regular_file(file.local_path, ec)) return as_error(file.status_message);
    }
    // A relative path would be resolved against the working folder of the process, so it is
    // refused.
    if (!file.local_path.is_absolute()) return as_error(file.status_message);

    const SyncContext ctx = load_sync_context(services);
    // Starts as the configured mode and is passed to the removal by address; the status text is
    // chosen by what it holds after the call.
    FileBackup went = ctx.safekeep.mode;
    const Status removed =
        remove_file_safekept_blocking(file.local_path, ctx.safekeep, BackupAction::Removed, &went);
    if (removed) {
      file.status = FileStatus::Removed;
      file.status_message = Message(removal_status(went));
      log::info(kSyncTarget, "{}: {}", path_text(file.local_path),
                message_text(file.status_message));
      if (item->livery.game == Game::AcEvo)
        VK_CHECK(set_installed_saved_car(ctx.ac_evo_installed_path, item->id, std::nullopt));
      else
        VK_CHECK(set_acc_car_file(ctx.acc_car_files_path, file.name, std::nullopt));
    } else {
      // A failed removal leaves the installed record alone. The item is still stored with the path
      // and the cause, before the error is returned.
      file.status = FileStatus::Failed;
      file.status_message = Message("backend.status.removeFailed")
                                .path("path", file.local_path)
                                .nested("error", to_message(removed.error()));
      log::error(kSyncTarget, "{}", message_text(file.status_message));
    }
    item->car_files[index] = file;
    upsert_sync_item(state, app, *item);
    emit_garage_changed(app);
    if (file.status == FileStatus::Failed) return as_error(file.status_message);
    return ok_status();
  }

  // A car file in the garage that no followed livery lists.
  const Settings settings = settings_snapshot(*services.settings);
  // The name was checked to be one plain component, so the joined path lies directly in the game's
  // folder.
  fs::path path;
  if (game == Game::Acc) {
    path = acc_folders(settings).cars / name;
  } else if (game == Game::AcEvo) {
    const AcEvoFolders folders = ac_evo_folders(settings);
    if (!folders.saved_cars_folder) return AppError::of_key("backend.error.noProfile");
    path = *folders.saved_cars_folder / name;
  } else {
    return AppError::of_key("backend.error.noCarFiles");
  }
  const SyncContext ctx = load_sync_context(services);
  const Status removed = remove_file_safekept_blocking(path, ctx.safekeep, BackupAction::Removed);
  // Sent whether or not the removal succeeded; the caller gets the removal's own status.
  emit_garage_changed(app);
  return removed;
}

}  // namespace vk
