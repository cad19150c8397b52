/*
 * Checks how the game, backup and livery folders are found from settings, environment and disk,
 * and how folder names and kinds coming from outside are validated. Tests on FakeHome replace the
 * home folder, then create one candidate folder after another and ask again, so within them the
 * order of steps matters: each answer depends on what exists by then. The remaining tests pass
 * their paths or values in directly and do not touch the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/app_handle.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A home folder of its own: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into a temporary
// folder while the test runs.
class FakeHome : public ::testing::Test {
 protected:
  // Saves the variables before changing them. The XDG ones are unset, so lookups have to fall back
  // to .config and .local/share below the new HOME, and nothing from the real user's setup leaks
  // in.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(home);
  }
  // Runs even when a test stops at a failed ASSERT, so later tests in this process see the old
  // environment. A variable that was unset is unset again, not set to an empty string.
  void TearDown() override {
    for (const auto& [name, v] : saved) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  // A Proton prefix's user folder ("Documents" or "Saved Games") in a Steam library.
  fs::path prefix_folder(const fs::path& library, const std::string& app, const char* which) {
    // Creates the user folder but not the game's folder in it; tests add that separately, because
    // the prefix alone must not count.
    fs::path p = library / "steamapps" / "compatdata" / app / "pfx" / "drive_c" / "users" /
                 "steamuser" / which;
    fs::create_directories(p);
    return p;
  }

  // Must stay above `home`, which is initialised from it: members are built in the order of their
  // declaration.
  TempDir dir;
  fs::path home = dir / "home";
  // An empty optional means that the variable was not set, which differs from being set to an
  // empty text.
  std::map<std::string, std::optional<std::string>> saved;
};

// A documents folder from the settings moves both liveries and cars, while a livery folder
// replaces the liveries alone. Configured paths are taken as they are, even when they do not
// exist.
TEST_F(FakeHome, AccFoldersDefaultsAndSettings) {
  const fs::path docs = home / "Documents" / "Assetto Corsa Competizione";
  AccFolders f = acc_folders(default_settings());
  EXPECT_EQ(f.documents, docs);
  EXPECT_EQ(f.liveries, docs / "Customs" / "Liveries");
  EXPECT_EQ(f.cars, docs / "Customs" / "Cars");

  Settings s = default_settings();
  s.acc_documents_folder = "/games/acc";
  f = acc_folders(s);
  EXPECT_EQ(f.liveries, fs::path("/games/acc/Customs/Liveries"));
  EXPECT_EQ(f.cars, fs::path("/games/acc/Customs/Cars"));

  s = default_settings();
  s.livery_folder = "/not/there";
  f = acc_folders(s);
  EXPECT_EQ(f.documents, docs);
  EXPECT_EQ(f.liveries, fs::path("/not/there"));
  EXPECT_EQ(f.cars, docs / "Customs" / "Cars");
}

TEST_F(FakeHome, DocumentsFolderFromUserDirsAndFromAProtonPrefix) {
  // The desktop's own setting renames Documents, and $HOME in it has to be expanded. The leading
  // comment line must be skipped.
  write_file(home / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(default_acc_documents_folder(), home / "Dokumente" / "Assetto Corsa Competizione");

  // The game's own folder inside a Proton prefix wins, also in a library listed in the vdf.
  fs::path library = dir / "games" / "SteamLibrary";
  // The list lies in the default Steam library and points to a second one elsewhere, so the prefix
  // below can be found only by reading this file.
  write_file(home / ".local" / "share" / "Steam" / "steamapps" / "libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + library.string() +
                 "\"\n\t}\n}\n");
  prefix_folder(library, "111", "Documents");  // a prefix without the game
  fs::path docs = prefix_folder(library, "805550", "Documents");
  // The prefix exists but holds no game folder yet, so the home folder still wins; creating that
  // folder turns the answer round.
  EXPECT_EQ(default_acc_documents_folder(), home / "Dokumente" / "Assetto Corsa Competizione");
  fs::create_directories(docs / "Assetto Corsa Competizione");
  EXPECT_EQ(default_acc_documents_folder(), docs / "Assetto Corsa Competizione");
}

TEST_F(FakeHome, AcEvoFolderOrder) {
  const fs::path saved_games = home / "Saved Games" / "ACE";
  const fs::path documents = home / "Documents" / "ACE";
  // Neither exists: the Saved Games candidate.
  EXPECT_EQ(default_ac_evo_folder(), std::pair(saved_games, AcEvoSource::SavedGames));
  // A file named ACE does not count.
  write_file(saved_games, "not a folder");
  EXPECT_EQ(default_ac_evo_folder(), std::pair(saved_games, AcEvoSource::SavedGames));
  // Only Documents holds it.
  fs::create_directories(documents);
  EXPECT_EQ(default_ac_evo_folder(), std::pair(documents, AcEvoSource::Documents));
  // Saved Games holds it too: that one wins.
  fs::remove(saved_games);
  fs::create_directories(saved_games);
  EXPECT_EQ(default_ac_evo_folder(), std::pair(saved_games, AcEvoSource::SavedGames));
  // A Proton prefix's Saved Games folder holding ACE wins over the home one.
  fs::path pfx = prefix_folder(home / ".steam" / "steam", "3058630", "Saved Games");
  fs::create_directories(pfx / "ACE");
  EXPECT_EQ(default_ac_evo_folder(), std::pair(pfx / "ACE", AcEvoSource::SavedGames));
}

TEST_F(FakeHome, BackupFolder) {
  Settings s = default_settings();
  EXPECT_EQ(backup_folder(dir / "conf" / "settings.ini", s), dir / "conf" / "backups");
  // A bare file name has no parent folder, so the result is the relative "backups" and not a path
  // from the root.
  EXPECT_EQ(backup_folder(fs::path("settings.ini"), s), fs::path("backups"));
  s.backup_folder = "/elsewhere/kept";
  EXPECT_EQ(backup_folder(dir / "conf" / "settings.ini", s), fs::path("/elsewhere/kept"));
  SettingsStore store(dir / "conf" / "settings.ini", {}, s, KeyProtection{dir / "k", false});
  EXPECT_EQ(backup_folder(store), fs::path("/elsewhere/kept"));
}

// AC EVO counts as active when its flag is set and its game folder or its liveries folder exists;
// one of the two is enough, as the second case shows. ACC follows its flag alone: it stays active
// in the first case, where no folder exists.
TEST(Folders, ActiveGames) {
  TempDir d;
  fs::create_directories(d / "ACE");
  fs::create_directories(d / "liveries");
  struct Case {
    bool acc, evo;
    fs::path game, liveries;
    bool want_acc, want_evo;
  };
  const Case cases[] = {
      {true, true, d / "none", d / "none2", true, false},
      {false, true, d / "none", d / "liveries", false, true},
      {true, true, d / "ACE", d / "none", true, true},
      {true, false, d / "ACE", d / "liveries", true, false},
      {false, false, d / "ACE", d / "liveries", false, false},
  };
  for (const auto& c : cases) {
    GameFlags g = active_game_flags(c.acc, c.evo, c.game, c.liveries);
    EXPECT_EQ(g.acc, c.want_acc);
    EXPECT_EQ(g.ac_evo, c.want_evo);
  }
}

TEST(Folders, PlainNames) {
  // A plain name is a single path component that is not blank. Backslash and colon are refused
  // although Linux allows them, and so are control characters, including 0x7f. The length for the
  // text with a NUL is given because a plain literal would end there and test just "a". Dots are
  // refused only as the whole name, so "..a" passes, and UTF-8 letters are fine.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:", false},
      {"C:\\x", false},
      {" ", false},
      {"\t", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
      {"bell\x07", false},
      {"del\x7f", false},
      {"/", false},
      {"ok name", true},
      {"..a", true},
      {" leading blank", true},
      {"ümlaut-livery_01", true},
      {"a.b.c", true},
  };
  for (const auto& [name, plain] : cases)
    EXPECT_EQ(is_plain_name(name), plain) << "'" << name << "'";
}

TEST(Folders, FolderKindWords) {
  // Kinds are plain words except Backups, which comes as an object with one key. A wrong case, a
  // path, a number, null, two keys or a value under "logs" must be refused, not mapped to some
  // default.
  const std::pair<const char*, FolderKind> cases[] = {
      {R"("liveries")", FolderKind::Liveries},
      {R"("cars")", FolderKind::Cars},
      {R"("ac_evo_liveries")", FolderKind::AcEvoLiveries},
      {R"("ac_evo_cars")", FolderKind::AcEvoCars},
      {R"("logs")", FolderKind::Logs},
      {R"("settings")", FolderKind::Settings},
      {R"({"backups":null})", FolderKind::Backups},
  };
  for (const auto& [text, kind] : cases) {
    auto r = read_folder_kind(nlohmann::json::parse(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, kind);
  }
  const char* bad[] = {
      R"("Logs")", R"("../x")", R"(3)", R"({"logs":1})", R"({"logs":null,"cars":null})", R"(null)"};
  for (const char* text : bad) EXPECT_FALSE(read_folder_kind(nlohmann::json::parse(text))) << text;
}

TEST(Folders, OpenPathInShell) {
  TempDir d;
  test::RecordingApp app;
  // The path is checked before the app is asked, so the recorder must have seen no call.
  auto missing = open_path_in_shell(app, d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_message(missing.error()),
            Message("backend.error.notExisting").text("path", (d / "missing").string()));
  EXPECT_TRUE(app.opened().empty());

  ASSERT_TRUE(open_path_in_shell(app, d.path()));
  EXPECT_EQ(app.opened(), std::vector<fs::path>{d.path()});
  // The folder exists here, so the error comes from the app itself, and its text is passed on as a
  // raw message.
  app.fail_open = true;
  auto failed = open_path_in_shell(app, d.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_message(failed.error()), raw_message("no handler"));
}

}  // namespace
}  // namespace vk
