#include "commands/commands.h"

namespace vk::commands {

Result<Json> check_version(Ctx&) {
  return not_available("check_version");
}

Result<Json> update_app(Ctx&) {
  return not_available("update_app");
}

Result<Json> run_installer(Ctx&) {
  return not_available("run_installer");
}

}  // namespace vk::commands
