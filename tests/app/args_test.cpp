/*
 * Checks how command-line switches are read and where the settings file is looked for. Parsing
 * works on a plain list of strings, so those cases need no setup. The path lookup depends on the
 * working directory and XDG_DATA_HOME, both shared by the whole process, so its fixture points
 * them into a temporary folder and puts them back afterwards.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/args.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

TEST(ParseArgs, SwitchesAfterDashesAndSlashesInAnyCase) {
  struct Case {
    std::vector<std::string> argv;
    bool sync, exit, minimized;
    std::vector<std::string> ignored;
  };
  // Leading dashes and slashes are dropped in any mix, and the rest must equal a switch as a
  // whole, so "syncing" does not count. What does not match is kept in its original spelling. The
  // first element is the program name and is skipped, even when it reads "sync"; an empty list is
  // allowed.
  const Case cases[] = {
      {{"prog", "-SYNC"}, true, false, false, {}},
      {{"prog", "/sync"}, true, false, false, {}},
      {{"prog", "--Sync"}, true, false, false, {}},
      {{"prog", "-/-sync"}, true, false, false, {}},
      {{"prog", "//EXIT"}, false, true, false, {}},
      {{"prog", "--MINIMIZED"}, false, false, true, {}},
      {{"prog", "sync", "sync", "exit"}, true, true, false, {}},
      {{"prog", "--sync=1", "syncing"}, false, false, false, {"--sync=1", "syncing"}},
      {{"prog", "---", "//", ""}, false, false, false, {"---", "//", ""}},
      {{"prog", "-SYNC\xC3\x9C"}, false, false, false, {"-SYNC\xC3\x9C"}},
      {{"/usr/bin/autosync"}, false, false, false, {}},
      {{"sync"}, false, false, false, {}},
      {{}, false, false, false, {}},
  };
  for (const auto& c : cases) {
    Args a = parse_args(c.argv);
    // A label for failure messages; the size check covers lists without a second element.
    std::string name = c.argv.size() > 1 ? c.argv[1] : "(none)";
    EXPECT_EQ(a.sync, c.sync) << name;
    EXPECT_EQ(a.exit, c.exit) << name;
    EXPECT_EQ(a.minimized, c.minimized) << name;
    EXPECT_EQ(a.ignored, c.ignored) << name;
  }
}

TEST(ParseArgs, DebugText) {
  EXPECT_EQ(args_debug_text(Args{}),
            "Args { sync: false, exit: false, minimized: false, ignored: [] }");
  Args a;
  a.exit = true;
  // Quotes, backslashes and tabs must come out escaped.
  a.ignored = {"x", "say \"hi\"", "C:\\dir", "tab\there"};
  EXPECT_EQ(
      args_debug_text(a),
      "Args { sync: false, exit: true, minimized: false, ignored: [\"x\", \"say \\\"hi\\\"\", "
      "\"C:\\\\dir\", \"tab\\there\"] }");
}

// Runs the body with the working directory and XDG_DATA_HOME changed, then restores both.
class SettingsPath : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd = fs::current_path();
    const char* d = std::getenv("XDG_DATA_HOME");
    // Keeps an unset variable apart from an empty one, so TearDown can restore either.
    old_data = d ? std::optional<std::string>(d) : std::nullopt;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::create_directories(dir / "work");
    fs::current_path(dir / "work");
  }
  void TearDown() override {
    fs::current_path(old_cwd);
    if (old_data)
      setenv("XDG_DATA_HOME", old_data->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  test::TempDir dir;
  fs::path old_cwd;
  std::optional<std::string> old_data;
};

TEST_F(SettingsPath, DataHomeWhenNothingInTheWorkingDirectory) {
  EXPECT_EQ(settings_file_path(), dir / "data" / "velmora-korrivane" / "settings.ini");
  // Working out the path must not create the folder.
  EXPECT_FALSE(fs::exists(dir / "data" / "velmora-korrivane"));
}

TEST_F(SettingsPath, FileOrFolderInTheWorkingDirectoryWins) {
  test::write_file(dir / "work" / "settings.ini", "");
  EXPECT_EQ(settings_file_path(), fs::canonical(dir / "work" / "settings.ini"));
  fs::remove(dir / "work" / "settings.ini");
  // A folder of that name wins as well: existence counts, not the kind of entry.
  fs::create_directory(dir / "work" / "settings.ini");
  EXPECT_EQ(settings_file_path(), fs::canonical(dir / "work" / "settings.ini"));
}

TEST_F(SettingsPath, DanglingLinkDoesNotCount) {
  // The link's target does not exist, so a lookup that follows links finds nothing and falls back
  // to the data folder.
  fs::create_symlink(dir / "nowhere", dir / "work" / "settings.ini");
  EXPECT_EQ(settings_file_path(), dir / "data" / "velmora-korrivane" / "settings.ini");
}

}  // namespace
}  // namespace vk
