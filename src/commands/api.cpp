#include "commands/commands.h"

namespace vk::commands {

Result<Json> get_current_user(Ctx&) {
  return not_available("get_current_user");
}

Result<Json> get_news(Ctx&) {
  return not_available("get_news");
}

}  // namespace vk::commands
