// A sync in "folder" mode killed at a random moment, then a full sync at once
// (mostly within the same second), over and over: no file may be lost, and
// after each full sync the liveries are complete and no part file is left.
//
//   soak_sync_kill                       200 iterations, a random seed
//   VK_SOAK_ITERATIONS=1000 VK_SOAK_SEED=7 soak_sync_kill
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "livery_store/meta.h"
#include "settings/store.h"
#include "support/nothing_lost.h"
#include "sync/file_sync_support.h"
#include "sync/harness.h"
#include "sync/run.h"
#include "sync/services.h"

extern char** environ;

namespace vk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRootEnv = "VK_SOAK_CHILD_ROOT";
constexpr const char* kUrlEnv = "VK_SOAK_CHILD_URL";

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// The settings of SyncHarness for a harness whose folder is `root`.
Settings child_settings(const fs::path& root) {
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

// The child: one sync with the parent's folders against the parent's service.
TEST(SyncKillSoak, ChildSync) {
  const char* root_env = std::getenv(kRootEnv);
  const char* url = std::getenv(kUrlEnv);
  if (root_env == nullptr || url == nullptr) GTEST_SKIP() << "started by the soak loop only";
  const fs::path root = root_env;
  SyncServices services;
  services.settings_path = root / "config" / "settings.ini";
  KeyProtection keys;
  keys.key_folder = root / "keys";
  keys.use_secret_service = false;
  services.settings = std::make_shared<SettingsStore>(services.settings_path, IniDocument{},
                                                      child_settings(root), keys);
  services.http_client = HttpClient::create(HttpOptions{}).value();
  services.api_config = std::make_shared<ApiConfigStore>(build_api_config(url, ""));
  services.sync_state = std::make_shared<SyncState>();
  test::RecordingApp app;
  ASSERT_TRUE(start_sync_run(services, app, true, false));
  wait_for_sync_run(*services.sync_state);
}

pid_t spawn_child(const fs::path& root, const std::string& url) {
  std::vector<std::string> env_text{std::string(kRootEnv) + "=" + root.string(),
                                    std::string(kUrlEnv) + "=" + url};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SyncKillSoak.ChildSync";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return child;
}

TEST(SyncKillSoak, KilledFolderModeSyncsThenAFullSyncLoseNothing) {
  if (std::getenv(kRootEnv) != nullptr) GTEST_SKIP() << "the child runs only its sync";
  const long iterations = env_number("VK_SOAK_ITERATIONS", 200);
  const auto seed = static_cast<unsigned>(env_number("VK_SOAK_SEED", std::random_device{}()));
  std::printf("soak: %ld iterations, seed %u\n", iterations, seed);
  std::mt19937 rng(seed);

  test::SyncHarness h;
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  constexpr int kLiveries = 4;
  constexpr int kFiles = 3;
  std::vector<std::vector<int>> version(kLiveries, std::vector<int>(kFiles, 1));
  auto content = [&](int l, int f) {
    return "livery " + std::to_string(l) + " file " + std::to_string(f) + " version " +
           std::to_string(version[l][f]) + "\n" + std::string(30000, static_cast<char>('a' + f));
  };
  auto publish = [&] {
    json liveries = json::array();
    for (int l = 0; l < kLiveries; ++l) {
      const std::string folder = "livery" + std::to_string(l);
      json files = json::array();
      for (int f = 0; f < kFiles; ++f) {
        const std::string name = "file" + std::to_string(f) + ".bin";
        files.push_back(h.file(folder, name, content(l, f)));
        test::Fault drip;  // slow enough for a kill to land in the middle
        drip.drip = std::chrono::milliseconds(4);
        drip.drip_bytes = 8192;
        h.service.set_fault("/files/" + folder + "/" + name, drip);
      }
      liveries.push_back({{"id", 10 + l}, {"folder_name", folder}, {"files", files}});
    }
    h.service.set_liveries(3, liveries);
  };
  publish();
  ASSERT_TRUE(h.run(true));

  const fs::path backups = h.tmp.path() / "backups";
  long killed_mid_sync = 0;
  for (long i = 0; i < iterations && !HasFailure(); ++i) {
    // A new version of some files, and now and then an edit by the user.
    for (int l = 0; l < kLiveries; ++l)
      for (int f = 0; f < kFiles; ++f)
        if (rng() % 2 == 0) ++version[l][f];
    publish();
    if (rng() % 3 == 0) {
      const int l = static_cast<int>(rng() % kLiveries);
      const int f = static_cast<int>(rng() % kFiles);
      test::write_file(
          h.acc_liveries() / ("livery" + std::to_string(l)) / ("file" + std::to_string(f) + ".bin"),
          "edited by the user in iteration " + std::to_string(i));
    }
    test::NothingLost guard({h.acc_liveries()}, backups);
    guard.allow_unlisted_in_runs();  // a kill between a move and its record
    guard.allow_removed_if([](const fs::path& p) { return p.filename() == kMetaFileName; });

    const pid_t child = spawn_child(h.tmp.path(), h.service.base_url());
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++killed_mid_sync;
    EXPECT_TRUE(guard.check()) << "after the kill of iteration " << i;

    // The full sync, at once.
    ASSERT_TRUE(h.run(true));
    EXPECT_TRUE(guard.check()) << "after the full sync of iteration " << i;
    for (int l = 0; l < kLiveries; ++l) {
      const fs::path folder = h.acc_liveries() / ("livery" + std::to_string(l));
      for (int f = 0; f < kFiles; ++f)
        EXPECT_TRUE(test::read_file(folder / ("file" + std::to_string(f) + ".bin")) ==
                    content(l, f))
            << "iteration " << i << ", livery " << l << ", file " << f;
      EXPECT_TRUE(test::part_files(folder).empty()) << "iteration " << i;
    }
  }
  std::printf("soak: %ld kills landed in a running sync, seed %u, %s\n", killed_mid_sync, seed,
              HasFailure() ? "FAILED" : "nothing lost");
}

}  // namespace
}  // namespace vk
