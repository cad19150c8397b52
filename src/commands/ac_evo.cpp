#include "commands/commands.h"

#include "ac_evo/folders.h"
#include "settings/store.h"
#include "sync/ac_evo_copies.h"
#include "sync/state.h"

namespace vk::commands {

// Immediate: reads the folders directly on the calling thread.
Result<Json> check_ac_evo(Ctx& ctx) {
  return ac_evo_check_json(check_ac_evo_data(settings_snapshot(*ctx.state.settings)));
}

Result<Json> get_saved_cars(Ctx&) {
  return not_available("get_saved_cars");
}

Result<Json> saved_car_preview(Ctx&, const std::string&) {
  return not_available("saved_car_preview");
}

Result<Json> livery_thumbnail(Ctx&, const std::string&) {
  return not_available("livery_thumbnail");
}

Result<Json> link_ac_evo_livery(Ctx& ctx, std::int64_t livery_id, const std::string& saved_car) {
  const SyncServices services = sync_services(ctx.state);
  const auto item = VK_TRY(with_ac_evo_livery(
      services, ctx.app, livery_id, "own-car", [&](const SyncContext& sc, const LiveryState& it) {
        return link_livery_with_saved_car(services, sc, it, saved_car);
      }));
  return sync_item_to_json(item);
}

Result<Json> create_ac_evo_livery_copy(Ctx& ctx, std::int64_t livery_id, const std::string& guid,
                                       bool share_textures) {
  const SyncServices services = sync_services(ctx.state);
  const auto item =
      VK_TRY(with_ac_evo_livery(services, ctx.app, livery_id, "team-copies",
                                [&](const SyncContext& sc, const LiveryState& it) {
                                  return create_livery_copy(services, sc, it, guid, share_textures);
                                }));
  return sync_item_to_json(item);
}

Result<Json> remove_ac_evo_livery_copy(Ctx& ctx, std::int64_t livery_id,
                                       const std::string& folder) {
  const SyncServices services = sync_services(ctx.state);
  const auto item = VK_TRY(with_ac_evo_livery(services, ctx.app, livery_id, "team-copies",
                                              [&](const SyncContext& sc, const LiveryState& it) {
                                                return remove_livery_copy(services, sc, it, folder);
                                              }));
  return sync_item_to_json(item);
}

Result<Json> ac_evo_log_sessions(Ctx&) {
  return not_available("ac_evo_log_sessions");
}

Result<Json> export_ac_evo_diagnostics(Ctx&, const std::string&) {
  return not_available("export_ac_evo_diagnostics");
}

}  // namespace vk::commands
