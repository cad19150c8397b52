// The user's settings record, its INI file and its JSON form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vk {

// The 23 members that travel in JSON, in declared order, then the two that
// exist only in settings.ini. Texts are stored trimmed.
struct Settings {
  std::string api_key;
  bool dds_only = true;
  bool sync_on_start = false;
  bool pre_release = false;
  std::string log_level;
  bool generate_dds = false;
  std::string dds_variants = "auto";
  std::string log;
  std::string livery_folder;
  std::string acc_documents_folder;
  std::string acc_cars_folder;
  std::string news_seen_at;
  bool acc_enabled = true;
  bool ac_evo_enabled = true;
  std::string ac_evo_folder;
  std::string ac_evo_profile;
  std::string ac_evo_livery_folder;
  std::string ac_evo_saved_cars_folder;
  bool protect_foreign = true;
  std::string file_backup = "trash";
  std::string backup_folder;
  bool close_after_sync = false;
  std::string ac_evo_livery_mode = "original";
  // settings.ini only
  std::string api_url;
  std::string api_basic_auth;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// The safekeep mode.
enum class FileBackup { None, Trash, Folder };

}  // namespace vk
