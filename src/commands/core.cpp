// The application core's commands: program information, the page's ready
// signal, restart, the settings, the default folders and opening folders.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "ac_evo/folders.h"
#include "api/config.h"
#include "base/version.h"
#include "commands/commands.h"
#include "logging/log.h"
#include "platform/dirs.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "sync/run.h"
#include "sync/state.h"

namespace vk::commands {

namespace fs = std::filesystem;

namespace {

// The opener may stay in the foreground for seconds: the folder opens as the last step,
// off the thread that serves commands.
void open_in_shell_later(Ctx& ctx, fs::path folder) {
  // The closure holds its own copy of the path, since the command's locals are gone when it runs.
  // The app is captured by reference and must still exist then.
  ctx.finish = [&app = ctx.app, folder = std::move(folder)] {
    return open_path_in_shell(app, folder);
  };
}

}  // namespace

Result<Json> app_info(Ctx& ctx) {
  Json info = Json::object();
  info["version"] = std::string(app_version());
  info["commit"] = std::string(app_commit());
  info["build"] = build_kind(app_version());
  info["platform"] = "linux";
  info["settings_file"] = path_text(ctx.state.settings_path);
  // The log folder may be unknown; the key is then sent as null, so the reply has the same keys
  // either way.
  if (auto dir = ctx.app.log_dir())
    info["log_dir"] = path_text(*dir);
  else
    info["log_dir"] = nullptr;
  return info;
}

// Starts the sync that the settings or the program arguments ask for, once per process. The
// exchange sets the flag and tests the old value in one step, so a page that reports ready again,
// even at the same moment, gets null and starts nothing.
Result<Json> app_ready(Ctx& ctx) {
  if (ctx.state.ready.exchange(true)) return Json(nullptr);
  Settings settings = settings_snapshot(*ctx.state.settings);
  // The ready flag is already set here, so a key entered later does not make a repeated ready
  // signal start the run.
  if (settings.api_key.empty()) return Json(nullptr);
  bool download;
  bool close_after;
  // With sync_on_start the run downloads, and either the exit argument or close_after_sync asks
  // for closing. Without it the arguments alone decide: exit without sync gives download false and
  // close_after true.
  if (settings.sync_on_start) {
    download = true;
    close_after = ctx.state.args.exit || settings.close_after_sync;
  } else {
    download = ctx.state.args.sync;
    close_after = ctx.state.args.exit;
  }
  VK_CHECK(start_sync_run(sync_services(ctx.state), ctx.app, download, close_after));
  return Json(nullptr);
}

Result<Json> restart_app(Ctx& ctx) {
  ctx.app.restart();
  return Json(nullptr);
}

// Each branch only picks a path or returns an error; creating the folder and scheduling its
// opening happen once, at the end.
Result<Json> open_folder(Ctx& ctx, FolderKind kind) {
  Settings settings = settings_snapshot(*ctx.state.settings);
  AccFolders acc = acc_folders(settings);
  fs::path folder;
  if (kind == FolderKind::Liveries || kind == FolderKind::Cars) {
    // The documents folder must already exist: create_directories below would otherwise build the
    // whole tree where the game has no folder.
    if (!platform::is_dir(acc.documents))
      return AppError::of(Message("backend.error.accFolderNotFound").path("folder", acc.documents));
    folder = kind == FolderKind::Liveries ? acc.liveries : acc.cars;
  } else if (kind == FolderKind::AcEvoLiveries || kind == FolderKind::AcEvoCars) {
    AcEvoFolders evo = ac_evo_folders(settings_snapshot(*ctx.state.settings));
    // One of the two folders is enough to go on; the error comes when both are missing.
    if (!platform::is_dir(evo.folder) && !platform::is_dir(evo.livery_folder))
      return AppError::of(Message("backend.error.acEvoFolderNotFound").path("folder", evo.folder));
    if (kind == FolderKind::AcEvoLiveries) {
      folder = evo.livery_folder;
    } else {
      // The saved cars folder is optional in the lookup's result, so it must be tested before it
      // is dereferenced below.
      if (!evo.saved_cars_folder) return AppError::of_key("backend.error.noProfileStartGame");
      folder = *evo.saved_cars_folder;
    }
  } else if (kind == FolderKind::Logs) {
    auto dir = ctx.app.log_dir();
    if (!dir) return AppError::shell("the application log folder is not known");
    folder = *dir;
  } else if (kind == FolderKind::Settings) {
    folder = ctx.state.settings_path.parent_path();
  } else {
    folder = backup_folder(ctx.state.settings_path, settings);
  }
  // The parent of a bare file name is an empty path, which create_directories cannot create, so
  // that step is skipped.
  if (!folder.empty()) {
    std::error_code ec;
    // A folder that already exists is not an error, and the error_code overload reports a failure
    // without throwing.
    fs::create_directories(folder, ec);
    if (ec) return AppError::io(ec);
  }
  open_in_shell_later(ctx, folder);
  return Json(nullptr);
}

Result<Json> get_settings(Ctx& ctx) {
  Settings settings = reload_settings(*ctx.state.settings);
  // The API configuration is rebuilt from the reloaded settings, so both follow what was just
  // read.
  if (ctx.state.api_config) set_api_config(*ctx.state.api_config, build_api_config(settings));
  return settings_to_json(settings);
}

// Everything after the store uses the returned settings, not the argument, so the log level, the
// event and the reply agree with what was stored. A failed store returns first and changes none of
// them.
Result<Json> save_settings(Ctx& ctx, const Settings& settings) {
  Settings stored = VK_TRY(store_settings(*ctx.state.settings, settings));
  log::set_max_level(log_level_filter(stored.log_level));
  emit_settings_saved(ctx.app, stored);
  return settings_to_json(stored);
}

Result<Json> mark_news_seen(Ctx& ctx, const std::string& published_at) {
  // The old value is copied before the store, because the comparison below needs it to send the
  // event only on a real change.
  const std::string before = settings_snapshot(*ctx.state.settings).news_seen_at;
  Settings stored = VK_TRY(store_news_seen(*ctx.state.settings, published_at));
  if (stored.news_seen_at != before) emit_settings_saved(ctx.app, stored);
  return settings_to_json(stored);
}

Result<Json> default_folders(Ctx& ctx) {
  fs::path documents = default_acc_documents_folder();
  Json out = Json::object();
  out["documents"] = path_text(documents);
  out["liveries"] = path_text(documents / "Customs" / "Liveries");
  out["ac_evo"] = path_text(default_ac_evo_folder().first);
  fs::path parent = ctx.state.settings_path.parent_path();
  // A settings path without a directory part gives the relative folder "backups".
  out["backups"] = path_text(parent.empty() ? fs::path("backups") : parent / "backups");
  return out;
}

// Looks the folder up by livery id in the sync state, so the caller cannot name a path itself.
// Unlike open_folder, it does not create the folder.
Result<Json> open_livery_folder(Ctx& ctx, std::int64_t livery_id) {
  const auto item = get_sync_item(*ctx.state.sync_state, livery_id);
  if (!item) return AppError::of_key("backend.error.unknownLivery");
  open_in_shell_later(ctx, item->folder);
  return Json(nullptr);
}

}  // namespace vk::commands
