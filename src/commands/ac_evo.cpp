#include "commands/commands.h"

#include "ac_evo/folders.h"
#include "settings/store.h"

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

Result<Json> link_ac_evo_livery(Ctx&, std::int64_t, const std::string&) {
  return not_available("link_ac_evo_livery");
}

Result<Json> create_ac_evo_livery_copy(Ctx&, std::int64_t, const std::string&, bool) {
  return not_available("create_ac_evo_livery_copy");
}

Result<Json> remove_ac_evo_livery_copy(Ctx&, std::int64_t, const std::string&) {
  return not_available("remove_ac_evo_livery_copy");
}

Result<Json> ac_evo_log_sessions(Ctx&) {
  return not_available("ac_evo_log_sessions");
}

Result<Json> export_ac_evo_diagnostics(Ctx&, const std::string&) {
  return not_available("export_ac_evo_diagnostics");
}

}  // namespace vk::commands
