#include "commands/commands.h"

namespace vk::commands {

Result<Json> get_backups(Ctx&) {
  return not_available("get_backups");
}

Result<Json> restore_backup(Ctx&, const std::string&, const std::vector<std::uint64_t>&, bool) {
  return not_available("restore_backup");
}

}  // namespace vk::commands
