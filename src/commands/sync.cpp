#include "commands/commands.h"

namespace vk::commands {

Result<Json> start_sync(Ctx&, bool) {
  return not_available("start_sync");
}

Result<Json> cancel_sync(Ctx&) {
  return not_available("cancel_sync");
}

Result<Json> get_sync_state(Ctx&) {
  return not_available("get_sync_state");
}

Result<Json> install_car_file(Ctx&, std::int64_t, const std::string&, bool) {
  return not_available("install_car_file");
}

Result<Json> remove_car_file(Ctx&, const std::string&, const std::string&, bool) {
  return not_available("remove_car_file");
}

Result<Json> set_livery_lock(Ctx&, std::int64_t, bool) {
  return not_available("set_livery_lock");
}

}  // namespace vk::commands
