// One entry function per front-end command. The dispatcher reads and checks
// the arguments, then calls these (immediate ones on the main loop, task ones
// on a worker thread). Each gives the reply as JSON (a tree, or text our own
// writer made) or an AppError, which the dispatcher turns into the error
// payload with to_message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "i18n/error.h"
#include "platform/app_handle.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace vk::commands {

using Json = nlohmann::ordered_json;

struct Ctx {
  AppState& state;
  AppHandle& app;
  // A last step that may wait on another program (the system's opener). A command that
  // sets it leaves it to the dispatcher, which runs it on a worker thread, so the thread
  // that serves commands never waits on it; the reply follows its outcome: the command's
  // value when it succeeds, else its error.
  std::function<Status()> finish = {};
};

// The error of a command that this build does not carry yet.
AppError not_available(const char* command);

// Application core (core.cpp)
Result<Json> app_info(Ctx& ctx);
Result<Json> app_ready(Ctx& ctx);
Result<Json> restart_app(Ctx& ctx);
Result<Json> open_folder(Ctx& ctx, FolderKind kind);
Result<Json> get_settings(Ctx& ctx);
Result<Json> save_settings(Ctx& ctx, const Settings& settings);
Result<Json> mark_news_seen(Ctx& ctx, const std::string& published_at);
Result<Json> default_folders(Ctx& ctx);
Result<Json> open_livery_folder(Ctx& ctx, std::int64_t livery_id);

// Service client (api.cpp)
Result<Json> get_current_user(Ctx& ctx);
Result<Json> get_news(Ctx& ctx);

// Sync engine (sync.cpp)
Result<Json> start_sync(Ctx& ctx, bool download);
Result<Json> cancel_sync(Ctx& ctx);
Result<JsonText> get_sync_state(Ctx& ctx);
Result<JsonText> install_car_file(Ctx& ctx, std::int64_t livery_id, const std::string& name,
                                  bool force);
Result<Json> remove_car_file(Ctx& ctx, const std::string& name, const std::string& game,
                             bool force);
Result<JsonText> set_livery_lock(Ctx& ctx, std::int64_t livery_id, bool locked);

// Safekeeping and backups (backups.cpp)
Result<JsonText> get_backups(Ctx& ctx);
Result<Json> restore_backup(Ctx& ctx, const std::string& run,
                            const std::vector<std::uint64_t>& entries, bool lock);

// AC EVO (ac_evo.cpp)
Result<Json> check_ac_evo(Ctx& ctx);
Result<Json> get_saved_cars(Ctx& ctx);
Result<Json> saved_car_preview(Ctx& ctx, const std::string& name);
Result<Json> livery_thumbnail(Ctx& ctx, const std::string& folder);
Result<JsonText> link_ac_evo_livery(Ctx& ctx, std::int64_t livery_id, const std::string& saved_car);
Result<JsonText> create_ac_evo_livery_copy(Ctx& ctx, std::int64_t livery_id,
                                           const std::string& guid, bool share_textures);
Result<JsonText> remove_ac_evo_livery_copy(Ctx& ctx, std::int64_t livery_id,
                                           const std::string& folder);
Result<Json> ac_evo_log_sessions(Ctx& ctx);
Result<Json> export_ac_evo_diagnostics(Ctx& ctx, const std::string& path);

// ACC garage and DDS (acc.cpp)
Result<Json> check_acc(Ctx& ctx);
Result<Json> get_garage(Ctx& ctx);
Result<JsonText> generate_dds(Ctx& ctx, std::int64_t livery_id, bool force);
Result<Json> find_liveries_without_dds(Ctx& ctx, bool include_foreign);
Result<Json> remove_liveries_without_dds(Ctx& ctx, const std::vector<std::string>& folders,
                                         bool include_foreign);

// Self-update (update.cpp)
Result<Json> check_version(Ctx& ctx);
Result<Json> update_app(Ctx& ctx);
Result<Json> run_installer(Ctx& ctx);

}  // namespace vk::commands
