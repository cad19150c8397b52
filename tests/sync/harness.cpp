#include "sync/harness.h"

#include "sync/run.h"

namespace vk::test {

namespace fs = std::filesystem;

SyncHarness::SyncHarness() {
  fs::create_directories(acc_liveries());
  fs::create_directories(acc_cars());
  fs::create_directories(ac_evo_liveries());
  Settings s = default_settings();
  s.api_key = "test-api-key";
  s.dds_only = false;
  s.generate_dds = false;
  s.acc_documents_folder = (tmp.path() / "acc").string();
  s.livery_folder = acc_liveries().string();
  s.acc_cars_folder = acc_cars().string();
  s.ac_evo_folder = (tmp.path() / "ace").string();
  s.ac_evo_livery_folder = ac_evo_liveries().string();
  s.file_backup = "folder";
  s.backup_folder = (tmp.path() / "backups").string();

  app_state.settings_path = tmp.path() / "config" / "settings.ini";
  KeyProtection keys;
  keys.key_folder = tmp.path() / "keys";
  keys.use_secret_service = false;
  app_state.settings =
      std::make_shared<SettingsStore>(app_state.settings_path, IniDocument{}, s, keys);
  HttpOptions options;
  options.max_unannounced_body_bytes = 4 << 20;  // an endless body ends quickly
  app_state.http_client = HttpClient::create(options).value();
  app_state.api_config = std::make_shared<ApiConfigStore>(build_api_config(service.base_url(), ""));
  app_state.sync_state = std::make_shared<SyncState>();
  app_state.sync_state->hooks.close_delay = std::chrono::milliseconds(0);
}

SyncHarness::~SyncHarness() {
  service.release_holds();
  wait_for_sync_run(sync());
}

void SyncHarness::settings(const std::function<void(Settings&)>& change) {
  std::unique_lock lock(app_state.settings->settings_mutex);
  change(app_state.settings->settings);
}

nlohmann::json SyncHarness::file(const std::string& livery_folder, const std::string& name,
                                 const std::string& bytes, const std::string& role) {
  auto f = service.add_file("/files/" + livery_folder + "/" + name, bytes, role, name);
  f["id"] = name;
  f["path"] = name;
  return f;
}

Status SyncHarness::run(bool download) {
  VK_CHECK(start_sync_run(sync_services(app_state), app, download, false));
  wait_for_sync_run(sync());
  return ok_status();
}

std::vector<std::string> SyncHarness::log_keys() {
  std::vector<std::string> out;
  std::lock_guard lock(sync().log_mu);
  for (const auto& e : sync().log) out.push_back(e.message.key);
  return out;
}

SyncProcess SyncHarness::process() {
  std::lock_guard lock(sync().process_mu);
  return sync().process;
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_directory())
      out[rel] = "/";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

}  // namespace vk::test
