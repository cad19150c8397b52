/*
 * Builds a sync client around a temporary folder and a fake service, in this process or in a
 * spawned child. Both sides derive their settings, keys and state paths from the same root, so a
 * parent can pick up what a killed child left on disk. Runs are started and then waited for, and
 * the log and progress are copied out under their own locks.
 */
#include "sync/harness.h"

#include <spawn.h>

#include <cstdlib>

#include "sync/run.h"

extern char** environ;

namespace vk::test {

namespace fs = std::filesystem;

// Depends on `root` alone and creates no folder. The livery and car paths must stay equal to those
// SyncHarness gives its tests, and backups land in `root`/backups.
Settings harness_settings(const fs::path& root) {
  Settings s = default_settings();
  s.api_key = "test-api-key";
  s.dds_only = false;
  s.generate_dds = false;
  s.acc_documents_folder = (root / "acc").string();
  s.livery_folder = (root / "acc" / "Liveries").string();
  s.acc_cars_folder = (root / "acc" / "Cars").string();
  s.ac_evo_folder = (root / "ace").string();
  s.ac_evo_livery_folder = (root / "ace" / "ExternalLiveries").string();
  s.file_backup = "folder";
  s.backup_folder = (root / "backups").string();
  return s;
}

pid_t spawn_child_sync(const std::string& child_test, const fs::path& root,
                       const std::string& url) {
  // The two handover values precede the inherited environment, so a lookup from the front finds
  // them before an older duplicate.
  std::vector<std::string> env_text{std::string(kChildRootEnv) + "=" + root.string(),
                                    std::string(kChildUrlEnv) + "=" + url};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // Pointers are taken only once env_text is complete: a later growth could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + child_test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  // posix_spawn reports failure through its return value, and `child` holds a pid only on 0. The
  // caller has to reap it with waitpid.
  if (posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return child;
}

std::optional<Status> run_child_sync(const std::function<void(SyncState&)>& setup) {
  const char* root_env = std::getenv(kChildRootEnv);
  const char* url = std::getenv(kChildUrlEnv);
  if (root_env == nullptr || url == nullptr) return std::nullopt;
  const fs::path root = root_env;
  SyncServices services;
  // Same place as in the SyncHarness constructor, as the installed state is kept beside the
  // settings file.
  services.settings_path = root / "config" / "settings.ini";
  KeyProtection keys;
  keys.key_folder = root / "keys";
  keys.use_secret_service = false;
  services.settings = std::make_shared<SettingsStore>(services.settings_path, IniDocument{},
                                                      harness_settings(root), keys);
  services.http_client = HttpClient::create(HttpOptions{}).value();
  services.api_config = std::make_shared<ApiConfigStore>(build_api_config(url, ""));
  services.sync_state = std::make_shared<SyncState>();
  // Hooks go in before the run starts, so it cannot pass a point before its hook is set.
  if (setup) setup(*services.sync_state);
  RecordingApp app;
  Status started = start_sync_run(services, app, true, false);
  // `app` and `services` are locals, so a started run must end before they go.
  if (started) wait_for_sync_run(*services.sync_state);
  return started;
}

SyncHarness::SyncHarness() {
  fs::create_directories(acc_liveries());
  fs::create_directories(acc_cars());
  fs::create_directories(ac_evo_liveries());
  const Settings s = harness_settings(tmp.path());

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
  // Held responses are let go first; a run still waiting for one would keep the wait below from
  // ending.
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
  // Only the returned record changes. With folder "seventy" and name "decals.png" the service
  // serves /files/seventy/decals.png, while id and path are both "decals.png".
  f["id"] = name;
  f["path"] = name;
  return f;
}

// An ok status means the run started and ended, not that it succeeded; look at process() or the
// sync items for that.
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
  // With the error code, a missing `root` gives an empty map instead of throwing, just like an
  // empty folder.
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
