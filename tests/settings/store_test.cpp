/*
 * Drives SettingsStore and the functions around it through real files: settings are read from INI
 * text, held as a record in the store, changed, and written back with the API key protected. The
 * SettingsFile fixture supplies the path, the key protection and helpers that parse the file
 * again, so a test can compare the returned record, the store's snapshot and the bytes on disk.
 * StoreFromFrontEnd reuses it for store_settings and store_news_seen, which tidy incoming values
 * before saving. The other tests hand documents, words and JSON straight to the readers and
 * parsers, without a store.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/fs.h"
#include "settings/store.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// The order in which a save writes its own keys to the general section. api-url and api-basic-auth
// are not listed, because a save keeps them if the file has them but does not add them. A key
// added here also changes the line counts of 23 in the first test.
const char* const kWriteOrder[] = {
    "api-key",
    "dds-only",
    "sync-on-start",
    "pre-release",
    "log-level",
    "generate-dds",
    "dds-variants",
    "log",
    "livery-folder",
    "acc-documents-folder",
    "acc-cars-folder",
    "news-seen-at",
    "acc-enabled",
    "ac-evo-enabled",
    "ac-evo-folder",
    "ac-evo-profile",
    "ac-evo-livery-folder",
    "ac-evo-saved-cars-folder",
    "close-after-sync",
    "file-backup",
    "backup-folder",
    "protect-foreign",
    "ac-evo-livery-mode",
};

class SettingsFile : public ::testing::Test {
 protected:
  // dir has to stay the first member: path and keys are initialised from it, and members are built
  // in the order of their declaration.
  TempDir dir;
  fs::path path = dir / "conf" / "settings.ini";
  KeyProtection keys{dir / "key", false};

  // Loads the file as it is at the moment of the call, so a test writes its file first and opens
  // the store afterwards.
  std::shared_ptr<SettingsStore> open() { return SettingsStore::open(path, keys); }

  // The keys of the general section in file order.
  std::vector<std::string> file_keys() {
    auto doc = parse_ini(read_file(path));
    EXPECT_TRUE(doc);
    std::vector<std::string> out;
    for (const auto& [k, v] : doc->general) out.push_back(k);
    return out;
  }
  // The words in angle brackets keep an absent key and an unparsable file apart from an empty
  // value, which is a normal entry.
  std::string file_value(const std::string& key) {
    auto doc = parse_ini(read_file(path));
    return doc ? doc->get(key).value_or("<absent>") : "<unparsable>";
  }
};

TEST_F(SettingsFile, MissingFileGivesDefaultsSilentlyAndFirstSaveWritesTheKeysInOrder) {
  LogCapture log;
  auto store = open();
  EXPECT_EQ(settings_snapshot(*store), default_settings());
  EXPECT_EQ(settings_snapshot(*store).dds_variants, "auto");
  EXPECT_EQ(settings_snapshot(*store).file_backup, "trash");
  EXPECT_EQ(settings_snapshot(*store).ac_evo_livery_mode, "original");
  // A missing file is an ordinary first start and logs nothing, unlike a file that is there but
  // cannot be read, which logs one error.
  EXPECT_TRUE(log.lines().empty());

  ASSERT_TRUE(write_settings_ini(*store, default_settings()));
  EXPECT_EQ(file_keys(), std::vector<std::string>(std::begin(kWriteOrder), std::end(kWriteOrder)));
  std::string bytes = read_file(path);
  // An empty API key is written as an empty value and not as a protected text: api-key= and the
  // carriage return make up the nine characters.
  EXPECT_EQ(bytes.substr(0, 9), "api-key=\r");
  // One CR LF for each key of kWriteOrder and none besides, since the blank line is written only
  // ahead of a section.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 23);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\r'), 23);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file may hold the API key and a login, so only its owner may read or write it, whatever
  // the umask allows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(platform::part_path(path)));
  EXPECT_TRUE(log.contains("Settings saved to " + path.string()));
}

TEST_F(SettingsFile, SaveKeepsForeignKeysFirstAndOtherSectionsAfterAnEmptyLine) {
  // The byte order mark has to be skipped in reading, or it would become part of the first key and
  // zzz-own would not be found below.
  write_file(path,
             "\xEF\xBB\xBF"
             "zzz-own=mine\r\n"
             "dds-only=false\r\n"
             "api-url=http://127.0.0.1:9/\r\n"
             "api-basic-auth=user:pass\r\n"
             "[extra]\r\n"
             "inner=1\r\n");
  auto store = open();
  Settings s = settings_snapshot(*store);
  EXPECT_FALSE(s.dds_only);
  EXPECT_EQ(s.api_url, "http://127.0.0.1:9/");
  EXPECT_EQ(s.api_basic_auth, "user:pass");
  // Backslashes are written and read as they stand, with no escaping, so a Windows path survives
  // the round trip.
  s.livery_folder = "D:\\Liveries\\ACC";
  ASSERT_TRUE(write_settings_ini(*store, s));

  std::string bytes = read_file(path);
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
  // dds-only is a key the save writes itself, so it leaves its place after zzz-own and moves into
  // the block of kWriteOrder. The three keys that are only kept stay in front in their old order.
  std::vector<std::string> expected = {"zzz-own", "api-url", "api-basic-auth"};
  expected.insert(expected.end(), std::begin(kWriteOrder), std::end(kWriteOrder));
  EXPECT_EQ(file_keys(), expected);
  EXPECT_NE(bytes.find("ac-evo-livery-mode=original\r\n\r\n[extra]\r\ninner=1\r\n"),
            std::string::npos);
  EXPECT_EQ(file_value("livery-folder"), "D:\\Liveries\\ACC");
  EXPECT_EQ(file_value("zzz-own"), "mine");
  EXPECT_EQ(reload_settings(*store).livery_folder, "D:\\Liveries\\ACC");
}

TEST_F(SettingsFile, ApiKeyIsProtectedInTheFileAndInTheLogAndReadsBack) {
  const std::string key = "k3y-0123456789abcdef";
  LogCapture log;
  auto store = open();
  Settings s = default_settings();
  s.api_key = key;
  ASSERT_TRUE(write_settings_ini(*store, s));
  std::string bytes = read_file(path);
  EXPECT_EQ(bytes.find(key), std::string::npos);
  // The five characters vkp1: mark a protected value; without them the text would be read as a key
  // in the clear.
  EXPECT_EQ(file_value("api-key").substr(0, 5), "vkp1:");
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(key), std::string::npos);

  // Checks both ways back to the key: a reload through the same store, and a second store that has
  // nothing but the two files to go by.
  EXPECT_EQ(reload_settings(*store).api_key, key);
  EXPECT_EQ(SettingsStore::open(path, keys)->settings.api_key, key);
  // The key file is private, in a private folder of its own.
  struct stat st {};
  ASSERT_EQ(stat((dir / "key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(dir / "key")) {
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(SettingsFile, KeyInTheClearReadsAndTheNextSaveProtectsIt) {
  write_file(path, "api-key=  plain-key-written-by-hand \r\n");
  auto store = open();
  EXPECT_EQ(settings_snapshot(*store).api_key, "plain-key-written-by-hand");
  // Saving the unchanged snapshot is enough, because protection is part of every write and does
  // not depend on the key having been changed.
  ASSERT_TRUE(write_settings_ini(*store, settings_snapshot(*store)));
  EXPECT_EQ(read_file(path).find("plain-key-written-by-hand"), std::string::npos);
  EXPECT_EQ(reload_settings(*store).api_key, "plain-key-written-by-hand");
}

TEST_F(SettingsFile, KeyProtectedUnderAnotherKeyReadsEmptyWithAWarningThatHidesIt) {
  auto store = open();
  Settings s = default_settings();
  s.api_key = "secret-of-someone-else";
  ASSERT_TRUE(write_settings_ini(*store, s));
  // A genuine protected text, so that the cases below fail because of the key or the damage and
  // not because of an invented format.
  const std::string stored = file_value("api-key");

  struct Case {
    const char* name;
    KeyProtection keys;
    std::string value;
  };
  TempDir other;
  // Another account's key folder holds its own key.
  ASSERT_TRUE(protect_secret(KeyProtection{other / "key", false}, "x"));
  // The first two cases leave the text whole and change the key: one folder holds a key that does
  // not match, the other holds none. The last two have the right key but a spoiled text. All four
  // must end alike, with an empty key and no failure of the whole read.
  const Case cases[] = {
      {"another key", KeyProtection{other / "key", false}, stored},
      {"no key at all", KeyProtection{other / "none", false}, stored},
      {"damaged text", keys, "vkp1:%%%not-base64"},
      {"cut text", keys, stored.substr(0, stored.size() - 8)},
  };
  for (const auto& c : cases) {
    LogCapture log;
    IniDocument doc;
    doc.set("api-key", c.value);
    Settings read = read_settings_ini(doc, c.keys);
    EXPECT_EQ(read.api_key, "") << c.name;
    // Exactly one warning: the loss of the key is neither silent nor reported twice.
    EXPECT_EQ(log.count(log::Level::Warn), 1u) << c.name;
    for (const auto& line : log.lines()) {
      // substr(5) skips the prefix vkp1:, which a message may mention; the payload behind it must
      // stay out of the log.
      EXPECT_EQ(line.message.find(c.value.substr(5)), std::string::npos) << c.name;
      EXPECT_EQ(line.message.find("secret-of-someone-else"), std::string::npos) << c.name;
    }
  }
}

TEST_F(SettingsFile, ValuesWithLineBreaksOrNulAreRefusedAndTheFileStaysTheSame) {
  auto store = open();
  ASSERT_TRUE(write_settings_ini(*store, default_settings()));
  const std::string before = read_file(path);
  // The text with the NUL is built with its length of 3, since a bare literal would end after the
  // a. The last value would add a line injected=1 to the file if it were written as given.
  const std::string bad[] = {"a\rb", "a\nb", std::string("a\0b", 3), "x\r\ninjected=1"};
  // Pointers to members let one loop try each bad value in several fields. api_key is among them
  // although the file gets only its protected form, so the clear value has to be checked too.
  std::string Settings::*members[] = {&Settings::api_key, &Settings::livery_folder,
                                      &Settings::news_seen_at, &Settings::log};
  for (auto member : members) {
    for (const auto& value : bad) {
      Settings s = default_settings();
      s.*member = value;
      auto r = write_settings_ini(*store, s);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Ini);
      EXPECT_EQ(read_file(path), before);
      // The store's record must stay as it was along with the file, or the next save would carry
      // the refused value again.
      EXPECT_EQ(settings_snapshot(*store), default_settings());
    }
  }
  Settings s = default_settings();
  // Trimming removes only the outer spaces. The break inside is left and must lead to a refusal,
  // also on the way through store_settings.
  s.livery_folder = " x\ninjected=1 ";
  EXPECT_FALSE(store_settings(*store, s));
  EXPECT_FALSE(store_news_seen(*store, "2024\r\nx=1"));
  EXPECT_EQ(read_file(path), before);
}

TEST_F(SettingsFile, UnreadableFileGivesDefaultsOneErrorAndIsSetAsideBeforeASave) {
  struct Case {
    const char* name;
    bool folder;
    std::string bytes;
  };
  // The first two files begin with a good line and still give plain defaults: one bad line
  // discards the whole file, not just itself. The third case has a folder where the file should
  // be.
  const Case cases[] = {
      {"not UTF-8", false, "api-url=http://keep.me/\r\nlivery-folder=\xff\xfe\r\n"},
      {"no separator", false, "api-basic-auth=u:p\r\nthis line is not ini\r\n"},
      {"a folder", true, ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path p = d / "settings.ini";
    if (c.folder) {
      fs::create_directories(p);
      write_file(p / "inside.txt", "kept");
    } else {
      write_file(p, c.bytes);
    }
    LogCapture log;
    auto store = SettingsStore::open(p, keys);
    EXPECT_EQ(settings_snapshot(*store), default_settings()) << c.name;
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_EQ(log.lines()[0].level, log::Level::Error);
    EXPECT_EQ(log.lines()[0].target, "velmora_korrivane_lib::settings");
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message and leaves the reason after the colon open.
    EXPECT_EQ(log.lines()[0].message.rfind("Could not load settings from " + p.string() + ": ", 0),
              0u)
        << log.lines()[0].message;

    // The save has to move the unread original away before it writes, or settings such as api-url
    // that the program never got to see would be lost.
    ASSERT_TRUE(write_settings_ini(*store, default_settings())) << c.name;
    EXPECT_TRUE(parse_ini(read_file(p))) << c.name;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(d.path())) {
      if (e.path().filename().string().rfind("settings.ini.broken-", 0) == 0)
        aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << c.name;
    // What is set aside is the original itself, with its bad bytes, and a folder keeps what is
    // inside it.
    if (c.folder)
      EXPECT_EQ(read_file(aside[0] / "inside.txt"), "kept");
    else
      EXPECT_EQ(read_file(aside[0]), c.bytes);
  }
}

// The store remembers that its load failed and goes by that, not by the state of the file at the
// time of the save. Its record holds only defaults, so writing over the mended file would wipe out
// the user's values.
TEST_F(SettingsFile, FileUnreadableAtLoadIsSetAsideEvenWhenMendedSince) {
  write_file(path, "api-url=\xff\r\n");
  auto store = open();
  write_file(path, "api-url=http://mended/\r\n");  // the user mends it while the program runs
  ASSERT_TRUE(write_settings_ini(*store, default_settings()));
  bool kept = false;
  // The name after broken- is not fixed, so the file is found by its prefix. kept becomes true
  // only if it holds the mended text, not the one with the bad byte.
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    if (e.path().filename().string().rfind("settings.ini.broken-", 0) == 0)
      kept = read_file(e.path()) == "api-url=http://mended/\r\n";
  }
  EXPECT_TRUE(kept);
}

TEST_F(SettingsFile, ReadableFileIsNotSetAside) {
  write_file(path, "dds-only=no\r\n");
  auto store = open();
  ASSERT_TRUE(write_settings_ini(*store, settings_snapshot(*store)));
  // After a good load the record already carries what the file said, so the save replaces the file
  // without leaving a copy beside it.
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find("broken"), std::string::npos);
}

TEST_F(SettingsFile, FailedWriteKeepsTheRecordAndReloadFollowsTheFile) {
  // A plain file in place of the parent folder makes the write fail for every user, even root, for
  // whom permission bits would not be an obstacle.
  write_file(dir / "blocker", "a file where a folder is needed");
  // Built with the constructor instead of open, so no load comes before the save and the only
  // error is that of the write.
  SettingsStore store(dir / "blocker" / "settings.ini", {}, default_settings(), keys);
  Settings s = default_settings();
  s.livery_folder = "/x";
  auto r = write_settings_ini(store, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_message(r.error()).key, "backend.error.io");
  // The record takes new values only once the file is written; after a failed write the snapshot
  // must not show /x.
  EXPECT_EQ(settings_snapshot(store), default_settings());

  auto good = open();
  ASSERT_TRUE(write_settings_ini(*good, s));
  EXPECT_EQ(reload_settings(*good).livery_folder, "/x");
  // With the file gone a reload gives defaults, and the store's own record follows, so /x does not
  // live on in memory.
  fs::remove(path);
  EXPECT_EQ(reload_settings(*good), default_settings());
  EXPECT_EQ(settings_snapshot(*good), default_settings());
}

TEST_F(SettingsFile, KeyThatCannotBeProtectedIsNeverWrittenInTheClear) {
  // A file stands where a parent of the key folder is needed, so no key can be made. The settings
  // path itself can be written, so its absence at the end shows that the failed protection stopped
  // the save before anything reached the disk.
  write_file(dir / "keyblock", "file");
  SettingsStore store(path, {}, default_settings(), KeyProtection{dir / "keyblock" / "k", false});
  Settings s = default_settings();
  s.api_key = "must-not-leak";
  EXPECT_FALSE(write_settings_ini(store, s));
  EXPECT_FALSE(fs::exists(path));
}

TEST(SettingsRead, FlagWords) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Words for true count in any case and with outer spaces; an empty value and a word such as
  // maybe count as false, not as the default.
  const Case cases[] = {{"0", false},     {"no", false}, {"False", false}, {"", false},
                        {"maybe", false}, {"Y", true},   {" on ", true},   {"TRUE", true},
                        {"1", true},      {"t", true},   {"yes", true}};
  for (const auto& c : cases) {
    IniDocument doc;
    doc.set("dds-only", c.value);
    // The two flags have opposite defaults, true for dds-only and false for sync-on-start, so a
    // value that was ignored would show in one of them.
    doc.set("sync-on-start", c.value);
    // The document has no api-key, so the key folder that does not exist is no obstacle to the
    // read.
    Settings s = read_settings_ini(doc, KeyProtection{"/nonexistent", false});
    EXPECT_EQ(s.dds_only, c.expected) << c.value;
    EXPECT_EQ(s.sync_on_start, c.expected) << c.value;
  }
  // An absent key is not the same as an empty one: it leaves the default, which is true here,
  // while the empty value above gave false.
  EXPECT_TRUE(read_settings_ini(IniDocument{}, KeyProtection{"/nonexistent", false}).dds_only);
}

TEST(SettingsRead, TextsAreTrimmedAndNormalised) {
  auto doc = parse_ini(
      "file-backup=Folder \r\nac-evo-livery-mode= TEAM-copies\r\ndds-variants=2, 0,x,1 ,1\r\n"
      "log-level= Debug \r\nlog= mine.log\r\nbackup-folder=\"C:\\Backups\"\r\n");
  ASSERT_TRUE(doc);
  Settings s = read_settings_ini(*doc, KeyProtection{"/nonexistent", false});
  EXPECT_EQ(s.file_backup, "folder");
  EXPECT_EQ(s.ac_evo_livery_mode, "team-copies");
  EXPECT_EQ(s.dds_variants, "0,1,2");
  EXPECT_EQ(s.log_level, "Debug");  // as written, only trimmed
  EXPECT_EQ(s.log, "mine.log");
  // parse_ini takes off the quotes, and the backslashes inside them are kept as they are.
  EXPECT_EQ(s.backup_folder, "C:\\Backups");
}

TEST(SettingsParsers, FileBackupWords) {
  // Case and outer spaces do not matter. bin and the empty text both give Trash, so a missing word
  // does not turn backups off.
  const std::pair<const char*, FileBackup> cases[] = {
      {"none", FileBackup::None},   {" NONE ", FileBackup::None}, {"Folder ", FileBackup::Folder},
      {"trash", FileBackup::Trash}, {"bin", FileBackup::Trash},   {"", FileBackup::Trash}};
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_file_backup(text), mode) << text;
  // Each mode has one word on the way back, so bin, once parsed and turned into a word again,
  // becomes trash.
  EXPECT_EQ(file_backup_word(FileBackup::None), "none");
  EXPECT_EQ(file_backup_word(FileBackup::Trash), "trash");
  EXPECT_EQ(file_backup_word(FileBackup::Folder), "folder");
}

TEST(SettingsParsers, LiveryModeWords) {
  // The hyphen is part of the word: own car with a space is not recognised and ends as original,
  // just like the empty text.
  const std::pair<const char*, const char*> cases[] = {{"own-car", "own-car"},
                                                       {" Team-Copies", "team-copies"},
                                                       {"original", "original"},
                                                       {"own car", "original"},
                                                       {"", "original"}};
  for (const auto& [text, word] : cases) EXPECT_EQ(normalize_ac_evo_livery_mode(text), word);
}

TEST(SettingsParsers, DdsVariantLists) {
  // Items are split at commas, trimmed and read as whole numbers, with a sign or leading
  // underscores allowed. What is no number or lies outside 0 to 2 is dropped, and the rest is
  // sorted without duplicates. So "2, 0,x, 1 ,1" loses x and one 1 and gives 0,1,2, while in
  // "3,-1,1.0," nothing is left and the result is auto. A number too large for an integer drops
  // out alone and does not spoil the 1 beside it.
  const std::pair<const char*, const char*> cases[] = {{"auto", "auto"},
                                                       {"AUTO", "auto"},
                                                       {"", "auto"},
                                                       {"  ", "auto"},
                                                       {"x,y", "auto"},
                                                       {"2, 0,x, 1 ,1", "0,1,2"},
                                                       {"_1", "1"},
                                                       {"+2", "2"},
                                                       {"-0", "0"},
                                                       {"3,-1,1.0,", "auto"},
                                                       {"__2,,0", "0,2"},
                                                       {"0,2", "0,2"},
                                                       {"99999999999999999999,1", "1"},
                                                       {"1 2", "auto"},
                                                       {"- 1", "auto"},
                                                       {"+", "auto"}};
  for (const auto& [text, normal] : cases)
    EXPECT_EQ(normalize_dds_variants(text), normal) << "'" << text << "'";
  // auto has no list of its own, and the missing value tells a caller so; an empty vector would
  // look like a choice of no variants.
  EXPECT_EQ(parse_dds_variants("auto"), std::nullopt);
  EXPECT_EQ(parse_dds_variants("2,0"), (std::vector<int>{0, 2}));
}

TEST(SettingsParsers, LogLevelFilterIsAnExactMatch) {
  // Nothing is trimmed or lowered here, so Info and info with a leading space fall back to Warn,
  // as do off and the empty text. Callers have to pass the word in its stored lower-case form.
  const std::pair<const char*, log::Level> cases[] = {
      {"trace", log::Level::Trace}, {"debug", log::Level::Debug}, {"info", log::Level::Info},
      {"error", log::Level::Error}, {"warn", log::Level::Warn},   {"", log::Level::Warn},
      {"off", log::Level::Warn},    {"Info", log::Level::Warn},   {" info", log::Level::Warn}};
  for (const auto& [text, level] : cases) EXPECT_EQ(log_level_filter(text), level) << text;
}

class StoreFromFrontEnd : public SettingsFile {};

TEST_F(StoreFromFrontEnd, LogLevelRules) {
  struct Case {
    const char* current_log;
    const char* incoming_level;
    const char* level;
    const char* log;
  };
  // The level decides about both fields. off in any case or an empty level clears level and log;
  // another level keeps the log name already stored, or puts in debug.log if there is none. So
  // mine.log stays with warn and is gone with OFF, and an empty name with " Debug " becomes
  // debug.log.
  const Case cases[] = {
      {"", " Debug ", "debug", "debug.log"}, {"mine.log", "off", "", ""},
      {"mine.log", "OFF", "", ""},           {"mine.log", "warn", "warn", "mine.log"},
      {"", "warn", "warn", "debug.log"},     {"mine.log", "", "", ""},
  };
  for (const auto& c : cases) {
    auto store = open();
    Settings current = default_settings();
    current.log_level = "info";
    current.log = c.current_log;
    // write_settings_ini stores the record as given, which allows a level of info with an empty
    // log; store_settings would have filled in debug.log.
    ASSERT_TRUE(write_settings_ini(*store, current));
    Settings incoming = default_settings();
    incoming.log_level = c.incoming_level;
    // This name appears in none of the expected results: the log name is taken from the stored
    // record, not from the incoming one.
    incoming.log = "ignored.log";
    auto r = store_settings(*store, incoming);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->log_level, c.level) << c.incoming_level;
    EXPECT_EQ(r->log, c.log) << c.incoming_level;
  }
}

TEST_F(StoreFromFrontEnd, OnlyApiKeyGivenKeepsNewsAndFileOnlyMembers) {
  write_file(path,
             "news-seen-at=2024-05-01T10:00:00Z\r\napi-url=http://a/\r\nlog-level=info\r\n"
             "log=x.log\r\nacc-enabled=false\r\n");
  auto store = open();
  // Members missing from the JSON get their defaults, so the record arrives complete and no longer
  // shows what was sent. Only news_seen_at and the members that exist in the file alone are
  // carried over from the store.
  auto incoming = read_settings_json(nlohmann::json::parse(R"({"apiKey":"  abc  "})"));
  ASSERT_TRUE(incoming);
  auto r = store_settings(*store, *incoming);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->api_key, "abc");
  EXPECT_EQ(r->news_seen_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(r->api_url, "http://a/");
  EXPECT_TRUE(r->acc_enabled);  // the JSON default, as sent
  // The level was not sent and is therefore empty, which counts as off: the stored info and x.log
  // are both cleared.
  EXPECT_EQ(r->log_level, "");
  EXPECT_EQ(r->log, "");
  EXPECT_EQ(file_value("api-url"), "http://a/");
}

TEST_F(StoreFromFrontEnd, IncomingTextsAreTrimmedAndNormalised) {
  auto store = open();
  Settings in = default_settings();
  in.livery_folder = "  /games/liveries ";
  in.backup_folder = " /b ";
  in.dds_variants = " 2,1 ";
  in.file_backup = "NONE";
  in.ac_evo_livery_mode = "Own-Car";
  // The incoming date is dropped and the stored one kept, here an empty one, because
  // store_news_seen is the call that changes it.
  in.news_seen_at = "changed";
  auto r = store_settings(*store, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->livery_folder, "/games/liveries");
  EXPECT_EQ(r->backup_folder, "/b");
  EXPECT_EQ(r->dds_variants, "1,2");
  EXPECT_EQ(r->file_backup, "none");
  EXPECT_EQ(r->ac_evo_livery_mode, "own-car");
  EXPECT_EQ(r->news_seen_at, "");
}

TEST_F(StoreFromFrontEnd, NewsSeenIsTrimmedAndNothingElseChanges) {
  write_file(path, "log-level=Debug\r\nfile-backup=bin\r\n");
  auto store = open();
  auto r = store_news_seen(*store, "  2024-06-01T00:00:00Z ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->news_seen_at, "2024-06-01T00:00:00Z");
  // Unlike store_settings, this call leaves the other members as they were read, so Debug keeps
  // its capital letter.
  EXPECT_EQ(r->log_level, "Debug");
  EXPECT_EQ(file_value("news-seen-at"), "2024-06-01T00:00:00Z");
  // An empty text is not refused or skipped; it clears the stored date.
  EXPECT_EQ(store_news_seen(*store, "")->news_seen_at, "");
}

TEST_F(StoreFromFrontEnd, NewsSeenAlreadyStoredLeavesTheFileAlone) {
  const std::string text = "news-seen-at=2024-06-01T00:00:00Z\r\nlog-level=Debug\r\n";
  write_file(path, text);
  auto store = open();
  // The file changed behind the store's back: a write would replace it.
  write_file(path, text + "; mine\r\n");
  // The second spelling differs only in its outer spaces, so the comparison with the stored date
  // has to come after the trimming.
  for (const char* same : {"2024-06-01T00:00:00Z", "  2024-06-01T00:00:00Z "}) {
    auto r = store_news_seen(*store, same);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->news_seen_at, "2024-06-01T00:00:00Z");
    EXPECT_EQ(read_file(path), text + "; mine\r\n");
  }
  // A different date does reach the file, so the calls above left it alone because the date was
  // equal and not because the store could not write.
  ASSERT_TRUE(store_news_seen(*store, "2024-06-02T00:00:00Z"));
  EXPECT_EQ(file_value("news-seen-at"), "2024-06-02T00:00:00Z");
}

TEST(SettingsJson, WritesAllMembersInOrder) {
  Settings s = default_settings();
  s.api_key = "k";
  s.api_url = "file only";
  // Compares the dumped text because the order of the members counts. It is not that of the file:
  // protectForeign comes before fileBackup here, but after backup-folder there.
  EXPECT_EQ(settings_to_json(s).dump(),
            R"({"apiKey":"k","ddsOnly":true,"syncOnStart":false,"preRelease":false,)"
            R"("logLevel":"","generateDds":false,"ddsVariants":"auto","log":"",)"
            R"("liveryFolder":"","accDocumentsFolder":"","accCarsFolder":"","newsSeenAt":"",)"
            R"("accEnabled":true,"acEvoEnabled":true,"acEvoFolder":"","acEvoProfile":"",)"
            R"("acEvoLiveryFolder":"","acEvoSavedCarsFolder":"","protectForeign":true,)"
            R"("fileBackup":"trash","backupFolder":"","closeAfterSync":false,)"
            R"("acEvoLiveryMode":"original"})");
  auto back = read_settings_json(nlohmann::json::parse(settings_to_json(s).dump()));
  ASSERT_TRUE(back);
  // api_url is not part of the JSON and cannot come back, so it is cleared before the rest is
  // compared.
  s.api_url.clear();
  EXPECT_EQ(*back, s);
}

TEST(SettingsJson, WrongTypesFail) {
  // null is not the same as absent: a missing member takes its default, while null fails like a
  // number or a text in the wrong place. A value that is no object at all fails as well.
  const char* bad[] = {R"({"ddsOnly":"true"})",
                       R"({"apiKey":null})",
                       R"({"apiKey":5})",
                       R"("settings")",
                       R"(null)",
                       R"(true)",
                       R"(12)"};
  for (const char* text : bad) {
    auto r = read_settings_json(nlohmann::json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::Json);
  }
  // The "x" is not parsed here but converted to a JSON string, so this is again a value that is no
  // object.
  EXPECT_NE(read_settings_json("x").error().detail.find("struct Settings"), std::string::npos);
  // Unknown members are skipped without an error. apiUrl is treated as one of them, so JSON cannot
  // change an address that belongs to the file alone.
  auto unknown = read_settings_json(nlohmann::json::parse(R"({"other":1,"apiUrl":"x"})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, default_settings());
}

}  // namespace
}  // namespace vk
