// A game folder path that is not valid UTF-8: both folder checks answer the same clear message
// naming the folder, as valid JSON.
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/task_pool.h"
#include "i18n/message.h"
#include "settings/store.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(FolderChecks, FolderPathWithAnInvalidByteGivesOneClearMessage) {
  TempDir dir;
  const fs::path folder = dir / "Jeux\xE9";  // a Latin-1 "é"
  // The folder really exists, so the error can only come from its name and not from a missing
  // folder.
  fs::create_directories(folder);
  Settings s = default_settings();
  // Both games point to the same folder, which lets the two replies be compared as whole texts at
  // the end.
  s.acc_documents_folder = folder.string();
  s.ac_evo_folder = folder.string();
  AppState state;
  state.settings_path = dir / "settings.ini";
  state.settings = std::make_shared<SettingsStore>(state.settings_path, IniDocument{}, s,
                                                   KeyProtection{dir / "key", false});
  test::RecordingApp app;
  app::TaskPool pool;
  app::Dispatcher dispatcher(state, app, pool);

  std::vector<std::string> replies;
  for (std::string_view command : {"check_acc", "check_ac_evo"}) {
    app::Reply reply;
    // The reply is read as soon as invoke returns, so both checks must answer on the calling
    // thread.
    ASSERT_TRUE(dispatcher.invoke(command, json::object(), [&](app::Reply r) { reply = r; }));
    EXPECT_EQ(reply.kind, app::Reply::Kind::Err) << command;
    // Checked before parsing, because json::parse throws on invalid UTF-8 and would hide the
    // actual reply.
    ASSERT_TRUE(is_valid_utf8(reply.json)) << reply.json;
    const json j = json::parse(reply.json);
    EXPECT_EQ(j["key"], "backend.error.invalidFile") << reply.json;
    // The byte E9 is replaced by U+FFFD (EF BF BD), so the message can still name the folder.
    EXPECT_EQ(j["params"]["path"], (dir / "Jeux\xEF\xBF\xBD").string());
    EXPECT_EQ(j["params"]["error"], "path contains invalid UTF-8 characters");
    replies.push_back(reply.json);
  }
  EXPECT_EQ(replies[0], replies[1]) << "the same failure, the same answer";
  // Turns the reply back into a message, proving that its key and both parameters fill the
  // readable text.
  EXPECT_EQ(translate(message_from_json(json::parse(replies[0]))),
            "Invalid " + (dir / "Jeux\xEF\xBF\xBD").string() +
                ": path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace vk::test
