// A key pasted from a web page with a trailing no-break space: stored and sent without it.
#include <gtest/gtest.h>

#include "api/config.h"
#include "commands/commands.h"
#include "fake_service.h"
#include "http/client.h"
#include "settings/store.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

// An AppHandle that does nothing and reports success, since a command context needs one but this
// test checks no events or opened paths.
class QuietHandle : public AppHandle {
 public:
  void emit(std::string_view, JsonText) override {}
  Status open_path(const std::filesystem::path&) override { return ok_status(); }
  Status open_url(const std::string&) override { return ok_status(); }
  void restart() override {}
  void exit(int) override {}
  std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }
};

TEST(PastedKey, TrailingNoBreakSpaceIsNeitherStoredNorSent) {
  test::FakeService svc;
  svc.set_api_key("k1");
  svc.set_current_user({{"id", 3}, {"name", "ann"}});
  test::TempDir dir;
  const KeyProtection keys{dir / "keys", false};
  AppState state;
  state.settings_path = dir / "settings.ini";
  // The store is opened on the same path that the test later loads by itself, so the check of the
  // saved key reads the file and not the store's memory.
  state.settings = SettingsStore::open(state.settings_path, keys);
  HttpOptions options;
  options.proxy = ProxyEnv{};
  state.http_client = *HttpClient::create(options);
  state.api_config = std::make_shared<ApiConfigStore>(build_api_config(svc.base_url(), ""));
  QuietHandle handle;
  commands::Ctx ctx{state, handle};

  Settings in = settings_snapshot(*state.settings);
  // The bytes C2 A0 are U+00A0 in UTF-8. Trimming only ASCII blanks would leave them on the key.
  in.api_key = "k1\xC2\xA0";
  auto saved = commands::save_settings(ctx, in);
  ASSERT_TRUE(saved) << error_text(saved.error());
  EXPECT_EQ((*saved)["apiKey"], "k1");
  EXPECT_EQ(read_settings_ini(load_ini(state.settings_path), keys).api_key, "k1");

  auto user = commands::get_current_user(ctx);
  ASSERT_TRUE(user.ok()) << error_text(user.error());
  EXPECT_EQ((*user)["id"], 3);
  // One request in total: saving the settings did not call this endpoint, and index 0 below is the
  // request made by get_current_user.
  ASSERT_EQ(svc.requests_to("/api/v2/userme").size(), 1u);
  EXPECT_EQ(svc.requests_to("/api/v2/userme")[0].header("api-key"), "k1");
}

}  // namespace
}  // namespace vk
