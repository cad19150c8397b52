// Settings under odd but real conditions: a settings.ini that is a link, texts pasted with
// Unicode white space.
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/fs.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A dotfiles set-up: settings.ini is a link (relative, through a second link) into a folder of
// its own. A save replaces the file at the end of the chain and leaves both links alone.
TEST(LinkedSettingsFile, SaveWritesTheTargetAndKeepsTheLinks) {
  TempDir dir;
  const KeyProtection keys{dir / "key", false};
  write_file(dir / "dotfiles" / "velmora.ini", "api-url=http://127.0.0.1:9\r\nmine=kept\r\n");
  fs::create_directories(dir / "conf");
  fs::create_symlink("../dotfiles/hop.ini", dir / "conf" / "settings.ini");
  fs::create_symlink("velmora.ini", dir / "dotfiles" / "hop.ini");

  auto store = SettingsStore::open(dir / "conf" / "settings.ini", keys);
  Settings s = settings_snapshot(*store);
  EXPECT_EQ(s.api_url, "http://127.0.0.1:9");
  s.backup_folder = "/b";
  ASSERT_TRUE(store_settings(*store, s));
  s.log_level = "debug";
  ASSERT_TRUE(store_settings(*store, s));  // a second save finds the same links

  EXPECT_TRUE(fs::is_symlink(dir / "conf" / "settings.ini"));
  EXPECT_EQ(fs::read_symlink(dir / "conf" / "settings.ini"), "../dotfiles/hop.ini");
  EXPECT_TRUE(fs::is_symlink(dir / "dotfiles" / "hop.ini"));
  const std::string text = read_file(dir / "dotfiles" / "velmora.ini");
  EXPECT_NE(text.find("backup-folder=/b\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("log-level=debug\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("mine=kept\r\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(dir / "dotfiles" / "velmora.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing was left beside the link or the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "conf"), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dotfiles"), {}), 2);
  EXPECT_EQ(reload_settings(*store).backup_folder, "/b");
}

TEST(LinkedSettingsFile, DanglingLinkGetsItsFileAndALoopIsRefused) {
  TempDir dir;
  const KeyProtection keys{dir / "key", false};
  fs::create_symlink(dir / "elsewhere" / "settings.ini", dir / "settings.ini");
  auto store = SettingsStore::open(dir / "settings.ini", keys);
  ASSERT_TRUE(store_news_seen(*store, "2026-01-02"));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.ini"));
  EXPECT_NE(read_file(dir / "elsewhere" / "settings.ini").find("news-seen-at=2026-01-02"),
            std::string::npos);

  fs::create_symlink("b.ini", dir / "a.ini");
  fs::create_symlink("a.ini", dir / "b.ini");
  auto looped = SettingsStore::open(dir / "a.ini", keys);
  EXPECT_FALSE(store_news_seen(*looped, "x"));
  EXPECT_TRUE(fs::is_symlink(dir / "a.ini"));
  EXPECT_TRUE(fs::is_symlink(dir / "b.ini"));
}

// No-break space, em space, ideographic space: white space like any other.
TEST(UnicodeWhiteSpace, SettingsTextsAndPlainNamesAreTrimmed) {
  const std::string nbsp = "\xC2\xA0";
  const std::string em = "\xE2\x80\x83";
  const std::string ideographic = "\xE3\x80\x80";
  TempDir dir;
  const KeyProtection keys{dir / "key", false};
  auto store = SettingsStore::open(dir / "settings.ini", keys);
  Settings in = settings_snapshot(*store);
  in.api_key = "key-1" + nbsp;
  in.backup_folder = em + "/backups" + ideographic;
  in.file_backup = nbsp + "folder";
  in.log_level = "Debug" + em;
  auto stored = store_settings(*store, in);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->api_key, "key-1");
  EXPECT_EQ(stored->backup_folder, "/backups");
  EXPECT_EQ(stored->file_backup, "folder");
  EXPECT_EQ(stored->log_level, "debug");
  EXPECT_EQ(reload_settings(*store).api_key, "key-1") << "stored without the space";
  EXPECT_EQ(store_news_seen(*store, ideographic + "2026-01-02" + nbsp)->news_seen_at, "2026-01-02");

  // Written by hand, in the clear.
  write_file(dir / "settings.ini",
             "api-key=" + nbsp + "key-2" + nbsp + "\r\nac-evo-profile=" + em + "p" + em + "\r\n");
  const Settings read = reload_settings(*store);
  EXPECT_EQ(read.api_key, "key-2");
  EXPECT_EQ(read.ac_evo_profile, "p");

  const std::pair<std::string, bool> names[] = {
      {nbsp, false},
      {em + ideographic, false},
      {" " + nbsp + "\t", false},
      {nbsp + "a", true},  // only an empty rest is refused; the name is used as given
      {"a" + ideographic + "b", true},
      {"\xFF", true},  // not white space
  };
  for (const auto& [name, plain] : names) EXPECT_EQ(is_plain_name(name), plain) << name;
  EXPECT_EQ(text::trim_unicode_space("\xE2\x80\x83x\xE2\x80\x8B"), "x\xE2\x80\x8B")
      << "a zero-width space is no white space";
}

}  // namespace
}  // namespace vk
