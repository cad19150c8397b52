#include "commands/commands.h"

namespace vk::commands {

Result<Json> check_acc(Ctx&) {
  return not_available("check_acc");
}

Result<Json> get_garage(Ctx&) {
  return not_available("get_garage");
}

Result<Json> generate_dds(Ctx&, std::int64_t, bool) {
  return not_available("generate_dds");
}

Result<Json> find_liveries_without_dds(Ctx&, bool) {
  return not_available("find_liveries_without_dds");
}

Result<Json> remove_liveries_without_dds(Ctx&, const std::vector<std::string>&, bool) {
  return not_available("remove_liveries_without_dds");
}

}  // namespace vk::commands
