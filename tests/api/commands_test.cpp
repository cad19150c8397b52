// The service client's two commands with a real settings store and the fake service.
#include <gtest/gtest.h>

#include "api/config.h"
#include "commands/commands.h"
#include "fake_service.h"
#include "http/client.h"
#include "settings/store.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

TEST(ServiceCommands, CurrentUserAndNewsReplies) {
  test::FakeService svc;
  svc.set_api_key("k1");
  // The members come in another order than the expected reply and include an unknown one, so a
  // command that passed the body through unchanged would fail the comparison.
  svc.set_current_user({{"autoFollowCollections", "auto-follow-community"},
                        {"displayName", "Ann"},
                        {"id", 3},
                        {"name", "ann"},
                        {"extra", true}});
  // The second post has only an id, to show that absent texts and the whole image are filled with
  // empty values.
  svc.set_news(nlohmann::json::array(
      {{{"published_at", "2024-02-01"}, {"id", 2}, {"image", {{"wide", "w"}}}}, {{"id", 1}}}));

  test::TempDir dir;
  KeyProtection keys;
  keys.key_folder = dir / "keys";
  keys.use_secret_service = false;
  Settings settings;
  settings.api_key = "k1";
  AppState state;
  // The store is handed its settings directly, with an empty IniDocument, so the key "k1" does not
  // have to be read from a file first.
  state.settings =
      std::make_shared<SettingsStore>(dir / "settings.ini", IniDocument{}, settings, keys);
  HttpOptions options;
  options.proxy = ProxyEnv{};
  state.http_client = *HttpClient::create(options);
  state.api_config = std::make_shared<ApiConfigStore>(build_api_config(svc.base_url(), ""));
  test::RecordingApp handle;
  commands::Ctx ctx{state, handle};

  auto user = commands::get_current_user(ctx);
  ASSERT_TRUE(user.ok()) << error_text(user.error());
  // Compared as text because member order is part of the contract; comparing parsed objects could
  // hide a change of order.
  EXPECT_EQ(
      user->dump(),
      R"({"id":3,"name":"ann","displayName":"Ann","autoFollowCollections":"auto-follow-community"})");
  EXPECT_EQ(svc.requests_to("/api/v2/userme").at(0).header("api-key"), "k1");

  auto news = commands::get_news(ctx);
  ASSERT_TRUE(news.ok()) << error_text(news.error());
  EXPECT_EQ(
      news->dump(),
      R"([{"id":2,"title":"","teaser":"","url":"","image":{"medium":"","large":"","wide":"w"},)"
      R"("published_at":"2024-02-01"},{"id":1,"title":"","teaser":"","url":"",)"
      R"("image":{"medium":"","large":"","wide":""},"published_at":""}])");

  {
    // Changes the live settings under their mutex. The block releases it before the next command,
    // which takes its key from these same settings.
    std::unique_lock lock(state.settings->settings_mutex);
    state.settings->settings.api_key = "  ";
  }
  // A key of blanks counts as no key, and the message is written without parameters.
  auto no_key = commands::get_current_user(ctx);
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(write_message_json(to_message(no_key.error())), R"({"key":"backend.error.noApiKey"})");
}

}  // namespace
}  // namespace vk
