// A whole back end for sync tests: temporary game folders, the fake livery
// service on loopback, an AppState pointed at it, and an application handle
// that records every event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "api/config.h"
#include "app/app_state.h"
#include "fake_service/fake_service.h"
#include "http/client.h"
#include "platform/app_handle.h"
#include "settings/store.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "sync/state.h"

namespace vk::test {

// One harness per test: nothing is shared between tests.
class SyncHarness {
 public:
  SyncHarness();
  ~SyncHarness();

  TempDir tmp;
  FakeService service;
  AppState app_state;
  RecordingApp app;

  std::filesystem::path acc_liveries() const { return tmp.path() / "acc" / "Liveries"; }
  std::filesystem::path acc_cars() const { return tmp.path() / "acc" / "Cars"; }
  std::filesystem::path ac_evo_liveries() const { return tmp.path() / "ace" / "ExternalLiveries"; }
  SyncState& sync() { return *app_state.sync_state; }

  // Changes the settings in place (the next run or command sees them).
  void settings(const std::function<void(Settings&)>& change);

  // Adds a file to the fake service and gives its record.
  nlohmann::json file(const std::string& livery_folder, const std::string& name,
                      const std::string& bytes, const std::string& role = "texture");

  // Starts a run and waits for its end.
  Status run(bool download = false);
  // The keys of the log lines, in order.
  std::vector<std::string> log_keys();
  SyncProcess process();
};

// The settings of a harness whose folder is `root`.
Settings harness_settings(const std::filesystem::path& root);

// What spawn_child_sync hands to the child: the parent's folders and service.
inline constexpr const char* kChildRootEnv = "VK_TEST_CHILD_SYNC_ROOT";
inline constexpr const char* kChildUrlEnv = "VK_TEST_CHILD_SYNC_URL";

// A sync in a child process that a test can kill at any moment: this test
// program again, running only `child_test`, which calls run_child_sync. The
// child uses the folders of the harness at `root` and the service at `url`.
// Gives the child's pid, or -1.
pid_t spawn_child_sync(const std::string& child_test, const std::filesystem::path& root,
                       const std::string& url);
// The body of a child test: one sync with what spawn_child_sync handed over,
// and whether it started; nothing when the test was not started that way.
// `setup` sees the child's sync state before the run starts (to set hooks).
std::optional<Status> run_child_sync(const std::function<void(SyncState&)>& setup = {});

// Every path under a folder with its content ("/" for folders), to prove that
// something touched nothing.
std::map<std::string, std::string> tree(const std::filesystem::path& root);

}  // namespace vk::test
