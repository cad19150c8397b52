/*
 * Gathers the state of the ACC folders and the game's menu settings into one JSON reply. The
 * folders are derived from the settings, and the menu settings are read from the documents folder
 * among them. A failed read of the menu settings becomes part of the reply, but a folder path that
 * cannot be turned into text ends the call with an error.
 */
#include "dds/acc_check.h"

#include "dds/menu_settings.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "settings/folders.h"

namespace vk {

namespace {

constexpr std::string_view kCommandsTarget = "velmora_korrivane_lib::commands";

}  // namespace

bool is_existing_dir(const std::filesystem::path& path) {
  // An empty path is answered without touching the file system.
  return !path.empty() && platform::entry_kind_or_none(path, true) == platform::EntryKind::Folder;
}

Result<nlohmann::ordered_json> acc_check(const Settings& settings) {
  const AccFolders folders = acc_folders(settings);
  // After the read exactly one of menu and menu_error is filled.
  std::optional<MenuSettings> menu;
  nlohmann::ordered_json menu_error = nullptr;
  auto read = read_menu_settings(folders.documents);
  if (read) {
    menu = *read;
  } else {
    log::warn(kCommandsTarget, "Could not retrieve menu settings: {}", error_text(read.error()));
    menu_error = message_to_json(to_message(read.error()));
  }
  // An ordered object keeps its keys in insertion order, so moving these statements changes the
  // order of the reply.
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["enabled"] = settings.acc_enabled;
  reply["documents_folder"] = VK_TRY(folder_reply_text(folders.documents));
  reply["documents_folder_exists"] = is_existing_dir(folders.documents);
  reply["livery_folder"] = VK_TRY(folder_reply_text(folders.liveries));
  reply["livery_folder_exists"] = is_existing_dir(folders.liveries);
  reply["cars_folder"] = VK_TRY(folder_reply_text(folders.cars));
  menu_settings_to_json(reply, menu);
  reply["menu_settings_error"] = std::move(menu_error);
  return reply;
}

}  // namespace vk
