#include "commands/commands.h"
#include "dds/acc_check.h"
#include "dds/garage.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "sync/catalogue.h"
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

Result<Json> generate_dds(Ctx& ctx, std::int64_t livery_id, bool force) {
  const auto item = VK_TRY(generate_dds_for_livery(ctx.state, ctx.app, livery_id, force));
  const auto text = VK_TRY(sync_item_to_json(item));
  return Json::parse(text);
}

Result<Json> find_liveries_without_dds(Ctx&, bool) {
  return not_available("find_liveries_without_dds");
}

Result<Json> remove_liveries_without_dds(Ctx&, const std::vector<std::string>&, bool) {
  return not_available("remove_liveries_without_dds");
}

}  // namespace vk::commands
