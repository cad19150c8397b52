/*
 * Checks how the records of installed liveries and car files are turned into JSON, read back,
 * changed in place and kept intact when something fails. The first group of tests pins the exact
 * text and the line between input that is tolerated and input that voids a whole file. The updater
 * tests then run read, change and write cycles on real files in a temporary folder and compare
 * what is left on disk. The last tests put the same cycles under load from threads and from child
 * processes, and check what a throw in the middle of an update does to later calls.
 */
#include "livery_store/installed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/fs.h"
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

// Covers the awkward values in one map: ids added out of numeric order, one of them negative, an
// empty digest, an entry without a folder, and a saved car with copies. The golden file holds the
// matching text, so a change here needs the same change there.
AcEvoInstalled golden_map() {
  AcEvoInstalled map;
  // A hex escape in C++ swallows every hex digit after it, so \xA9 ends here only because \t
  // follows. A letter from a to f put straight after it would change the byte.
  map[10] = Installed{"ten \"q\" \\ \xC3\xA9\t\x01", {{"x", ""}}, std::nullopt, {}};
  map[-5] = Installed{"neg", {{"b.json", "ffee"}, {"a.texture", "0123abcd"}}, std::nullopt, {}};
  map[3] = Installed{"",
                     {},
                     InstalledFile{"/games/ACE/SavedCars/car_1.carfinalstatewithconsumable", "aa"},
                     {"team_a", "team_b"}};
  return map;
}

// Matches on the full file name plus ".broken-", so the live file itself isn't counted. The folder
// has to exist, since the iterator throws otherwise, and the order of the result is unspecified.
std::vector<fs::path> broken_copies(const fs::path& file) {
  std::vector<fs::path> out;
  const std::string prefix = file.filename().string() + ".broken-";
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// The digest goes in exactly as given, upper case included, which lets the updater tests see that
// the stored digest comes out in lower case.
SyncedFile synced(std::string md5, fs::path local) {
  SyncedFile f;
  f.name = local.filename().string();
  f.status = "created";
  f.md5 = std::move(md5);
  // Moved last because the name above is still read from it.
  f.local_path = std::move(local);
  return f;
}

// Compares the text byte for byte before the round trip. A round trip alone would still pass if
// the writer and the reader changed their format together.
TEST(InstalledState, WritesTheGoldenFileAndReadsItBack) {
  TempDir dir;
  const fs::path path = dir / "ac-evo-liveries.json";
  ASSERT_TRUE(write_state_file(path, golden_map()));
  const std::string golden = read_file(fs::path(VK_STORE_GOLDEN_DIR) / "ac-evo-liveries.json");
  EXPECT_EQ(read_file(path), golden);
  LogCapture log;
  EXPECT_EQ(read_ac_evo_installed(path), golden_map());
  EXPECT_TRUE(log.lines().empty());
}

// What a sync was landing when it was killed is written after the copies,
// only when there is some, and read back.
TEST(InstalledState, LandingFilesAreWrittenOnlyWhenThereAreSome) {
  AcEvoInstalled map;
  map[1] = Installed{"one", {{"a.png", "aa"}}, std::nullopt, {"c1"}, {{"b.png", "bb"}}};
  map[2] = Installed{"two", {}, std::nullopt, {}, {}};
  auto text = serialize_ac_evo_installed(map);
  ASSERT_TRUE(text);
  // Entry 2 shows which keys are optional: "files" and "saved_car" are written even when there is
  // nothing in them, as {} and null, while "copies" and "landing" are left out.
  EXPECT_EQ(*text,
            "{\n"
            "  \"1\": {\n"
            "    \"folder\": \"one\",\n"
            "    \"files\": {\n"
            "      \"a.png\": \"aa\"\n"
            "    },\n"
            "    \"saved_car\": null,\n"
            "    \"copies\": [\n"
            "      \"c1\"\n"
            "    ],\n"
            "    \"landing\": {\n"
            "      \"b.png\": \"bb\"\n"
            "    }\n"
            "  },\n"
            "  \"2\": {\n"
            "    \"folder\": \"two\",\n"
            "    \"files\": {},\n"
            "    \"saved_car\": null\n"
            "  }\n"
            "}");
  TempDir dir;
  write_file(dir / "ac-evo-liveries.json", *text);
  EXPECT_EQ(read_ac_evo_installed(dir / "ac-evo-liveries.json"), map);
  // Landing only: the entry is not empty.
  EXPECT_FALSE((Installed{"", {}, std::nullopt, {}, {{"b.png", "bb"}}}.empty()));
}

TEST(InstalledState, EmptyMapsAndAccCarFiles) {
  EXPECT_EQ(*serialize_ac_evo_installed({}), "{}");
  EXPECT_EQ(*serialize_acc_car_files({}), "{}");
  AccCarFiles cars;
  // Added before a.json, yet expected after it in the text: the output follows key order, not the
  // order of insertion.
  cars["z.json"] = InstalledFile{"/acc/Cars/z.json", "ab"};
  cars["a.json"] = InstalledFile{"/acc/Cars/a.json", ""};
  auto text = serialize_acc_car_files(cars);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"a.json\": {\n"
            "    \"path\": \"/acc/Cars/a.json\",\n"
            "    \"md5\": \"\"\n"
            "  },\n"
            "  \"z.json\": {\n"
            "    \"path\": \"/acc/Cars/z.json\",\n"
            "    \"md5\": \"ab\"\n"
            "  }\n"
            "}");
  TempDir dir;
  write_file(dir / "acc-car-files.json", *text);
  EXPECT_EQ(read_acc_car_files(dir / "acc-car-files.json"), cars);
}

// What the reader lets through without a log line: outer whitespace, unknown keys with any valid
// JSON under them, missing fields, the two ends of the 64-bit range, and repeated ids or file
// names, where the last one wins.
TEST(InstalledState, LenientRecordsAndRepeatedEntries) {
  TempDir dir;
  const fs::path path = dir / "ac-evo-liveries.json";
  write_file(path,
             " \r\n\t{\"7\": {\"folder\": \"old\"},\n"
             "  \"8\": {\"unknown\": [1, {\"a\": 1, \"a\": 2}], \"saved_car\": null},\n"
             "  \"9\": {\"files\": {\"a\": \"1\", \"a\": \"2\"}},\n"
             "  \"-9223372036854775808\": {},\n"
             "  \"9223372036854775807\": {\"copies\": []},\n"
             "  \"7\": {\"folder\": \"new\"}} \n");
  LogCapture log;
  AcEvoInstalled map = read_ac_evo_installed(path);
  EXPECT_TRUE(log.lines().empty());
  // Six ids in the text give five entries, as 7 occurs twice. This has to come before the lookups
  // below, because operator[] would add a missing entry and hide its absence.
  ASSERT_EQ(map.size(), 5u);
  EXPECT_EQ(map[7].folder, "new");
  EXPECT_EQ(map[8], Installed{});
  // The extra parentheses keep the commas inside one macro argument.
  EXPECT_EQ(map[9].files, (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_TRUE(map.count(INT64_MIN));
  EXPECT_TRUE(map.count(INT64_MAX));
}

// One bad part voids the whole file, not just its entry. Repeated ids were accepted above, but a
// known field repeated within one record, such as "folder", is an error. The id beyond 64 bits is
// INT64_MAX plus one.
TEST(InstalledState, UnusableFilesLoadAsEmptyWithOneErrorLine) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"an array", "[]"},
      {"a bare number", "42"},
      {"an id that is not an integer", "{\"x\": {}}"},
      {"an id with a plus sign", "{\"+1\": {}}"},
      {"an id with a blank", "{\" 1\": {}}"},
      {"an id with a leading zero", "{\"01\": {}}"},
      {"an id beyond 64 bits", "{\"9223372036854775808\": {}}"},
      {"copies null", "{\"1\": {\"copies\": null}}"},
      {"folder given twice", "{\"1\": {\"folder\": \"a\", \"folder\": \"b\"}}"},
      {"saved car path given twice",
       "{\"1\": {\"saved_car\": {\"path\": \"a\", \"path\": \"b\"}}}"},
      {"a record that is an array", "{\"1\": []}"},
      {"a digest that is a number", "{\"1\": {\"files\": {\"a\": 1}}}"},
      {"landing that is a list", "{\"1\": {\"landing\": [\"a\"]}}"},
      {"a landing digest that is null", "{\"1\": {\"landing\": {\"a\": null}}}"},
      {"a byte-order mark", "\xEF\xBB\xBF{}"},
      {"text after the object", "{} x"},
      {"cut short", "{\"1\": {"},
      {"empty", ""},
  };
  // Each case gets its own folder and log capture, so the count of one line belongs to that case
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "ac-evo-liveries.json";
    write_file(path, c.text);
    LogCapture log;
    EXPECT_TRUE(read_ac_evo_installed(path).empty());
    // Must stop the test on failure, since the lines below index the first entry.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, log::Level::Error);
    EXPECT_EQ(log.lines()[0].target, "velmora_korrivane_lib::sync::installed");
    EXPECT_TRUE(log.lines()[0].message.starts_with("Could not parse " + path.string() + ": "))
        << log.lines()[0].message;
    EXPECT_EQ(read_file(path), c.text);  // reading leaves it as it is
  }
  TempDir dir;
  write_file(dir / "acc-car-files.json", "{\"a\": {\"md5\": \"1\", \"md5\": \"2\"}}");
  LogCapture log;
  EXPECT_TRUE(read_acc_car_files(dir / "acc-car-files.json").empty());
  EXPECT_EQ(log.count(log::Level::Error), 1u);
}

TEST(InstalledState, MissingFileIsSilentUnreadableOneIsAnError) {
  TempDir dir;
  LogCapture log;
  EXPECT_TRUE(read_ac_evo_installed(dir / "ac-evo-liveries.json").empty());
  EXPECT_TRUE(read_acc_car_files(dir / "nothing" / "acc-car-files.json").empty());
  EXPECT_TRUE(log.lines().empty());
  // A folder under the file's name exists but can't be read as a file, which gives a read error
  // without touching permissions.
  fs::create_directories(dir / "acc-car-files.json");
  EXPECT_TRUE(load_acc_car_files(dir / "acc-car-files.json").empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, log::Level::Error);
  EXPECT_TRUE(log.lines()[0].message.starts_with("Could not read "));
}

// The update starts from an empty map when the file can't be parsed. Entry 2 would be fine by
// itself but isn't carried over; it survives only in the copy set aside, which keeps the original
// bytes.
TEST(InstalledState, AnUpdateSetsABrokenFileAsideInsteadOfLosingIt) {
  TempDir dir;
  const fs::path path = dir / "ac-evo-liveries.json";
  const std::string broken = "{\"1\": {\"folder\": \"a\", \"folder\": \"b\"}, \"2\": {}}";
  write_file(path, broken);
  ASSERT_TRUE(update_installed_copies(path, 5, "copy", true));
  auto aside = broken_copies(path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  AcEvoInstalled map = read_ac_evo_installed(path);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[5].copies, std::vector<std::string>{"copy"});
  // A good file is replaced without a copy.
  ASSERT_TRUE(update_installed_copies(path, 5, "copy", false));
  // Still the one copy from the first update. Taking the last copy out of entry 5 left it empty,
  // so the entry went too and the file is "{}".
  EXPECT_EQ(broken_copies(path).size(), 1u);
  EXPECT_EQ(read_file(path), "{}");
}

TEST(InstalledState, FailedWritesKeepThePreviousFile) {
  TempDir dir;
  const fs::path path = dir / "state" / "ac-evo-liveries.json";
  ASSERT_TRUE(write_state_file(path, golden_map()));  // creates the folder
  const std::string before = read_file(path);

  Result<void> r;
  {
    // The fault lasts for this block only. The same write succeeds right after it, which shows
    // that the fault caused the refusal.
    test::FailingParts fail({platform::part_stem(path)});  // the part file cannot be made
    r = write_state_file(path, AcEvoInstalled{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(read_file(path), before);
  }
  ASSERT_TRUE(write_state_file(path, AcEvoInstalled{}));
  EXPECT_EQ(read_file(path), "{}");

  // A plain file stands where the folder would have to be, so the target can't be created.
  write_file(dir / "plain", "x");
  r = write_state_file(dir / "plain" / "acc-car-files.json", AcEvoInstalled{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);

  AccCarFiles cars;
  // The byte 0xFF can't occur in UTF-8, so this path has no JSON form. The error is of kind Json
  // and comes before any file appears under the target name.
  cars["a"] = InstalledFile{fs::path("/bad/\xff.json"), "1"};
  auto w = write_state_file(dir / "acc-car-files.json", cars);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::Json);
  EXPECT_FALSE(fs::exists(dir / "acc-car-files.json"));
}

TEST(InstalledUpdaters, Copies) {
  TempDir dir;
  const fs::path path = dir / "ac-evo-liveries.json";
  // Removing an unlisted copy while the file is missing creates it.
  ASSERT_TRUE(update_installed_copies(path, 1, "nobody", false));
  EXPECT_EQ(read_file(path), "{}");

  ASSERT_TRUE(update_installed_copies(path, 1, "a", true));
  ASSERT_TRUE(update_installed_copies(path, 1, "b", true));
  ASSERT_TRUE(update_installed_copies(path, 1, "a", true));
  // Adding "a" again moves it to the end instead of listing it twice: a, then a b, then b a.
  EXPECT_EQ(read_ac_evo_installed(path)[1].copies, (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(update_installed_copies(path, 1, "b", false));
  ASSERT_TRUE(update_installed_copies(path, 1, "a", false));
  EXPECT_TRUE(read_ac_evo_installed(path).empty());

  // An entry with a folder stays when its last copy goes.
  write_file(path, "{\"2\": {\"folder\": \"f\", \"copies\": [\"c\"]}}");
  ASSERT_TRUE(update_installed_copies(path, 2, "c", false));
  EXPECT_EQ(read_ac_evo_installed(path)[2], (Installed{"f", {}, std::nullopt, {}}));
}

TEST(InstalledUpdaters, SavedCars) {
  TempDir dir;
  const fs::path path = dir / "ac-evo-liveries.json";
  ASSERT_TRUE(set_installed_saved_car(path, 4, synced("ABCdef", "/saved/car_4.car")));
  EXPECT_EQ(read_ac_evo_installed(path)[4].saved_car,
            (InstalledFile{"/saved/car_4.car", "abcdef"}));
  ASSERT_TRUE(set_installed_saved_car(path, 4, std::nullopt));
  EXPECT_TRUE(read_ac_evo_installed(path).empty());

  write_file(path,
             "{\"4\": {\"folder\": \"f\", \"saved_car\": {\"path\": \"p\", \"md5\": \"m\"}}}");
  ASSERT_TRUE(set_installed_saved_car(path, 4, std::nullopt));
  // The record is rewritten in full, so "files" appears although the input had none. The folder
  // keeps the entry alive after its saved car is cleared.
  EXPECT_EQ(
      read_file(path),
      "{\n  \"4\": {\n    \"folder\": \"f\",\n    \"files\": {},\n    \"saved_car\": null\n  }\n}");
}

TEST(InstalledUpdaters, AccCarFiles) {
  TempDir dir;
  const fs::path path = dir / "acc-car-files.json";
  ASSERT_TRUE(set_acc_car_file(path, "b.json", synced("FF", "/cars/b.json")));
  ASSERT_TRUE(set_acc_car_file(path, "a.json", synced("01", "/cars/a.json")));
  // Replaces the whole record under the key. The key is the argument, not the name in the synced
  // file, so "b.json" may point to b2.json.
  ASSERT_TRUE(set_acc_car_file(path, "b.json", synced("EE", "/cars/b2.json")));
  AccCarFiles expected{{"a.json", {"/cars/a.json", "01"}}, {"b.json", {"/cars/b2.json", "ee"}}};
  EXPECT_EQ(read_acc_car_files(path), expected);
  const std::string before = read_file(path);
  ASSERT_TRUE(set_acc_car_file(path, "unknown.json", std::nullopt));
  EXPECT_EQ(read_file(path), before);
  ASSERT_TRUE(set_acc_car_file(path, "a.json", std::nullopt));
  ASSERT_TRUE(set_acc_car_file(path, "b.json", std::nullopt));
  EXPECT_EQ(read_file(path), "{}");
}

TEST(InstalledUpdaters, ConcurrentUpdatersNeverLoseAnUpdate) {
  TempDir dir;
  const fs::path evo = dir / "ac-evo-liveries.json";
  const fs::path acc = dir / "acc-car-files.json";
  // 12 threads with 20 rounds make 240 updates. Every round number meets each remainder of (t + i)
  // % 3 in four threads, so each kind of update runs 80 times.
  constexpr int kThreads = 12;
  constexpr int kRounds = 20;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        bool ok = true;
        switch ((t + i) % 3) {
          case 0:
            ok = bool(update_installed_copies(evo, 1, name, true));
            break;
          case 1:
            // The ids run from 1000 to 1239 without repeats, clear of id 1, which collects the
            // copies in the same file.
            ok = bool(
                set_installed_saved_car(evo, 1000 + t * kRounds + i, synced("AA", "/s/" + name)));
            break;
          default:
            ok = bool(set_acc_car_file(acc, name, synced("BB", "/c/" + name)));
            break;
        }
        if (!ok) ++failures;
        load_ac_evo_installed(evo);  // readers in between never see a torn file
      }
    });
  }
  // In place before the threads are released, so no line from their updates is missed.
  LogCapture log;
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The threads drop what they load, so this is the check on those reads: a half-written file
  // would fail to parse and log an error.
  EXPECT_EQ(log.count(log::Level::Error), 0u);

  size_t copies = 0, saved_cars = 0, cars = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) {
      int kind = (t + i) % 3;
      copies += kind == 0;
      saved_cars += kind == 1;
      cars += kind == 2;
    }
  AcEvoInstalled map = load_ac_evo_installed(evo);
  EXPECT_EQ(map[1].copies.size(), copies);
  // Less one for entry 1, which holds the copies.
  EXPECT_EQ(map.size() - 1, saved_cars);
  EXPECT_EQ(load_acc_car_files(acc).size(), cars);
}

// Two copies of the program listing copies at once: each read, change and
// write holds the record's lock file, so neither loses the other's entries.
TEST(InstalledState, TwoProcessesUpdatingTheRecordLoseNothing) {
  TempDir dir;
  // The "state" folder doesn't exist yet, so both processes start by needing it created.
  const fs::path evo = dir / "state" / "ac-evo-liveries.json";
  const fs::path acc = dir / "state" / "acc-car-files.json";
  constexpr int kEach = 100;
  ASSERT_TRUE(test::in_child_processes(2, [&](int who) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "copy_" + std::to_string(who) + "_" + std::to_string(i);
      // Both processes add to the same entry under distinct names, so a lost write shows up as
      // fewer than 200 copies.
      EXPECT_TRUE(update_installed_copies(evo, 7, name, true));
      EXPECT_TRUE(set_acc_car_file(acc, name, SyncedFile{name, "ok", "AB", dir / name}));
      if (::testing::Test::HasFailure()) return;
    }
  }));
  const AcEvoInstalled map = read_ac_evo_installed(evo);
  ASSERT_EQ(map.count(7), 1u);
  EXPECT_EQ(map.at(7).copies.size(), 2u * kEach);
  EXPECT_EQ(read_acc_car_files(acc).size(), 2u * kEach);
  EXPECT_TRUE(fs::is_regular_file(dir / "state" / ".ac-evo-liveries.json.lock"));
}

// Runs in a child process, so the poisoned lock can't reach other tests. GoogleTest runs suites
// whose names end in DeathTest first, so keep that ending when renaming.
TEST(InstalledStateLockDeathTest, AFaultWhileHoldingTheLockPoisonsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const fs::path path = dir / "ac-evo-liveries.json";
  EXPECT_EXIT(
      {
        try {
          (void)update_state_file(path, read_ac_evo_installed_file,
                                  [](AcEvoInstalled&) -> Status { throw std::logic_error("bug"); });
        } catch (const std::logic_error&) {
        }
        try {
          // Expected to throw because the earlier exception left the callback while the lock was
          // held. Exit code 3 reports that; a load that returns normally ends in 0 and fails the
          // test.
          load_ac_evo_installed(path);
        } catch (const std::runtime_error&) {
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace vk
