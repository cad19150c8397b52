#include "commands/commands.h"
#include "dds/acc_check.h"
#include "settings/store.h"
#include "sync/dds_phase.h"
#include "sync/state.h"

namespace vk::commands {

// Immediate command: reads the folders and menuSettings.json directly.
Result<Json> check_acc(Ctx& ctx) {
  const Settings settings = settings_snapshot(*ctx.state.settings);
  return acc_check(settings);
}

Result<Json> get_garage(Ctx&) {
  return not_available("get_garage");
}

Result<Json> generate_dds(Ctx& ctx, std::int64_t livery_id, bool force) {
  const auto item =
      VK_TRY(generate_dds_for_livery(sync_services(ctx.state), ctx.app, livery_id, force));
  return sync_item_to_json(item);
}

Result<Json> find_liveries_without_dds(Ctx&, bool) {
  return not_available("find_liveries_without_dds");
}

Result<Json> remove_liveries_without_dds(Ctx&, const std::vector<std::string>&, bool) {
  return not_available("remove_liveries_without_dds");
}

}  // namespace vk::commands
