// The service endpoint configuration and the handle every request takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/records.h"
#include "i18n/error.h"

namespace vk {

class HttpClient;
struct Settings;

// The service's web site, the API base when settings.ini names none.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://www.velmora-korrivane.com";

struct BasicAuth {
  std::string user;
  std::string password;
  bool operator==(const BasicAuth&) const = default;
};

struct ApiConfig {
  std::string base_url;  // never ends with "/"
  std::optional<BasicAuth> basic_auth;
  bool operator==(const ApiConfig&) const = default;
};

// Trims both texts; strips every trailing "/" of the URL (empty: the default
// base); splits the credential at its first ":" (none without a ":").
ApiConfig build_api_config(std::string_view api_url, std::string_view basic_auth);
// From the settings `api-url` and `api-basic-auth`.
ApiConfig build_api_config(const Settings& settings);

// The shared configuration behind a read-write lock, held only while texts are
// copied or compared.
class ApiConfigStore {
 public:
  ApiConfigStore() : config_(build_api_config("", "")) {}
  explicit ApiConfigStore(ApiConfig config) : config_(std::move(config)) {}

  ApiConfig get() const {
    std::shared_lock lock(mutex_);
    return config_;
  }
  std::string base_url() const {
    std::shared_lock lock(mutex_);
    return config_.base_url;
  }
  // Replaces the configuration; false (and nothing done) when it is equal.
  bool replace(ApiConfig config);

 private:
  mutable std::shared_mutex mutex_;
  ApiConfig config_;
};

// Replaces the configuration when it differs, with the warning
// "Using the API at {}" under velmora_korrivane_lib::http.
void set_api_config(ApiConfigStore& store, ApiConfig config);

// The shared client and configuration; copies refer to the same objects.
struct ApiClient {
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<ApiConfigStore> api_config;
  // The whole-exchange limit of every JSON request (tests shorten it).
  std::chrono::milliseconds json_timeout{20'000};
  // The most a JSON reply may hold; the service's lists are far smaller.
  std::uint64_t json_max_bytes = std::uint64_t{32} << 20;
  // Asked while a download runs; true ends it like a cut download (a canceled
  // sync run sets it once its grace time is over). Empty: never.
  std::function<bool()> abort_downloads;
  // Every request built on this handle goes to https addresses only, redirects included.
  bool https_only = false;
};

// `base_url` immediately followed by `path` (which begins with "/").
std::string api_url(const ApiClient& client, std::string_view path);

// Fills "{game}" with "acc" or "ac-evo"; the game `other` has no endpoints
// ("backend.error.noEndpoints" with the nested "backend.otherGame").
Result<std::string> game_path(std::string_view path_template, Game game);

}  // namespace vk
