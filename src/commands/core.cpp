#include "commands/commands.h"

namespace vk::commands {

Result<Json> app_info(Ctx&) {
  return not_available("app_info");
}

Result<Json> app_ready(Ctx&) {
  return not_available("app_ready");
}

Result<Json> restart_app(Ctx&) {
  return not_available("restart_app");
}

Result<Json> open_folder(Ctx&, const std::string&) {
  return not_available("open_folder");
}

Result<Json> get_settings(Ctx&) {
  return not_available("get_settings");
}

Result<Json> save_settings(Ctx&, const Settings&) {
  return not_available("save_settings");
}

Result<Json> mark_news_seen(Ctx&, const std::string&) {
  return not_available("mark_news_seen");
}

Result<Json> default_folders(Ctx&) {
  return not_available("default_folders");
}

Result<Json> open_livery_folder(Ctx&, std::int64_t) {
  return not_available("open_livery_folder");
}

}  // namespace vk::commands
