/*
 * Serves the ACC commands: the folder check, the garage list, DDS generation, and finding and
 * removing liveries without DDS files. Folders come from a settings snapshot taken in each
 * command, so changed settings apply to the next call. Removal alone enters the sync gate here,
 * because it changes livery folders directly; generation is handed to the sync module.
 */
#include "commands/commands.h"

#include <exception>

#include "dds/acc_check.h"
#include "dds/garage.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "sync/catalogue.h"
#include "sync/context.h"
#include "sync/dds_cleanup.h"
#include "sync/dds_phase.h"
#include "sync/state.h"

namespace vk::commands {

// Immediate command: reads the folders and menuSettings.json directly.
Result<Json> check_acc(Ctx& ctx) {
  const Settings settings = settings_snapshot(*ctx.state.settings);
  return acc_check(settings);
}

Result<Json> get_garage(Ctx& ctx) {
  const AccFolders folders = acc_folders(settings_snapshot(*ctx.state.settings));
  // The cars come from the service client, while the items below come from the local sync state;
  // list_garage_cars receives both along with the cars folder.
  const std::vector<Car> cars = fetch_game_cars(
      *ctx.state.sync_state, ApiClient{ctx.state.http_client, ctx.state.api_config}, Game::Acc);
  std::vector<GarageItemRef> items;
  for (const LiveryState& item : list_sync_items(*ctx.state.sync_state)) {
    GarageItemRef ref{item.id, item.livery.folder_name, {}};
    for (const FileState& f : item.car_files) ref.car_files.push_back(f.name);
    items.push_back(std::move(ref));
  }
  Json reply = Json::array();
  for (const GarageCar& car : list_garage_cars(folders.cars, items, cars))
    reply.push_back(garage_car_to_json(car));
  return reply;
}

Result<JsonText> generate_dds(Ctx& ctx, std::int64_t livery_id, bool force) {
  // `force` is passed on untouched; what comes back is a sync item, written in the same form as
  // the replies of the AC EVO livery commands.
  const auto item =
      VK_TRY(generate_dds_for_livery(sync_services(ctx.state), ctx.app, livery_id, force));
  return sync_item_text(item);
}

Result<Json> find_liveries_without_dds(Ctx& ctx, bool include_foreign) {
  const AccFolders acc = acc_folders(settings_snapshot(*ctx.state.settings));
  // A placeholder, so that the result can outlive the try block. It is overwritten on success, and
  // a throw returns before it is looked at.
  Result<std::vector<LiveryWithoutDds>> found = AppError::raw("");
  try {
    found = list_liveries_without_dds(acc.liveries, include_foreign);
  } catch (const std::exception& e) {
    // Turns an exception from the file work into an ordinary command error, so that it does not
    // escape to the dispatcher.
    return AppError::raw(e.what());
  }
  if (!found) return std::move(found).error();
  Json reply = Json::array();
  for (const auto& entry : *found) reply.push_back(livery_without_dds_json(entry));
  return reply;
}

Result<Json> remove_liveries_without_dds(Ctx& ctx, const std::vector<std::string>& folders,
                                         bool include_foreign) {
  // Entering the gate is the running test; a run that starts meanwhile waits
  // for this command before it touches any folder.
  auto guard = VK_TRY(ctx.state.sync_state->gate.enter_guarded());
  // Loaded after the gate is entered; `guard` stays in scope until the function returns and so
  // covers the removal as well.
  const SafekeepContext safekeep = load_sync_context(sync_services(ctx.state)).safekeep;
  const AccFolders acc = acc_folders(settings_snapshot(*ctx.state.settings));
  Result<std::int64_t> removed = AppError::raw("");
  try {
    removed = remove_folders_without_dds(acc.liveries, folders, include_foreign, safekeep);
  } catch (const std::exception& e) {
    return AppError::raw(e.what());
  }
  if (!removed) return std::move(removed).error();
  return Json(*removed);
}

}  // namespace vk::commands
