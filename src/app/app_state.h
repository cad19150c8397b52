// The one application state, built at start-up and shared by every command.
// Header-only aggregate: modules below the commands take the parts they need
// (the settings store, the API client, the sync state), not the whole.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "app/args.h"
#include "sync/services.h"

namespace vk {

class SettingsStore;   // settings/store.h: the settings document and record, each behind a
                       // read-write lock
class HttpClient;      // http/client.h
class ApiConfigStore;  // api/config.h: the endpoint configuration behind a read-write lock
class SyncState;       // sync/state.h

struct AppState {
  std::filesystem::path settings_path;
  std::shared_ptr<SettingsStore> settings;  // members `ini` and `settings`
  Args args;
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<ApiConfigStore> api_config;
  std::shared_ptr<SyncState> sync_state;
  std::string update_root;  // the update host's root address (the build's; tests point it away)
  std::atomic<bool> ready{false};  // set once by app_ready
};

// The parts the sync engine works with.
inline SyncServices sync_services(const AppState& state) {
  return {state.settings_path, state.settings, state.http_client, state.api_config,
          state.sync_state};
}

}  // namespace vk
