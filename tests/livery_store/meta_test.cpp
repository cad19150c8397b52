/*
 * Checks how a livery folder's velmora.toml is read, serialized and changed, and how the
 * velmora.lock and velmora.txt markers beside it affect the lock and download state. Most tests
 * plant files in a fresh temporary folder, make one call and read the outcome back through the
 * reading functions or as raw text. An unusable file reads as absent, and the tests keep apart the
 * cases that log a warning from the silent ones. Changes go through set_folder_lock and
 * write_downloaded_meta, which keep what they do not own, while create_downloaded_folder makes a
 * new folder complete with its meta.
 */
#include "livery_store/meta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include "support/part_faults.h"
#include "support/process_tags.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

// Both set_folder_lock and write_downloaded_meta stamp this into client_version, so the
// expectations follow the build instead of a fixed text.
const std::string kVersion = VK_VERSION;

// Finds the copies by prefix, since the rest of the name is not known to the tests.
std::vector<fs::path> broken_copies(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("velmora.toml.broken-")) out.push_back(e.path());
  return out;
}

// Having no velmora.toml is an ordinary state for a folder, so a warning here would come up for
// each plain folder that is looked at.
TEST(LiveryMeta, EmptyPathAndBareFolderAreAbsentWithoutALogLine) {
  TempDir dir;
  LogCapture log;
  EXPECT_FALSE(read_livery_meta(""));
  EXPECT_EQ(livery_lock_state(""), LockState::Unknown);
  EXPECT_FALSE(is_downloaded_folder(""));
  EXPECT_FALSE(read_livery_meta(dir.path()));
  EXPECT_EQ(livery_lock_state(dir.path()), LockState::Unknown);
  EXPECT_FALSE(is_downloaded_folder(dir.path()));
  EXPECT_TRUE(log.lines().empty());
}

// One wrong value discards the whole file, not just its own key. The numbers sit right at the
// edges: 4294967296 is 2^32, one more than schema can hold, and 18446744073709551615 is 2^64 - 1,
// which fits an unsigned id but not TOML's signed 64-bit integer.
TEST(LiveryMeta, MalformedFilesWarnOnceAndCountAsAbsent) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"syntax error", "schema = = 1\n"},
      {"locked as a string", "locked = \"true\"\n"},
      {"negative schema", "schema = -1\n"},
      {"schema beyond 32 bits", "schema = 4294967296\n"},
      {"negative id", "[livery]\nid = -3\n"},
      {"id beyond 64 bits", "[livery]\nid = 18446744073709551615\n"},
      {"livery not a table", "livery = 3\n"},
      {"author not a table", "[livery]\nauthor = \"me\"\n"},
      {"game not a string", "[livery]\ngame = 1\n"},
      {"downloaded as a number", "downloaded = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "velmora.toml", c.text);
    LogCapture log;
    EXPECT_FALSE(read_livery_meta(dir.path()));
    // Must stop the test on failure, because the checks below index the first line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, log::Level::Warn);
    EXPECT_EQ(log.lines()[0].target, "velmora_korrivane_lib::sync::meta");
    EXPECT_TRUE(
        log.lines()[0].message.starts_with("Ignoring " + (dir / "velmora.toml").string() + ": "))
        << log.lines()[0].message;
  }
}

// These differ from malformed TOML in that nothing is logged: one file holds bytes that are not
// valid UTF-8, and in the other folder a directory stands where the file should be.
TEST(LiveryMeta, UnreadableFilesAreAbsentInSilence) {
  TempDir dir;
  write_file(dir / "bad-utf8" / "velmora.toml", "schema = 1\ntitle = \"\xff\xfe\"\n");
  fs::create_directories(dir / "dir-meta" / "velmora.toml");
  LogCapture log;
  EXPECT_FALSE(read_livery_meta(dir / "bad-utf8"));
  EXPECT_FALSE(read_livery_meta(dir / "dir-meta"));
  EXPECT_TRUE(log.lines().empty());
}

// Dotted keys, an inline table and a table header all add to the same livery table, so the reader
// has to work on the parsed document and not on the spelling of its lines.
TEST(LiveryMeta, ReadsAnyTomlFormAndSkipsAByteOrderMark) {
  TempDir dir;
  write_file(dir / "velmora.toml",
             "\xEF\xBB\xBF"
             "livery.id = 42\n"
             "livery.game = \"ac_evo\"\n"
             "livery.author = { name = \"Ann\" }\n"
             "downloaded = true\nschema = 4294967295\n"
             "[livery.artist]\n"
             "url = \"https://x\"\n");
  auto meta = read_livery_meta(dir.path());
  ASSERT_TRUE(meta);
  // This is 2^32 - 1, the largest schema accepted; one more makes the file malformed.
  EXPECT_EQ(meta->schema, 4294967295u);
  EXPECT_TRUE(meta->downloaded);
  // Tests that the optional is unset, which is a different state from locked = false.
  EXPECT_FALSE(meta->locked);
  ASSERT_TRUE(meta->livery);
  EXPECT_EQ(meta->livery->id, 42u);
  EXPECT_EQ(meta->livery->game, Game::AcEvo);
  EXPECT_EQ(meta->livery->author.name, "Ann");
  EXPECT_EQ(meta->livery->artist.url, "https://x");
  // Known keys must not land in extra as well, or a rewrite would put them out twice.
  EXPECT_TRUE(meta->extra.empty());
}

// The words are matched with their case, and a missing one means acc. An unknown word is not
// remembered: "rally" reads as Other and is written back as "other".
TEST(LiveryMeta, GameWords) {
  struct Case {
    const char* line;
    Game game;
    const char* written;
  } cases[] = {
      {"", Game::Acc, "acc"},
      {"game = \"acc\"\n", Game::Acc, "acc"},
      {"game = \"ac_evo\"\n", Game::AcEvo, "ac_evo"},
      {"game = \"ACC\"\n", Game::Other, "other"},
      {"game = \"AC_EVO\"\n", Game::Other, "other"},
      {"game = \"rally\"\n", Game::Other, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    write_file(dir / "velmora.toml", std::string("[livery]\nid = 1\n") + c.line);
    auto meta = read_livery_meta(dir.path());
    ASSERT_TRUE(meta && meta->livery);
    EXPECT_EQ(meta->livery->game, c.game);
    auto text = serialize_livery_meta(*meta);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(std::string("game = \"") + c.written + "\"\n"), std::string::npos);
  }
}

// A marker has to be a regular file. With both names taken by directories the state comes from
// velmora.toml alone, as the second half shows.
TEST(LiveryMeta, DirectoriesNamedLikeTheMarkersDoNotCount) {
  TempDir dir;
  fs::create_directories(dir / "velmora.lock");
  fs::create_directories(dir / "velmora.txt");
  EXPECT_EQ(livery_lock_state(dir.path()), LockState::Unknown);
  EXPECT_FALSE(is_downloaded_folder(dir.path()));
  write_file(dir / "velmora.toml", "locked = true\ndownloaded = true\n");
  EXPECT_EQ(livery_lock_state(dir.path()), LockState::Locked);
  EXPECT_TRUE(is_downloaded_folder(dir.path()));
}

// The lock file is looked at first and wins over whatever velmora.toml says. Unknown covers
// several cases alike: no meta file, one that does not set locked, and one that cannot be parsed.
TEST(LiveryMeta, LockStates) {
  struct Case {
    const char* name;
    bool lock_file;
    const char* meta;  // nullptr: no meta file
    LockState state;
  } cases[] = {
      {"lock file beats locked = false", true, "locked = false\n", LockState::LockFile},
      {"lock file without meta", true, nullptr, LockState::LockFile},
      {"locked", false, "locked = true\n", LockState::Locked},
      {"unlocked", false, "locked = false\n", LockState::Unlocked},
      {"not set", false, "schema = 1\n", LockState::Unknown},
      {"no meta", false, nullptr, LockState::Unknown},
      {"malformed meta", false, "locked = \"yes\"\n", LockState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.lock_file) write_file(dir / "velmora.lock", "");
    if (c.meta) write_file(dir / "velmora.toml", c.meta);
    EXPECT_EQ(livery_lock_state(dir.path()), c.state);
  }
}

// The marker's presence is enough, whatever its text and even against downloaded = false. A
// velmora.toml by itself is not enough, since locking a folder that was never downloaded creates
// one too.
TEST(LiveryMeta, DownloadedTest) {
  TempDir dir;
  write_file(dir / "marker" / "velmora.txt", "anything");
  write_file(dir / "marker" / "velmora.toml", "downloaded = false\n");
  write_file(dir / "meta" / "velmora.toml", "downloaded = true\n");
  write_file(dir / "foreign" / "velmora.toml", "locked = true\n");
  EXPECT_TRUE(is_downloaded_folder(dir / "marker"));
  EXPECT_TRUE(is_downloaded_folder(dir / "meta"));
  EXPECT_FALSE(is_downloaded_folder(dir / "foreign"));
}

// The order of the keys is fixed, and plain values come before the tables because in TOML a key
// after a header belongs to that table.
TEST(LiveryMeta, SerializesTheKnownLayout) {
  LiveryMeta meta;
  meta.schema = 1;
  meta.downloaded = true;
  meta.synced = "2024-01-02T03:04:05Z";
  meta.client_version = "9.9";
  LiveryInfo info;
  info.id = 123;
  info.uuid = "u-1";
  info.game = Game::AcEvo;
  info.title = "Quote \" back\\slash\ttab\x01";
  info.source = "https://s";
  info.car = "GT3";
  info.folder = "fold";
  info.author = {"Ann", "https://a"};
  info.changed = "2023-05-06T07:08:09Z";
  info.readme = "line1\nline2";
  meta.livery = info;
  // The artist was left at its defaults, yet its table is written with empty texts, so author and
  // artist both appear whenever there is a livery.
  auto text = serialize_livery_meta(meta);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "schema = 1\n"
            "downloaded = true\n"
            "synced = \"2024-01-02T03:04:05Z\"\n"
            "client_version = \"9.9\"\n"
            "\n"
            "[livery]\n"
            "id = 123\n"
            "uuid = \"u-1\"\n"
            "game = \"ac_evo\"\n"
            "title = \"Quote \\\" back\\\\slash\\ttab\\u0001\"\n"
            "source = \"https://s\"\n"
            "car = \"GT3\"\n"
            "folder = \"fold\"\n"
            "changed = \"2023-05-06T07:08:09Z\"\n"
            "readme = \"line1\\nline2\"\n"
            "\n"
            "[livery.author]\n"
            "name = \"Ann\"\n"
            "url = \"https://a\"\n"
            "\n"
            "[livery.artist]\n"
            "name = \"\"\n"
            "url = \"\"\n");

  // Without content, only schema and downloaded are written; empty texts at the top level and an
  // absent livery leave no line.
  LiveryMeta bare;
  auto bare_text = serialize_livery_meta(bare);
  ASSERT_TRUE(bare_text);
  EXPECT_EQ(*bare_text, "schema = 0\ndownloaded = false\n");
  // Once set, even false gets its line, which keeps an unlocked folder apart from one that was
  // never decided.
  bare.locked = false;
  EXPECT_EQ(*serialize_livery_meta(bare), "schema = 0\ndownloaded = false\nlocked = false\n");
}

// Serialization reports an error rather than writing a file that its own reader would refuse.
TEST(LiveryMeta, SerializationFailsOnBadTextsAndIdsBeyondSigned64Bits) {
  LiveryMeta meta;
  meta.livery = LiveryInfo{};
  // This is 2^63, the first id that TOML's signed integer cannot hold.
  meta.livery->id = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto r = serialize_livery_meta(meta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Toml);

  // The id is made valid again so that only the title can cause the second failure.
  meta.livery->id = 5;
  meta.livery->title = "bad \xff";
  r = serialize_livery_meta(meta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Toml);
}

// The input mixes the order and uses inline, dotted and array tables, so the rewrite has to bring
// them into one layout without losing a value.
TEST(LiveryMeta, ExtraKeysAndTablesSurviveARewriteInTheirPlaces) {
  TempDir dir;
  write_file(dir / "velmora.toml",
             "zeta = \"last\"\n"
             "alpha = { k = \"v\" }\n"
             "downloaded = true\n"
             "mid = 3.5\n"
             "when = 1979-05-27T07:32:00Z\n"
             "schema = 1\n"
             "dotted.key = \"d\"\n"
             "\"odd key\" = [1, \"two\", { three = 3 }]\n"
             "[zz]\n"
             "b = 2\n"
             "[zz.sub]\n"
             "c = [1, 2]\n"
             "[livery]\n"
             "folder = \"f\"\n"
             "id = 7\n"
             "own_key = 1\n"
             "[livery.author]\n"
             "name = \"A\"\n"
             "own = \"x\"\n"
             "[[arr]]\n"
             "n = 1\n"
             "[[arr]]\n"
             "n = 2\n"
             "[arr.inner]\n"
             "deep = true\n");
  // The file already has a livery table, so the empty LiveryInfo passed here is not used.
  ASSERT_TRUE(set_folder_lock(dir.path(), true, false, true, LiveryInfo{}));
  // Known keys come first, then extra plain values sorted by their bare names: mid, odd key, when,
  // zeta. Sorting with the quotes included would put "odd key" first. Extra tables follow the
  // livery tables, sorted as well, and alpha and dotted turn into tables with headers, while the
  // inline table inside the array stays inline. Only top-level extras are carried over: own_key in
  // [livery] and own in its author are not written back. An empty readme gets no line, unlike the
  // other livery texts.
  const std::string expected =
      "schema = 1\n"
      "downloaded = true\n"
      "locked = true\n"
      "client_version = \"" +
      kVersion +
      "\"\n"
      "mid = 3.5\n"
      "\"odd key\" = [1, \"two\", { three = 3 }]\n"
      "when = 1979-05-27T07:32:00Z\n"
      "zeta = \"last\"\n"
      "\n"
      "[livery]\n"
      "id = 7\n"
      "uuid = \"\"\n"
      "game = \"acc\"\n"
      "title = \"\"\n"
      "source = \"\"\n"
      "car = \"\"\n"
      "folder = \"f\"\n"
      "changed = \"\"\n"
      "\n"
      "[livery.author]\n"
      "name = \"A\"\n"
      "url = \"\"\n"
      "\n"
      "[livery.artist]\n"
      "name = \"\"\n"
      "url = \"\"\n"
      "\n"
      "[alpha]\n"
      "k = \"v\"\n"
      "\n"
      "[[arr]]\n"
      "n = 1\n"
      "\n"
      "[[arr]]\n"
      "n = 2\n"
      "\n"
      "[arr.inner]\n"
      "deep = true\n"
      "\n"
      "[dotted]\n"
      "key = \"d\"\n"
      "\n"
      "[zz]\n"
      "b = 2\n"
      "\n"
      "[zz.sub]\n"
      "c = [1, 2]\n";
  EXPECT_EQ(read_file(dir / "velmora.toml"), expected);
  // What we wrote reads back as the same document.
  auto meta = read_livery_meta(dir.path());
  ASSERT_TRUE(meta);
  // Eight top-level names are foreign: zeta, alpha, mid, when, dotted, odd key, zz and arr. The
  // sub-tables count with their parents.
  EXPECT_EQ(meta->extra.size(), 8u);
  // Writing is stable: a second pass over its own output changes nothing, so repeated lock changes
  // do not shuffle the user's keys.
  EXPECT_EQ(*serialize_livery_meta(*meta), expected);
}

// Seconds before 1970 must round down to the earlier day, so -1 is the last second of 1969. The
// year is padded to four characters and the minus sign counts as one, hence -001, while year 10000
// simply grows to five digits.
TEST(LiveryMeta, FormatsUtcTimestamps) {
  struct Case {
    std::int64_t s;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-001-12-31T23:59:59Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.s), c.text) << c.s;
}

// A service record in which each text differs, so a swapped field shows up. The service's artist
// has the address before the name, the reverse of Person, and the description, the avatar and the
// artist type have no place in LiveryInfo.
Livery sample_livery() {
  Livery l;
  l.id = 77;
  l.uuid = "uuid-77";
  l.folder_name = "my_livery";
  l.readme = "read me";
  l.description = "not kept";
  l.title = "Title";
  l.url = "https://service/l/77";
  l.changed = 1700000000;
  l.author = {"Ann", "https://a", "avatar"};
  l.artist = {"https://artist", "Bob", "other"};
  l.car = "GT3";
  l.game = Game::AcEvo;
  return l;
}

TEST(LiveryMeta, LiveryInfoFromTheServiceRecord) {
  Livery l = sample_livery();
  LiveryInfo info = livery_info_from_api(l);
  EXPECT_EQ(info.id, 77u);
  EXPECT_EQ(info.uuid, "uuid-77");
  EXPECT_EQ(info.game, Game::AcEvo);
  EXPECT_EQ(info.title, "Title");
  EXPECT_EQ(info.source, "https://service/l/77");
  EXPECT_EQ(info.car, "GT3");
  EXPECT_EQ(info.folder, "my_livery");
  EXPECT_EQ(info.author, (Person{"Ann", "https://a"}));
  EXPECT_EQ(info.artist, (Person{"Bob", "https://artist"}));
  EXPECT_EQ(info.changed, "2023-11-14T22:13:20Z");
  EXPECT_EQ(info.readme, "read me");

  // A change time of zero or below means none and gives an empty text, although
  // format_utc_timestamp could format it. The artist type "myself", in exactly this case, copies
  // the author into the artist and ignores the artist's own name and address.
  struct Case {
    std::int64_t changed;
    const char* type;
    std::string changed_text;
    Person artist;
  } cases[] = {
      {0, "myself", "", Person{"Ann", "https://a"}},
      {-5, "Myself", "", Person{"Bob", "https://artist"}},
      {1, "", "1970-01-01T00:00:01Z", Person{"Bob", "https://artist"}},
  };
  for (const auto& c : cases) {
    l.changed = c.changed;
    l.artist.type = c.type;
    info = livery_info_from_api(l);
    EXPECT_EQ(info.changed, c.changed_text);
    EXPECT_EQ(info.artist, c.artist) << c.type;
  }
}

// One row: what stands in the folder beforehand, the three flags in the order set_folder_lock
// takes them, and what must hold afterwards.
struct LockCase {
  const char* name;
  bool lock_file;
  const char* meta;  // nullptr: none
  bool locked;
  bool foreign;
  bool protect_foreign;
  bool writes;  // velmora.toml afterwards
  LockState after;
};

// Locking writes velmora.toml in each row. Unlocking writes only when there is something to
// record: locked = true has to be turned around, or a foreign folder without a setting is to be
// protected. Otherwise the file is neither created nor touched.
TEST(SetFolderLock, Table) {
  const LockCase cases[] = {
      {"lock a bare folder", false, nullptr, true, false, true, true, LockState::Locked},
      {"lock over locked = false", false, "locked = false\n", true, false, false, true,
       LockState::Locked},
      {"lock with a lock file keeps it", true, nullptr, true, false, true, true,
       LockState::LockFile},
      {"unlock a bare folder", false, nullptr, false, false, true, false, LockState::Unknown},
      {"unlock a foreign folder, protected", false, nullptr, false, true, true, true,
       LockState::Unlocked},
      {"unlock a foreign folder, not protected", false, nullptr, false, true, false, false,
       LockState::Unknown},
      {"unlock a locked folder", false, "locked = true\n", false, false, false, true,
       LockState::Unlocked},
      {"unlock an unlocked folder", false, "locked = false\n", false, true, true, false,
       LockState::Unlocked},
      {"unlock removes the lock file", true, nullptr, false, false, true, false,
       LockState::Unknown},
      {"unlock removes the lock file, meta locked", true, "locked = true\n", false, false, false,
       true, LockState::Unlocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.lock_file) write_file(dir / "velmora.lock", "");
    if (c.meta) write_file(dir / "velmora.toml", c.meta);
    const std::string before = c.meta ? c.meta : "";
    LiveryInfo info;
    info.id = 9;
    info.title = "given";
    ASSERT_TRUE(set_folder_lock(dir.path(), c.locked, c.foreign, c.protect_foreign, info));
    EXPECT_EQ(livery_lock_state(dir.path()), c.after);
    // Locking keeps an existing lock file but does not create one, and unlocking removes it. If it
    // stayed, it would go on overriding locked = false.
    EXPECT_EQ(fs::exists(dir / "velmora.lock"), c.lock_file && c.locked);
    if (c.writes) {
      auto meta = read_livery_meta(dir.path());
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->schema, 1u);
      EXPECT_EQ(meta->client_version, kVersion);
      // Compared as an optional, so an unset value fails even where false is expected.
      EXPECT_EQ(meta->locked, std::optional<bool>(c.locked));
      ASSERT_TRUE(meta->livery);
      // None of the rows has a livery table to begin with, so the given info must be taken over.
      EXPECT_EQ(meta->livery->title, "given");
      // Changing the lock must not turn a folder into a downloaded one.
      EXPECT_FALSE(meta->downloaded);
    } else if (c.meta) {
      // Equal bytes show that an already unlocked file does not even get a new schema or client
      // version.
      EXPECT_EQ(read_file(dir / "velmora.toml"), before);
    } else {
      EXPECT_FALSE(fs::exists(dir / "velmora.toml"));
    }
  }
}

// The info passed in only fills a gap. A table that is already there stays whole, so the id 5 is
// not mixed with the given title.
TEST(SetFolderLock, KeepsAnExistingLiveryTable) {
  TempDir dir;
  write_file(dir / "velmora.toml", "[livery]\nid = 5\ntitle = \"mine\"\n");
  LiveryInfo info;
  info.id = 9;
  info.title = "given";
  ASSERT_TRUE(set_folder_lock(dir.path(), true, false, true, info));
  auto meta = read_livery_meta(dir.path());
  ASSERT_TRUE(meta && meta->livery);
  EXPECT_EQ(meta->livery->id, 5u);
  EXPECT_EQ(meta->livery->title, "mine");
}

TEST(MarkerMigration, MarkerGoesAfterASuccessfulWriteOnly) {
  TempDir dir;
  write_file(dir / "ok" / "velmora.txt", "");
  ASSERT_TRUE(set_folder_lock(dir / "ok", true, false, true, LiveryInfo{}));
  EXPECT_FALSE(fs::exists(dir / "ok" / "velmora.txt"));
  // The marker's meaning has moved into the file, so the folder still counts as downloaded without
  // it.
  EXPECT_TRUE(read_livery_meta(dir / "ok")->downloaded);

  // The part file cannot be made, so the write fails.
  write_file(dir / "fail" / "velmora.txt", "");
  test::FailingParts fail({platform::part_stem(dir / "fail" / "velmora.toml")});
  auto r = set_folder_lock(dir / "fail", true, false, true, LiveryInfo{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  // The marker is then the only record of the download. Deleting it before the write had succeeded
  // would lose that state.
  EXPECT_TRUE(fs::exists(dir / "fail" / "velmora.txt"));
  EXPECT_FALSE(fs::exists(dir / "fail" / "velmora.toml"));
}

// Keys cannot be carried over from a file that does not parse, so the old bytes are kept under
// another name before a new file takes their place.
TEST(MarkerMigration, ABrokenMetaFileIsSetAsideBeforeTheWrite) {
  TempDir dir;
  write_file(dir / "velmora.toml", "locked = = true\nprecious = 1\n");
  LogCapture log;
  ASSERT_TRUE(set_folder_lock(dir.path(), true, false, true, LiveryInfo{}));
  auto aside = broken_copies(dir.path());
  // Must hold before aside[0] is read below.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "locked = = true\nprecious = 1\n");
  EXPECT_EQ(livery_lock_state(dir.path()), LockState::Locked);
  // The file is written through a part file that does not stay behind.
  EXPECT_TRUE(test::own_parts_of(dir / "velmora.toml").empty());
}

// A fresh download owns the livery table and the sync time, but the lock and foreign keys belong
// to the user and have to outlive it.
TEST(WriteDownloadedMeta, ReplacesLiveryAndSyncedAndKeepsTheLock) {
  TempDir dir;
  write_file(dir / "velmora.toml",
             "locked = true\nsynced = \"2000-01-01T00:00:00Z\"\nnote = \"kept\"\n"
             "[livery]\nid = 1\ntitle = \"old\"\n");
  write_file(dir / "velmora.txt", "");
  ASSERT_TRUE(write_downloaded_meta(dir.path(), sample_livery()));
  auto meta = read_livery_meta(dir.path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->locked, std::optional<bool>(true));
  EXPECT_TRUE(meta->downloaded);
  EXPECT_EQ(meta->schema, 1u);
  EXPECT_EQ(meta->client_version, kVersion);
  ASSERT_TRUE(meta->livery);
  // Comparing the whole table shows that it is replaced and not merged, so nothing of id 1 and its
  // old title is left.
  EXPECT_EQ(*meta->livery, livery_info_from_api(sample_livery()));
  // The new value is the current time, so only its shape is tested: it differs from the old one,
  // has the 20 characters of a stamp such as 2023-11-14T22:13:20Z and starts with 20.
  EXPECT_NE(meta->synced, "2000-01-01T00:00:00Z");
  EXPECT_EQ(meta->synced.size(), 20u);
  EXPECT_EQ(meta->synced.substr(0, 2), "20");
  EXPECT_EQ(meta->extra["note"].value_or(std::string()), "kept");
  EXPECT_FALSE(fs::exists(dir / "velmora.txt"));
}

// Writing the meta does not create the folder. Joined to an empty path, the bare file name would
// point into the working directory, so that call has to fail too.
TEST(WriteDownloadedMeta, FailsForAMissingOrEmptyFolder) {
  TempDir dir;
  auto r = write_downloaded_meta(dir / "gone", sample_livery());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_FALSE(write_downloaded_meta("", sample_livery()));
}

// A new livery folder appears with its velmora.toml or not at all, and no
// build folder is left beside it whatever happens.
TEST(CreateDownloadedFolder, MakesTheFolderWithItsMetaOrNothing) {
  // Made and Taken are both successes and differ in the returned bool: true for a new folder,
  // false when the name was already in use. Only Fails is an error.
  enum class Expect { Made, Taken, Fails };
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    Expect expect;
  };
  const std::vector<Case> cases{
      {"a new folder, parents missing", [](const fs::path&) {}, Expect::Made},
      {"a folder of the user's at the name",
       [](const fs::path& root) { write_file(root / "Liveries" / "seven" / "notes.txt", "mine"); },
       Expect::Taken},
      {"a file at the name",
       [](const fs::path& root) { write_file(root / "Liveries" / "seven", "a file"); },
       Expect::Taken},
      {"the livery folder is a file",
       [](const fs::path& root) { write_file(root / "Liveries", "a file"); }, Expect::Fails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    const fs::path folder = dir / "Liveries" / "seven";
    // Stays empty unless a folder is at the name, because in the other rows there is no notes.txt
    // to read.
    const auto before = fs::exists(folder) && fs::is_directory(folder)
                            ? std::optional<std::string>(read_file(folder / "notes.txt"))
                            : std::nullopt;
    auto made = create_downloaded_folder(folder, sample_livery());
    switch (c.expect) {
      case Expect::Made: {
        ASSERT_TRUE(made) << error_text(made.error());
        EXPECT_TRUE(*made);
        EXPECT_TRUE(is_downloaded_folder(folder));
        auto meta = read_livery_meta(folder);
        ASSERT_TRUE(meta && meta->livery);
        EXPECT_EQ(*meta->livery, livery_info_from_api(sample_livery()));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
          names.push_back(e.path().filename().string());
        // Exactly one entry, so no part file or marker has been moved in along with the meta.
        EXPECT_EQ(names, std::vector<std::string>{"velmora.toml"});
        break;
      }
      // Whatever holds the name is left alone and gets no velmora.toml, so the user's folder does
      // not start to count as downloaded.
      case Expect::Taken:
        ASSERT_TRUE(made) << error_text(made.error());
        EXPECT_FALSE(*made);
        EXPECT_FALSE(is_downloaded_folder(folder));
        if (before) {
          EXPECT_EQ(read_file(folder / "notes.txt"), *before);
        }
        break;
      case Expect::Fails:
        EXPECT_FALSE(made);
        break;
    }
    // Only the folder itself (or what was there) stands in the livery folder.
    if (fs::is_directory(dir / "Liveries")) {
      for (const auto& e : fs::directory_iterator(dir / "Liveries")) {
        EXPECT_EQ(e.path().filename(), "seven");
      }
    }
  }
}

}  // namespace
}  // namespace vk
