// A whole back end for sync tests: temporary game folders, the fake livery
// service on loopback, an AppState pointed at it, and an application handle
// that records every event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/config.h"
#include "app/app_state.h"
#include "fake_service/fake_service.h"
#include "http/client.h"
#include "platform/app_handle.h"
#include "settings/store.h"
#include "support/temp_dir.h"
#include "sync/state.h"

namespace vk::test {

struct Event {
  std::string name;
  nlohmann::json payload;
};

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), nlohmann::json::parse(payload_json)});
    cv_.notify_all();
  }
  Status open_path(const std::filesystem::path&) override { return ok_status(); }
  Status open_url(const std::string&) override { return ok_status(); }
  void restart() override {}
  void exit(int code) override {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> events(const std::string& name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mu_);
    return exit_code_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::optional<int> exit_code_;
};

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

// Every path under a folder with its content ("/" for folders), to prove that
// something touched nothing.
std::map<std::string, std::string> tree(const std::filesystem::path& root);

}  // namespace vk::test
