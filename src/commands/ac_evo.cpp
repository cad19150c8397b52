/*
 * Serves the AC EVO commands: the folder check, saved cars, previews, livery links and copies, log
 * sessions and the diagnostics export. Each command takes what it needs from the shared app state,
 * usually a fresh settings snapshot turned into folders, and leaves the work to the ac_evo,
 * ac_evo_diag and sync modules. Image reading runs through the shared CPU pool, and changes to a
 * livery go through with_ac_evo_livery. Failures return early as errors through VK_TRY or
 * VK_CHECK.
 */
#include "commands/commands.h"

#include "ac_evo/folders.h"
#include "ac_evo/garage_preview.h"
#include "ac_evo/saved_car_list.h"
#include "ac_evo/thumbnail.h"
#include "ac_evo_diag/export.h"
#include "ac_evo_diag/log_sessions.h"
#include "settings/store.h"
#include "sync/ac_evo_copies.h"
#include "sync/catalogue.h"
#include "sync/context.h"
#include "sync/state.h"
#include "texture/cpu_pool.h"

namespace vk::commands {

namespace {

// What the saved-car list needs of the AC EVO sync items.
std::vector<AcEvoItemRef> ac_evo_item_refs(const std::vector<LiveryState>& items) {
  std::vector<AcEvoItemRef> refs;
  for (const LiveryState& item : items) {
    // The sync list holds items of other games too, and these must not be matched against AC EVO
    // cars.
    if (item.livery.game != Game::AcEvo) continue;
    AcEvoItemRef ref{item.id, item.livery.folder_name, {}};
    for (const FileState& f : item.car_files) ref.car_files.push_back(f.name);
    refs.push_back(std::move(ref));
  }
  return refs;
}

// Everything the saved-car list reads besides the folders. Asks the service for
// the cars (a failure leaves them empty).
struct SavedCarInputs {
  std::vector<Car> cars;
  std::vector<AcEvoItemRef> items;
  std::filesystem::path installed_path;
};

// Shared by the saved-car list and the diagnostics export, so both work from the same kinds of
// input. Callers that can do without the service request should decide so before calling this.
SavedCarInputs saved_car_inputs(Ctx& ctx) {
  SavedCarInputs in;
  in.cars = fetch_game_cars(*ctx.state.sync_state,
                            ApiClient{ctx.state.http_client, ctx.state.api_config}, Game::AcEvo);
  in.items = ac_evo_item_refs(list_sync_items(*ctx.state.sync_state));
  in.installed_path = load_sync_context(sync_services(ctx.state)).ac_evo_installed_path;
  return in;
}

}  // namespace

// Immediate: reads the folders directly on the calling thread.
Result<Json> check_ac_evo(Ctx& ctx) {
  return ac_evo_check_json(check_ac_evo_data(settings_snapshot(*ctx.state.settings)));
}

Result<Json> get_saved_cars(Ctx& ctx) {
  const AcEvoFolders folders = ac_evo_folders(settings_snapshot(*ctx.state.settings));
  // Without a profile nothing is read and the service is not asked.
  if (!folders.saved_cars_folder) return Json::array();
  const SavedCarInputs in = saved_car_inputs(ctx);
  // The folders were resolved before the service was asked, so a settings change during that
  // request does not affect this scan.
  const auto cars =
      scan_saved_cars(folders, in.items, in.cars, installed_saved_car_paths(in.installed_path));
  Json reply = Json::array();
  for (const SavedCar& car : cars) reply.push_back(saved_car_to_json(car));
  return reply;
}

Result<Json> saved_car_preview(Ctx& ctx, const std::string& name) {
  const AcEvoFolders folders = ac_evo_folders(settings_snapshot(*ctx.state.settings));
  // The lambda borrows `folders` and `name` by reference; this works because run hands back the
  // finished result while both are still alive.
  auto url = CpuPool::shared().run([&] { return read_texture_preview(folders, name); });
  return Json(VK_TRY(std::move(url)));
}

Result<Json> livery_thumbnail(Ctx& ctx, const std::string& folder) {
  const AcEvoFolders folders = ac_evo_folders(settings_snapshot(*ctx.state.settings));
  // Run in the pool like saved_car_preview, with the same borrowing of locals; here the name is
  // that of a livery folder.
  auto url = CpuPool::shared().run([&] { return read_livery_thumbnail(folders, folder); });
  return Json(VK_TRY(std::move(url)));
}

Result<JsonText> link_ac_evo_livery(Ctx& ctx, std::int64_t livery_id,
                                    const std::string& saved_car) {
  const SyncServices services = sync_services(ctx.state);
  // with_ac_evo_livery supplies the sync context and the livery's state to the lambda, which does
  // the actual linking. An error from either ends the command before any reply is built; otherwise
  // the item it gives becomes the reply.
  const auto item = VK_TRY(with_ac_evo_livery(
      services, ctx.app, livery_id, "own-car", [&](const SyncContext& sc, const LiveryState& it) {
        return link_livery_with_saved_car(services, sc, it, saved_car);
      }));
  return sync_item_text(item);
}

Result<JsonText> create_ac_evo_livery_copy(Ctx& ctx, std::int64_t livery_id,
                                           const std::string& guid, bool share_textures) {
  // Kept in a local because both with_ac_evo_livery and the lambda use the same services.
  const SyncServices services = sync_services(ctx.state);
  const auto item =
      VK_TRY(with_ac_evo_livery(services, ctx.app, livery_id, "team-copies",
                                [&](const SyncContext& sc, const LiveryState& it) {
                                  return create_livery_copy(services, sc, it, guid, share_textures);
                                }));
  return sync_item_text(item);
}

Result<JsonText> remove_ac_evo_livery_copy(Ctx& ctx, std::int64_t livery_id,
                                           const std::string& folder) {
  const SyncServices services = sync_services(ctx.state);
  // Uses the same "team-copies" tag as create_ac_evo_livery_copy, whereas linking a saved car uses
  // "own-car". Keep the tags of creating and removing alike.
  const auto item = VK_TRY(with_ac_evo_livery(services, ctx.app, livery_id, "team-copies",
                                              [&](const SyncContext& sc, const LiveryState& it) {
                                                return remove_livery_copy(services, sc, it, folder);
                                              }));
  return sync_item_text(item);
}

Result<Json> ac_evo_log_sessions(Ctx& ctx) {
  const AcEvoFolders folders = ac_evo_folders(settings_snapshot(*ctx.state.settings));
  // Reads from the game's own folder, not from the livery or saved-car folder below the same
  // settings.
  return Json(log_sessions_to_json(read_log_sessions(folders.folder)));
}

Result<Json> export_ac_evo_diagnostics(Ctx& ctx, const std::string& path) {
  const AcEvoFolders folders = ac_evo_folders(settings_snapshot(*ctx.state.settings));
  // Unlike get_saved_cars, this does not stop when there is no saved-cars folder, so the service
  // is asked for the cars in that case too.
  const SavedCarInputs in = saved_car_inputs(ctx);
  VK_CHECK(export_diagnostics(in.installed_path, folders, in.items, in.cars, path));
  // The result is what was exported to `path`; the reply itself carries no data.
  return Json(nullptr);
}

}  // namespace vk::commands
