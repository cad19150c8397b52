/*
 * Turns the API settings into a base URL with optional credentials, keeps the current
 * configuration behind a lock, and builds request addresses from it. game_path fills in a path
 * template, and api_url puts a path behind the base URL.
 */
#include "api/config.h"

#include "base/text.h"
#include "logging/log.h"
#include "settings/settings.h"

namespace vk {

namespace {
constexpr std::string_view kLogTarget = "velmora_korrivane_lib::http";
}

ApiConfig build_api_config(std::string_view api_url, std::string_view basic_auth) {
  ApiConfig config;
  // Trailing slashes go because api_url joins base and path without adding or removing one, so
  // paths bring their own leading slash. A text of nothing but slashes ends up empty and gives the
  // default.
  std::string_view url = text::trim_unicode_space(api_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  config.base_url = url.empty() ? std::string(kDefaultApiBaseUrl) : std::string(url);

  std::string_view auth = text::trim_unicode_space(basic_auth);
  // Only the first colon separates: "user:a:b" gives "user" and "a:b". Without a colon no
  // credentials are set.
  auto colon = auth.find(':');
  if (colon != std::string_view::npos) {
    config.basic_auth =
        BasicAuth{std::string(auth.substr(0, colon)), std::string(auth.substr(colon + 1))};
  }
  return config;
}

ApiConfig build_api_config(const Settings& settings) {
  return build_api_config(settings.api_url, settings.api_basic_auth);
}

bool ApiConfigStore::replace(ApiConfig config) {
  std::unique_lock lock(mutex_);
  if (config == config_) return false;
  config_ = std::move(config);
  return true;
}

void set_api_config(ApiConfigStore& store, ApiConfig config) {
  // Copied before config is moved away, as the log line needs it afterwards.
  std::string base = config.base_url;
  if (store.replace(std::move(config))) log::warn(kLogTarget, "Using the API at {}", base);
}

std::string api_url(const ApiClient& client, std::string_view path) {
  return client.api_config->base_url() + std::string(path);
}

Result<std::string> game_path(std::string_view path_template, Game game) {
  std::string_view word;
  switch (game) {
    case Game::Acc:
      word = "acc";
      break;
    case Game::AcEvo:
      word = "ac-evo";
      break;
    case Game::Other:
      return AppError::of(
          Message("backend.error.noEndpoints").nested("game", Message("backend.otherGame")));
  }
  std::string out;
  // Replaces each slot, so "/{game}/x/{game}" becomes "/acc/x/acc"; a template without one comes
  // back unchanged.
  std::string_view rest = path_template;
  constexpr std::string_view kSlot = "{game}";
  for (;;) {
    auto at = rest.find(kSlot);
    if (at == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, at));
    out.append(word);
    rest.remove_prefix(at + kSlot.size());
  }
  return out;
}

}  // namespace vk
