// What the sync engine needs of the running program, handed in by the commands:
// the settings, the service client's parts and the sync state. Copies share the
// same parts, so a run may keep its own copy for as long as it lasts.
#pragma once

#include <filesystem>
#include <memory>

namespace vk {

class SettingsStore;   // settings/store.h
class HttpClient;      // http/client.h
class ApiConfigStore;  // api/config.h
class SyncState;       // sync/state.h

struct SyncServices {
  std::filesystem::path settings_path;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<ApiConfigStore> api_config;
  std::shared_ptr<SyncState> sync_state;
};

}  // namespace vk
