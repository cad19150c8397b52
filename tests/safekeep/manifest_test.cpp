/*
 * Tests the JSON manifest that a backup run keeps, from its text form up to the folders it lives
 * in. The first tests feed text to the parser and compare the serializer's output byte for byte.
 * The middle ones record entries through a context, from threads and from separate processes, then
 * read the manifest back from the run folder. The last ones lay out run folders with names derived
 * from times, trigger pruning by a removal or directly, and compare the folders left. A context
 * prunes once, so tests that need a fresh pruning make a new context.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "safekeep/manifest.h"
#include "safekeep/remove.h"
#include "support/process_tags.h"
#include "support/temp_dir.h"

namespace vk::test {

namespace fs = std::filesystem;

namespace {

// One entry with the keys the parser demands, left without its closing brace so that a case can
// append more keys before it closes the object with "}".
const char* kEntry = R"({"path":"/a/b","action":"removed","kept":"folder","area":"other","time":5)";

// Each case pairs a text with a check of the parsed result. Together they fix the defaults of
// absent keys and the points where the reader is lenient.
TEST(ManifestRead, AcceptsWhatTheFormatAllows) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Manifest&)> check;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}",
       [](const Manifest& m) {
         // Absent keys leave zero values, so a manifest without a schema reads as schema 0 and is
         // not an error.
         EXPECT_EQ(m.schema, 0u);
         EXPECT_EQ(m.started, 0);
         EXPECT_TRUE(m.entries.empty());
       }},
      {"entry without dir is a file", std::string(R"({"entries":[)") + kEntry + "}]}",
       [](const Manifest& m) {
         ASSERT_EQ(m.entries.size(), 1u);
         EXPECT_FALSE(m.entries[0].dir);
         EXPECT_FALSE(m.entries[0].backup);
       }},
      {"livery null reads as none",
       std::string(R"({"entries":[)") + kEntry + R"(,"livery":null,"backup":null}]})",
       [](const Manifest& m) { EXPECT_FALSE(m.entries.at(0).livery); }},
      {"ac-evo with a hyphen is other",
       std::string(R"({"entries":[)") + kEntry + R"(,"livery":{"game":"ac-evo"}}]})",
       [](const Manifest& m) {
         ASSERT_TRUE(m.entries.at(0).livery);
         // A game name that the reader does not know falls back to Other and does not fail the
         // parse, while a livery with no game at all reads as Acc, as the next case shows.
         EXPECT_EQ(m.entries[0].livery->game, Game::Other);
         EXPECT_EQ(m.entries[0].livery->id, 0);
       }},
      {"livery without game is acc",
       std::string(R"({"entries":[)") + kEntry + R"(,"livery":{"id":7}}]})",
       [](const Manifest& m) { EXPECT_EQ(m.entries.at(0).livery->game, Game::Acc); }},
      {"unknown keys are skipped, even twice",
       R"({"x":[1,{"y":2}],"x":"again","schema":4294967295})",
       [](const Manifest& m) { EXPECT_EQ(m.schema, 4294967295u); }},
      {"negative times",
       std::string(R"({"started":-5,"entries":[)") + kEntry +
           R"(,"restored":-9223372036854775808}]})",
       [](const Manifest& m) {
         EXPECT_EQ(m.started, -5);
         // The lowest 64-bit value must survive. A reader that parses the digits first and negates
         // afterwards would overflow, since +9223372036854775808 does not fit.
         EXPECT_EQ(*m.entries.at(0).restored, INT64_MIN);
       }},
      {"white space after the value", "{}\n\t ", [](const Manifest&) {}},
      {"the Trash item and the run's maker",
       std::string(R"({"made_by":"12-34","entries":[)") + kEntry +
           R"(,"trash_item":"/t/files/b"}]})",
       [](const Manifest& m) {
         EXPECT_EQ(m.made_by, "12-34");
         EXPECT_EQ(m.entries.at(0).trash_item, "/t/files/b");
       }},
      {"the Trash item and the maker as null read as none",
       std::string(R"({"made_by":null,"entries":[)") + kEntry + R"(,"trash_item":null}]})",
       [](const Manifest& m) {
         EXPECT_FALSE(m.made_by);
         EXPECT_FALSE(m.entries.at(0).trash_item);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_manifest(c.text);
    // A failed parse ends the whole test here, because the check below dereferences the result.
    ASSERT_TRUE(m) << m.error().detail;
    c.check(*m);
  }
}

// Each text must fail as a Json error. A key the reader knows may appear once only, at the top
// level, in an entry and in a livery alike, whereas unknown keys may repeat. Numbers are held to
// their type, so 1.0 is no time, and 9223372036854775808 is one past the 64-bit maximum.
TEST(ManifestRead, RefusesHostileOrBrokenText) {
  // A std::string copy, so that the literals in the table can be joined to it with plus. It
  // already holds a path, which is why appending a second one makes a duplicate.
  const std::string e = kEntry;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"top-level string", R"("manifest")"},
      {"top-level array", "[]"},
      {"not JSON", "{"},
      {"trailing bytes", "{} x"},
      {"two values", "{}{}"},
      {"entry without time",
       R"({"entries":[{"path":"/a","action":"removed","kept":"folder","area":"other"}]})"},
      {"entry without path",
       R"({"entries":[{"action":"removed","kept":"folder","area":"other","time":1}]})"},
      {"unknown action",
       R"({"entries":[{"path":"/a","action":"moved","kept":"folder","area":"other","time":1}]})"},
      {"unknown kept",
       R"({"entries":[{"path":"/a","action":"removed","kept":"cloud","area":"other","time":1}]})"},
      {"time as text",
       R"({"entries":[{"path":"/a","action":"removed","kept":"folder","area":"o","time":"1"}]})"},
      {"time with fraction",
       R"({"entries":[{"path":"/a","action":"removed","kept":"folder","area":"o","time":1.0}]})"},
      {"time beyond i64",
       R"({"entries":[{"path":"/a","action":"removed","kept":"folder","area":"o","time":9223372036854775808}]})"},
      {"dir as number", R"({"entries":[)" + e + R"(,"dir":1}]})"},
      {"duplicate path", R"({"entries":[)" + e + R"(,"path":"/etc/passwd"}]})"},
      {"duplicate started", R"({"started":1,"started":2})"},
      {"duplicate livery id", R"({"entries":[)" + e + R"(,"livery":{"id":1,"id":2}}]})"},
      {"negative schema", R"({"schema":-1})"},
      {"schema beyond u32", R"({"schema":4294967296})"},
      {"entries not a list", R"({"entries":{}})"},
      {"entry not an object", R"({"entries":["x"]})"},
      {"livery not an object", R"({"entries":[)" + e + R"(,"livery":"x"}]})"},
      {"duplicate trash item",
       R"({"entries":[)" + e + R"(,"trash_item":"/a","trash_item":"/b"}]})"},
      {"trash item as number", R"({"entries":[)" + e + R"(,"trash_item":1}]})"},
      {"duplicate maker", R"({"made_by":"1-2","made_by":"3-4"})"},
      {"maker as number", R"({"made_by":12})"},
      {"path as number",
       R"({"entries":[{"path":1,"action":"removed","kept":"folder","area":"o","time":1}]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto m = parse_manifest(text);
    EXPECT_FALSE(m);
    // The error is read only when there is one, so a text wrongly accepted fails the expectation
    // above and the loop goes on to the next case.
    if (!m) {
      EXPECT_EQ(m.error().kind, ErrorKind::Json);
    }
  }
}

// Compares the exact text, so a change of key order, indentation or omission rules shows up here.
// Parsing the text back must give an equal manifest.
TEST(ManifestWrite, FormIsPrettyOrderedAndRoundTrips) {
  Manifest m;
  m.schema = 1;
  m.started = 100;
  Entry e;
  e.path = "/x/Some Livery";
  e.dir = true;
  e.area = "acc/liveries";
  e.backup = "acc/liveries/Some Livery";
  e.time = 101;
  // The quote inside the title must come out escaped, and AcEvo must be spelled "ac_evo" with an
  // underscore, the spelling that reads back as the same game.
  e.livery = LiveryRef{"/x/Some Livery", 42, "T\"itle", Game::AcEvo};
  e.restored = 102;
  m.entries.push_back(e);
  // This entry sets none of the optional fields. Its backup, livery and restored keys are left out
  // of the text, while dir and time are written even as false and 0.
  Entry bare;
  bare.path = "/y";
  bare.kept = KeptIn::Trash;
  bare.action = BackupAction::Replaced;
  bare.area = "other";
  m.entries.push_back(bare);
  auto text = serialize_manifest(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\n  \"schema\": 1,\n  \"started\": 100,\n  \"entries\": [\n    {\n      \"path\": "
      "\"/x/Some Livery\",\n"
      "      \"dir\": true,\n      \"action\": \"removed\",\n      \"kept\": \"folder\",\n"
      "      \"area\": \"acc/liveries\",\n      \"backup\": \"acc/liveries/Some Livery\",\n"
      "      \"time\": 101,\n      \"livery\": {\n        \"folder\": \"/x/Some Livery\",\n"
      "        \"id\": 42,\n        \"title\": \"T\\\"itle\",\n        \"game\": \"ac_evo\"\n      "
      "},\n"
      "      \"restored\": 102\n    },\n    {\n      \"path\": \"/y\",\n      \"dir\": false,\n"
      "      \"action\": \"replaced\",\n      \"kept\": \"trash\",\n      \"area\": \"other\",\n"
      "      \"time\": 0\n    }\n  ]\n}");
  auto back = parse_manifest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // An empty manifest still writes schema, started and an empty list on one line, but no made_by
  // key.
  EXPECT_EQ(*serialize_manifest(Manifest{}),
            "{\n  \"schema\": 0,\n  \"started\": 0,\n  \"entries\": []\n}");

  // The maker follows `started`, the Trash item `backup`'s place.
  Manifest trashed;
  trashed.made_by = "12-34";
  // Reuses the bare entry, so the one new key in its text is trash_item, standing between area and
  // time.
  bare.trash_item = "/t/files/y";
  trashed.entries.push_back(bare);
  text = serialize_manifest(trashed);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"schema\": 0,\n  \"started\": 0,\n  \"made_by\": \"12-34\",\n  \"entries\": "
            "[\n    {\n      \"path\": \"/y\",\n      \"dir\": false,\n      \"action\": "
            "\"replaced\",\n      \"kept\": \"trash\",\n      \"area\": \"other\",\n      "
            "\"trash_item\": \"/t/files/y\",\n      \"time\": 0\n    }\n  ]\n}");
  back = parse_manifest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, trashed);
}

// JSON text must be UTF-8, but a file name on Linux can hold other bytes. Such a path has to fail
// as a whole, without leaving a manifest behind.
TEST(ManifestWrite, PathThatIsNotUtf8FailsAndWritesNothing) {
  TempDir tmp;
  Manifest m;
  Entry e;
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
  e.path = std::string("/x/\xff\xfe.png");
  m.entries.push_back(e);
  Status st = write_manifest(tmp / "run", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Json);
  EXPECT_FALSE(fs::exists(tmp / "run" / kManifestName));
}

// All three reads give no manifest, but they differ in the log: a missing file or a folder in its
// place stays silent, and malformed content warns.
TEST(ManifestRead, MissingUnreadableAndMalformed) {
  TempDir tmp;
  LogCapture log;
  EXPECT_FALSE(read_manifest(tmp / "none"));
  fs::create_directories(tmp / "dir/manifest.json");  // a folder where the file belongs
  EXPECT_FALSE(read_manifest(tmp / "dir"));
  // Counted before the malformed case, so that the single warning expected below can come from
  // that case alone.
  EXPECT_EQ(log.count(log::Level::Warn), 0u);
  write_file(tmp / "bad/manifest.json", "{\"entries\": 3}");
  EXPECT_FALSE(read_manifest(tmp / "bad"));
  ASSERT_EQ(log.count(log::Level::Warn), 1u);
  EXPECT_TRUE(log.contains("Ignoring the manifest of " + (tmp / "bad").string() + ": "));
}

// The name check looks at the shape and not at the calendar, so month 13 and hour 99 pass. A
// suffix for a further run of the same second goes from 2 to 9999 without leading zeros.
TEST(RunNames, FormOnly) {
  // The \xd9 case puts a byte above 127 where the last digit belongs. Such a byte is negative
  // where char is signed, so a digit test must cope with that.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2025-01-01_12-00-00", true},
      {"2025-13-45_99-99-99", true},
      {"2025-01-01 12-00-00", false},
      {"2025-01-01_12-00-0", false},
      {"2025-01-01_12-00-000", false},
      {"2025-01-01_12:00:00", false},
      {"2025-01-01_12-00-0\xd9", false},
      {"", false},
      // A second run of the same second.
      {"2025-01-01_12-00-00-2", true},
      {"2025-01-01_12-00-00-9999", true},
      {"2025-01-01_12-00-00-1", false},
      {"2025-01-01_12-00-00-02", false},
      {"2025-01-01_12-00-00-", false},
      {"2025-01-01_12-00-00-10000", false},
      {"2025-01-01_12-00-00_2", false},
      {"2025-01-01_12-00-00-2/..", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_backup_dir_name(name), ok) << name;
  EXPECT_EQ(backup_run_name(0), "1970-01-01_00-00-00");
  // 1767322245 is one day, 2 hours, 50 minutes and 45 seconds after 2026-01-01 00:00:00 UTC, so
  // the name is in UTC whatever the local zone.
  EXPECT_EQ(backup_run_name(1767322245), "2026-01-02_02-50-45");
  // The last second of the year 9999, the latest time whose year still fits four digits.
  EXPECT_TRUE(is_backup_dir_name(backup_run_name(253402300799)));

  // Plain text order would put "-10" before "-2". The comparison has to read the suffix as a
  // number and put the name without a suffix first.
  std::vector<std::string> order{"2025-01-01_12-00-01", "2025-01-01_12-00-00-10",
                                 "2025-01-01_12-00-00", "2025-01-01_12-00-00-2"};
  std::sort(order.begin(), order.end(),
            [](const std::string& a, const std::string& b) { return backup_run_before(a, b); });
  EXPECT_EQ(order, (std::vector<std::string>{"2025-01-01_12-00-00", "2025-01-01_12-00-00-2",
                                             "2025-01-01_12-00-00-10", "2025-01-01_12-00-01"}));
}

class Recording : public SafekeepWorld {};

// When a path is recorded again within a run, the earlier entry stays and the later one is
// dropped. Three records therefore leave two entries.
TEST_F(Recording, FirstEntryForAPathWins) {
  SafekeepContext c = context(FileBackup::Trash, 1000);
  Entry a;
  a.path = acc_cars() / "car.json";
  a.area = kAreaAccCars;
  a.time = 1;
  Entry b = a;
  b.path = a.path + "/";  // the same path written differently
  b.time = 2;
  Entry other = a;
  other.path = acc_cars() / "Car.json";  // case counts
  record_kept_entry(c, a);
  record_kept_entry(c, b);
  record_kept_entry(c, other);
  auto m = read_manifest(c.run_folder());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->entries.size(), 2u);
  // Time 1 belongs to the first record. A 2 here would mean that the second spelling of the path
  // had replaced it.
  EXPECT_EQ(m->entries[0].time, 1);
  EXPECT_EQ(m->entries[1].path, other.path);
  EXPECT_EQ(m->schema, 1u);
  // The start time comes from the context, not from the times of the entries.
  EXPECT_EQ(m->started, 1000);
}

// Recording into a manifest that no longer parses starts a new one and keeps the damaged bytes
// under another name, so that what they hold can still be looked at.
TEST_F(Recording, MalformedManifestIsSetAsideNotOverwritten) {
  SafekeepContext c = context(FileBackup::Trash, 1000);
  Entry first;
  first.path = "/first";
  first.area = "other";
  record_kept_entry(c, first);  // makes the run folder
  write_file(c.run_folder() / kManifestName, "{\"entries\": [ broken");
  Entry a;
  a.path = "/x";
  a.area = "other";
  record_kept_entry(c, a);
  auto m = read_manifest(c.run_folder());
  ASSERT_TRUE(m);
  // Just the entry for /x: the one for /first was lost when the text was overwritten above, and
  // nothing of the broken text is carried over.
  EXPECT_EQ(m->entries.size(), 1u);
  int aside = 0;
  // A reverse search limited to position 0 tests for a prefix, whatever follows it in the name.
  for (const auto& f : fs::directory_iterator(c.run_folder()))
    if (f.path().filename().string().rfind("manifest.json.broken-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_file(f.path()), "{\"entries\": [ broken");
    }
  EXPECT_EQ(aside, 1);
}

// Four threads share one context and record ten entries each. Each path holds the thread and the
// loop number, so none is dropped as a duplicate, and a total below 40 means that one update
// overwrote another.
TEST_F(Recording, ConcurrentRecordsAllLand) {
  SafekeepContext c = context(FileBackup::Trash, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Entry e;
        e.path = "/p/" + std::to_string(t) + "-" + std::to_string(i);
        e.area = "other";
        record_kept_entry(c, e);
      }
    });
  // The threads use the context and the loop's captures by reference, so they must end before the
  // manifest is read and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_manifest(c.run_folder())->entries.size(), 40u);
}

// One copy of the program records into its run while another marks entries
// of that run restored: both change the manifest through update_manifest,
// whose lock file keeps every change of both.
TEST_F(Recording, TwoProcessesChangingOneManifestLoseNothing) {
  // No context is involved, so the run folder is made by hand before the children start.
  const fs::path run = backups() / backup_run_name(1000);
  fs::create_directories(run);
  constexpr int kEach = 100;
  // The number passed to each child goes into its paths, which keeps the 2 x 100 entries distinct.
  ASSERT_TRUE(test::in_child_processes(2, [&](int who) {
    for (int i = 0; i < kEach; ++i) {
      Status st = update_manifest(run, [&](Manifest& m, bool) {
        Entry e;
        e.path = "/p/" + std::to_string(who) + "-" + std::to_string(i);
        e.area = "other";
        m.entries.push_back(e);
        return true;
      });
      EXPECT_TRUE(st);
    }
  }));
  auto m = read_manifest(run);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entries.size(), 2u * kEach);
  // The lock lies at a path worked out from the backups folder, not from the run, and it stays
  // there after both processes have finished.
  EXPECT_TRUE(fs::is_regular_file(manifests_lock_path(backups())));
}

// Lays out runs by minute number, so that a test can tell from the names which ones pruning took.
class Pruning : public SafekeepWorld {
 protected:
  // Runs one minute apart from 2026-01-01 00:00:00 UTC.
  std::int64_t run_time(int i) const { return 1767225600 + 60 * i; }
  void make_runs(int count) {
    // The file inside matters: a run folder that holds nothing does not count towards the runs
    // kept.
    for (int i = 0; i < count; ++i) write_file(backups() / backup_run_name(run_time(i)) / "x", "x");
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (const auto& p : list_backup_dirs(backups())) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// In folder mode the new run already exists when pruning counts. Runs 0 to 23 and the current run
// 24 make 25, so the five oldest go and 5 to 24 stay.
TEST_F(Pruning, FolderModeKeepsTwentyWithTheCurrentOne) {
  make_runs(24);
  write_file(backups() / "notes.txt", "mine");
  // The space where the underscore belongs makes this no run name, so pruning must leave the
  // folder alone although its date is older than the runs.
  fs::create_directories(backups() / "2020-01-01 00-00-00");
  SafekeepContext c = context(FileBackup::Folder, run_time(24));
  write_file(acc_cars() / "a.json", "a");
  ASSERT_TRUE(remove_file_safekept(c, acc_cars() / "a.json", BackupAction::Removed));
  auto left = runs();
  ASSERT_EQ(left.size(), 20u);
  EXPECT_EQ(left.front(), backup_run_name(run_time(5)));
  EXPECT_EQ(left.back(), backup_run_name(run_time(24)));
  EXPECT_TRUE(fs::exists(backups() / "notes.txt"));
  EXPECT_TRUE(fs::exists(backups() / "2020-01-01 00-00-00"));
}

// Here the count is taken before the new run has a folder. Runs 0 to 24 shrink to 5 to 24, then
// run 30 is added, which leaves 21 and not 20.
TEST_F(Pruning, TrashModePrunesBeforeTheCurrentRunExists) {
  make_runs(25);
  SafekeepContext c = context(FileBackup::Trash, run_time(30));
  write_file(acc_cars() / "a.json", "a");
  ASSERT_TRUE(remove_file_safekept(c, acc_cars() / "a.json", BackupAction::Removed));
  auto left = runs();
  ASSERT_EQ(left.size(), 21u);
  EXPECT_EQ(left.front(), backup_run_name(run_time(5)));
  EXPECT_EQ(left.back(), backup_run_name(run_time(30)));
}

TEST_F(Pruning, OncePerContextAndNeverAPinnedRun) {
  make_runs(22);
  RunPin pin(backups() / backup_run_name(run_time(0)));
  SafekeepContext c = context(FileBackup::Folder, run_time(40));
  // Copies of a context share the note that pruning is done. The removal through the copy prunes,
  // and the later one through the original must not.
  SafekeepContext copy = c;
  write_file(acc_cars() / "a.json", "a");
  ASSERT_TRUE(remove_file_safekept(copy, acc_cars() / "a.json", BackupAction::Removed));
  auto left = runs();
  EXPECT_EQ(left.size(), 21u);  // 23 runs: the 3 oldest go but the pinned one
  EXPECT_EQ(left.front(), backup_run_name(run_time(0)));
  make_runs(22);  // the removed ones come back; the context pruned already
  write_file(acc_cars() / "b.json", "b");
  ASSERT_TRUE(remove_file_safekept(c, acc_cars() / "b.json", BackupAction::Removed));
  // Runs 0 to 21 and run 40. A second pruning would have taken runs 1 and 2 again and left 21.
  EXPECT_EQ(runs().size(), 23u);
}

// A run folder that holds nothing (a keep killed before its manifest, or one
// another copy has just made and is about to fill) is no run kept: it never
// pushes a real run out. Once 20 real runs are kept, an empty folder older
// than all of them goes; one among or after them stays.
TEST_F(Pruning, EmptyRunFoldersDoNotCountAndGoOnlyWhenOlderThanEveryKeptRun) {
  auto name = [&](int i, std::string_view suffix = "") {
    return backup_run_name(run_time(i)) + std::string(suffix);
  };
  struct Case {
    std::string what;
    int first, last;  // runs that hold something, by minute
    std::vector<std::string> empty;
    std::vector<std::string> gone;  // of all these, what the pruning removes
    std::string pinned = {};
  };
  // In the second case 21 real runs leave 2 to 21 kept. The empty folders of minute 0 and of
  // minute 1 with "-2" come before run 2 and go, while the one of minute 2 with "-2" sorts after
  // it and stays. With nineteen real runs the limit is not reached, so even an older empty folder
  // stays.
  const std::vector<Case> cases{
      {"twenty runs, an empty folder older, among and newer",
       1,
       20,
       {name(0), name(10, "-2"), name(25)},
       {name(0)}},
      {"twenty-one runs: the oldest goes, and the empty folders before the oldest kept",
       1,
       21,
       {name(0), name(1, "-2"), name(2, "-2"), name(25)},
       {name(0), name(1), name(1, "-2")}},
      {"nineteen runs and an empty folder older: nothing is pruned yet", 1, 19, {name(0)}, {}},
      {"an empty folder older but pinned", 1, 21, {name(0)}, {name(1)}, name(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, since its runs would change the count.
    fs::remove_all(backups());
    std::set<std::string> all;
    for (int i = c.first; i <= c.last; ++i) {
      write_file(backups() / name(i) / "x", "x");
      all.insert(name(i));
    }
    for (const std::string& e : c.empty) {
      fs::create_directories(backups() / e);
      all.insert(e);
    }
    // The pin must be held while pruning runs. It ends with this round of the loop, before the
    // next case lays out its folders.
    std::optional<RunPin> pin;
    if (!c.pinned.empty()) pin.emplace(backups() / c.pinned);
    // Called directly and with a fresh context: a removal would add a run of its own to the
    // folders compared, and a used context would not prune again.
    prune_old_backups(context(FileBackup::Trash, run_time(30)));
    std::set<std::string> want = all;
    for (const std::string& g : c.gone) want.erase(g);
    const std::vector<std::string> left = runs();
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), want);
  }
}

// Another copy of the program marks entries of the oldest run restored, over
// and over, while this one prunes that run: the run goes whole, never leaving
// a folder with just a manifest that lists versions nothing holds (it would
// count among the runs kept).
TEST_F(Pruning, ARunMarkedMeanwhileByAnotherCopyGoesWhole) {
  const fs::path oldest = backups() / backup_run_name(run_time(0));
  // The file tells the child process to stop, as the two share no memory after the fork.
  const fs::path stop = root() / "stop";
  int left = 0;
  // The outcome depends on how the two processes interleave, so one round proves little and the
  // race is run 40 times.
  for (int round = 0; round < 40; ++round) {
    // Many files make the removal of the folder take many steps, which gives the other process
    // time to write a manifest in between.
    for (int i = 0; i < 300; ++i) write_file(oldest / ("kept-" + std::to_string(i)), "x");
    Manifest m;
    m.entries.resize(1);
    m.entries[0].path = "/kept-0";
    ASSERT_TRUE(write_manifest(oldest, m));
    // With these 20 the oldest run is the twenty-first, just one over the number kept.
    for (int i = 1; i <= 20; ++i) write_file(backups() / backup_run_name(run_time(i)) / "x", "x");
    // The file from the round before must go before the fork, or the new child would stop at once.
    fs::remove(stop);
    const pid_t marker = ::fork();
    ASSERT_GE(marker, 0);
    // The child must leave through _exit, so that it does not run on into the rest of the test or
    // the clean-up of the fixture.
    if (marker == 0) {
      while (!fs::exists(stop))
        (void)update_manifest(oldest, [](Manifest& mm, bool) {
          // Makes sure there is an entry to mark, even if the callback is handed a manifest
          // without any.
          mm.entries.resize(1);
          mm.entries[0].restored = 5;
          return true;
        });
      ::_exit(0);
    }
    // A short head start, so that the child is likely to be updating when pruning begins.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    prune_old_backups(context(FileBackup::Trash, run_time(30 + round)));
    write_file(stop, "");
    int status = 0;
    // Waits for the child before looking, because an update still under way could change the
    // folder after the check.
    ASSERT_EQ(::waitpid(marker, &status, 0), marker);
    if (fs::exists(oldest)) {
      ++left;
      // Clears the remains, so that a failed round does not spoil the next one's count.
      fs::remove_all(oldest);
    }
  }
  EXPECT_EQ(left, 0) << "rounds that left the oldest run";
}

// In trash mode pruning comes before the run folder is made, so on first use there is no backups
// folder to list. That is logged, and the removal and its record go ahead.
TEST_F(Pruning, NoBackupsFolderYetLogsAndStillRecords) {
  LogCapture log;
  SafekeepContext c = context(FileBackup::Trash, 1000);
  write_file(acc_cars() / "a.json", "a");
  ASSERT_TRUE(remove_file_safekept(c, acc_cars() / "a.json", BackupAction::Removed));
  EXPECT_TRUE(log.contains("Could not remove older backups: "));
  EXPECT_EQ(read_manifest(c.run_folder())->entries.size(), 1u);
}

}  // namespace
}  // namespace vk::test
