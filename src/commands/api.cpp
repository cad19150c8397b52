/*
 * Answers the user and news commands by building an ApiClient from the app state, fetching, and
 * writing the result as JSON; a failed request returns its error instead.
 */
#include "api/requests.h"
#include "commands/commands.h"
#include "settings/store.h"

namespace vk::commands {

namespace {

ApiClient api_client(const Ctx& ctx) {
  return ApiClient{ctx.state.http_client, ctx.state.api_config};
}

}  // namespace

Result<Json> get_current_user(Ctx& ctx) {
  const Settings settings = settings_snapshot(*ctx.state.settings);
  // Only this request is given the API key from the settings.
  CurrentUser user = VK_TRY(fetch_current_user(api_client(ctx), settings.api_key));
  return current_user_to_json(user);
}

Result<Json> get_news(Ctx& ctx) {
  std::vector<NewsPost> posts = VK_TRY(fetch_news(api_client(ctx)));
  return write_news(posts);
}

}  // namespace vk::commands
