/*
 * Checks how installed cars whose map id equals their name GUID or visual id get a fresh id, with
 * the preview files renamed and the map rewritten to match. The fixture lays out three cars, a map
 * and the previews of one car; hooks stand in for the question whether the game runs and, in one
 * test, for the rename. A car's result carries a new id or an error, and the failure tests compare
 * map and previews with what SetUp wrote. The last two tests try the shared-id rule and the
 * process search on their own.
 */
#include "ac_evo/own_game_ids.h"

#include <gtest/gtest.h>

#include "ac_evo/guid_map.h"
#include "pb_writer.h"
#include "platform/process.h"
#include "support/part_faults.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::Pb;
using test::read_file;
using test::TempDir;
using test::write_file;

// Name GUIDs and visual ids of the fixture cars.
constexpr const char* kGuidA = "aaaaaaaa-0000-0000-0000-00000000000a";
constexpr const char* kGuidB = "bbbbbbbb-0000-0000-0000-00000000000b";
constexpr const char* kVisualB = "0000000b-1111-2222-3333-444444444444";
constexpr const char* kGuidC = "cccccccc-0000-0000-0000-00000000000c";
// Equal to neither the name GUID nor the visual id of car C, which is what keeps C out of the
// work.
constexpr const char* kOwnC = "4ccccccc-0000-0000-4000-00000000000c";

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char can hold, hence the step
  // through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// high and low of a GUID text, for building map entries.
std::pair<std::uint64_t, std::uint64_t> halves(std::string guid) {
  // Without dashes 32 digits remain, 16 for each half: kGuidA gives 0xaaaaaaaa00000000 and 0xa.
  guid.erase(std::remove(guid.begin(), guid.end(), '-'), guid.end());
  return {std::stoull(guid.substr(0, 16), nullptr, 16), std::stoull(guid.substr(16), nullptr, 16)};
}

// The entry holds a hash of the whole file name, extension included, and not the name itself.
Pb entry(std::string_view name, const std::string& game_id) {
  auto [hi, lo] = halves(game_id);
  return test::guid_map_entry(proto::saved_car_hash(name), hi, lo);
}

class OwnGameIds : public ::testing::Test {
 protected:
  void SetUp() override {
    folders.folder = dir / "ACE";
    folders.guid_map = folders.folder / "guid_map.carhashguid";
    folders.thumbnails = folders.folder / "SavedCars" / "Thumbnails";
    fs::create_directories(folders.thumbnails);
    // A: the map holds the file-name GUID (written in capitals in the name).
    name_a = "car_" + upper(kGuidA) + ".carfinalstatewithconsumable";
    // B: the map holds the visual id stored in the file.
    name_b = "other_car_" + std::string(kGuidB) + ".carfinalstatewithconsumable";
    // C: already has an id of its own.
    name_c = "car_" + std::string(kGuidC) + ".carfinalstatewithconsumable";
    // The visual id of A differs from its map id, so A is shared through its name alone; B is the
    // reverse, shared through its visual id alone. Each way of being shared is thus tested by one
    // car.
    write_file(cars / name_a, test::saved_car_bytes("a0000000-1111-2222-3333-444444444444"));
    write_file(cars / name_b, test::saved_car_bytes(kVisualB));
    write_file(cars / name_c, test::saved_car_bytes("c0000000-1111-2222-3333-444444444444"));
    // The second entry for A must survive untouched, because a lookup takes the first. Fields 5
    // and 7 are there to show that content other than the entries is carried over.
    map_bytes = Pb().msg(1, entry(name_a, kGuidA))
                    .raw("\x28\x85\x80\x00"s)  // field 5, varint 5 in a longer form than needed
                    .msg(1, entry(name_b, kVisualB))
                    .msg(1, entry(name_c, kOwnC))
                    .msg(1, entry(name_a, "99999999-0000-0000-0000-000000000000"))
                    .bytes(7, "kept")
                    .str();
    write_file(folders.guid_map, map_bytes);
    // Preview names use the lower-case GUID although the car's file name has capitals. B gets no
    // previews, so every run with B also covers a car without them.
    write_file(folders.thumbnails / (std::string(kGuidA) + ".texture"), "head");
    write_file(folders.thumbnails / (std::string(kGuidA) + ".texturemips"), "pixels");
  }

  // The last path does not exist and has to drop out without a result or an error, so these four
  // paths give two cars to process.
  std::vector<fs::path> installed() const {
    return {cars / name_a, cars / name_b, cars / name_c,
            cars / "missing.carfinalstatewithconsumable"};
  }

  // Sets just the answer about the game and leaves the rename hook as it is by default.
  static OwnGameIdHooks running(bool yes) {
    OwnGameIdHooks h;
    h.game_running = [yes] { return yes; };
    return h;
  }
  static OwnGameIdHooks asking(bool& asked) {
    OwnGameIdHooks h;
    // The assignment is meant: it records the question and answers yes in one go. `asked` is held
    // by reference, so it must outlive the hooks.
    h.game_running = [&asked] { return asked = true; };
    return h;
  }

  TempDir dir;
  // Beside the game folder and not inside it; the cars are found through the paths passed in, not
  // through `folders`.
  fs::path cars = dir / "SavedCars";
  AcEvoFolders folders;
  std::string name_a, name_b, name_c, map_bytes;
};

TEST_F(OwnGameIds, WhileTheGameRunsOnlyCounts) {
  // A made-up process tree keeps the result independent of what really runs on the machine.
  fs::path proc = dir / "proc";
  write_file(proc / "1" / "cmdline", "/sbin/init\0"s);
  // Path style and capitals differ from the plain name, and the process must still be recognised.
  write_file(proc / "4242" / "cmdline", "Z:\\games\\ace\\assettocorsaevo.EXE\0-dx12\0"s);
  OwnGameIdHooks hooks;
  hooks.game_running = [&] { return platform::process_running(kAcEvoExecutable, proc); };
  auto outcome = give_own_game_ids(installed(), folders, hooks);
  EXPECT_EQ(outcome.kind, OwnGameIdsOutcome::Kind::GameRunning);
  // A and B; C has its own id and the fourth path is missing.
  EXPECT_EQ(outcome.count, 2u);
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_EQ(read_file(folders.guid_map), map_bytes);
  // No backup means that writing the map was not even begun.
  EXPECT_FALSE(fs::exists(guid_map_backup_path(folders.guid_map)));
  EXPECT_EQ(read_file(folders.thumbnails / (std::string(kGuidA) + ".texture")), "head");
}

TEST_F(OwnGameIds, GivesEachSharedCarAFreshIdAndMovesItsPreview) {
  std::vector<fs::path> paths = installed();
  paths.push_back(cars / "." / name_a);  // the same file recorded twice
  auto outcome = give_own_game_ids(paths, folders, running(false));
  ASSERT_EQ(outcome.kind, OwnGameIdsOutcome::Kind::Processed);
  // Five paths give two results, in the order of the input: the "." in the repeated path does not
  // make A a second car.
  ASSERT_EQ(outcome.results.size(), 2u);
  const auto& a = outcome.results[0];
  const auto& b = outcome.results[1];
  EXPECT_EQ(a.car, name_a);
  EXPECT_EQ(a.old_id, kGuidA);
  EXPECT_EQ(b.car, name_b);
  EXPECT_EQ(b.old_id, kVisualB);
  ASSERT_TRUE(a.new_id && b.new_id);
  EXPECT_FALSE(a.error || b.error);
  EXPECT_NE(*a.new_id, *b.new_id);

  // The map: first entries replaced, everything else kept (varints minimal).
  const std::string expected = Pb().msg(1, entry(name_a, *a.new_id))
                                   .varint(5, 5)
                                   .msg(1, entry(name_b, *b.new_id))
                                   .msg(1, entry(name_c, kOwnC))
                                   .msg(1, entry(name_a, "99999999-0000-0000-0000-000000000000"))
                                   .bytes(7, "kept")
                                   .str();
  EXPECT_EQ(read_file(folders.guid_map), expected);
  // The backup is a copy of the old bytes, so it keeps the longer varint form that the rewritten
  // map no longer has.
  EXPECT_EQ(read_file(guid_map_backup_path(folders.guid_map)), map_bytes);

  EXPECT_EQ(read_file(folders.thumbnails / (*a.new_id + ".texture")), "head");
  EXPECT_EQ(read_file(folders.thumbnails / (*a.new_id + ".texturemips")), "pixels");
  EXPECT_FALSE(fs::exists(folders.thumbnails / (std::string(kGuidA) + ".texture")));

  // A second run finds nothing left to do and does not ask about the game.
  bool asked = false;
  // The new ids match neither name nor visual id, so the same paths now hold no candidate, and the
  // game is asked about only when there is one.
  auto again = give_own_game_ids(paths, folders, asking(asked));
  EXPECT_EQ(again.kind, OwnGameIdsOutcome::Kind::Processed);
  EXPECT_TRUE(again.results.empty());
  EXPECT_FALSE(asked);
}

TEST_F(OwnGameIds, AFailedPreviewRenameUndoesTheCarsRenames) {
  // The texture file moves, the data file's rename fails.
  OwnGameIdHooks hooks = running(false);
  std::vector<std::pair<fs::path, fs::path>> calls;
  hooks.rename = [&](const fs::path& from, const fs::path& to) {
    // Noted before the failure is decided, so that the failing call is counted as well.
    calls.emplace_back(from, to);
    if (from.extension() == ".texturemips") return std::make_error_code(std::errc::io_error);
    // The other calls really move the file; otherwise the way back could not be checked on disk.
    return rename_file(from, to);
  };
  auto outcome = give_own_game_ids({cars / name_a}, folders, hooks);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_TRUE(outcome.results[0].error);
  EXPECT_FALSE(outcome.results[0].new_id);
  ASSERT_EQ(calls.size(), 3u);  // texture, texturemips (fails), texture back
  EXPECT_EQ(calls[2].first, calls[0].second);
  EXPECT_EQ(calls[2].second, calls[0].first);
  EXPECT_EQ(read_file(folders.thumbnails / (std::string(kGuidA) + ".texture")), "head");
  EXPECT_EQ(read_file(folders.thumbnails / (std::string(kGuidA) + ".texturemips")), "pixels");
  // A car whose previews could not be moved keeps its old entry, so map and previews still agree.
  EXPECT_EQ(read_file(folders.guid_map), map_bytes);
}

TEST_F(OwnGameIds, AFailedRenameBackIsLoggedAndTheRestStillTried) {
  test::LogCapture log;
  const fs::path a = dir / "a", b = dir / "b", c = dir / "c", d = dir / "d";
  write_file(b, "1");
  write_file(d, "2");
  // Each pair is the old path and the new one, and the file goes from the second back to the
  // first. The pair that fails stands in the middle, so stopping at it would leave one of the
  // outer files behind, whichever end the work starts from.
  undo_renames({{a, b}, {c, dir / "gone"}, {fs::path(dir / "x"), d}});
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(dir / "x"));
  EXPECT_EQ(log.count(log::Level::Warn), 1u);
  EXPECT_TRUE(log.contains("Could not rename"));
  EXPECT_TRUE(log.contains("gone back: "));
}

TEST_F(OwnGameIds, MissingPreviewFilesStillGiveANewId) {
  fs::remove_all(folders.thumbnails);
  auto outcome = give_own_game_ids({cars / name_a}, folders, running(false));
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_TRUE(outcome.results[0].new_id);
  // Absent previews count as nothing to move, so the map is changed all the same.
  EXPECT_NE(read_file(folders.guid_map), map_bytes);
}

TEST_F(OwnGameIds, AFailedMapWriteUndoesTheRenames) {
  test::FailingParts fail({guid_map_temp_path(folders.guid_map)});  // the write cannot start
  // The previews are moved before the map is written, so this failure comes when A's files already
  // bear the new id and must go back. Both cars share the one write and therefore both get the
  // error.
  auto outcome = give_own_game_ids({cars / name_a, cars / name_b}, folders, running(false));
  ASSERT_EQ(outcome.results.size(), 2u);
  for (const auto& r : outcome.results) {
    EXPECT_TRUE(r.error) << r.car;
    EXPECT_FALSE(r.new_id) << r.car;
  }
  EXPECT_EQ(read_file(folders.guid_map), map_bytes);
  EXPECT_EQ(read_file(folders.thumbnails / (std::string(kGuidA) + ".texture")), "head");
  EXPECT_EQ(read_file(folders.thumbnails / (std::string(kGuidA) + ".texturemips")), "pixels");
  size_t files = 0;
  // Each regular file adds 1. Two in total are A's original files, so no copy under a new id
  // stayed behind.
  for (auto& e : fs::directory_iterator(folders.thumbnails)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(OwnGameIds, AMalformedMapFailsEachCarAndChangesNothing) {
  // Readable for the candidate search, then a fixed-width top-level field.
  const std::string with_fixed = map_bytes + Pb().fixed32(9, 1).str();
  write_file(folders.guid_map, with_fixed);
  // The car is still found as a candidate, and the refusal comes when the map is to be rewritten,
  // so the error is reported for the car and not lost as "nothing to do".
  auto outcome = give_own_game_ids({cars / name_a}, folders, running(false));
  ASSERT_EQ(outcome.results.size(), 1u);
  ASSERT_TRUE(outcome.results[0].error);
  EXPECT_EQ(translate(*outcome.results[0].error).find("Unknown format of guid_map.carhashguid") !=
                std::string::npos,
            true);
  EXPECT_EQ(read_file(folders.guid_map), with_fixed);
  EXPECT_TRUE(fs::exists(folders.thumbnails / (std::string(kGuidA) + ".texture")));
}

TEST_F(OwnGameIds, NothingInstalledOrNoMapMeansNoWork) {
  bool asked = false;
  auto none = give_own_game_ids({}, folders, asking(asked));
  EXPECT_TRUE(none.results.empty());
  EXPECT_FALSE(asked);
  fs::remove(folders.guid_map);
  // Without a map no car has an id that could be shared. The flag can serve both calls because the
  // first left it false.
  auto no_map = give_own_game_ids(installed(), folders, asking(asked));
  EXPECT_TRUE(no_map.results.empty());
  EXPECT_FALSE(asked);
}

TEST(GameIdIsShared, ComparesNameGuidAndVisualId) {
  TempDir dir;
  const fs::path p = dir / ("car_" + upper(kGuidA) + ".carfinalstatewithconsumable");
  // Both ids are in capitals on disk. The name GUID is compared without regard to case, so both
  // spellings match; the visual id is read as lower case, so kVisualB matches.
  write_file(p, test::saved_car_bytes(upper(kVisualB)));
  EXPECT_TRUE(game_id_is_shared(p, kGuidA));
  EXPECT_TRUE(game_id_is_shared(p, upper(kGuidA)));
  EXPECT_TRUE(game_id_is_shared(p, kVisualB));
  EXPECT_FALSE(game_id_is_shared(p, upper(kVisualB)));  // the visual id compares exactly
  EXPECT_FALSE(game_id_is_shared(p, kOwnC));
  EXPECT_FALSE(game_id_is_shared(dir / "nothing", kOwnC));
}

TEST(ProcessRunning, MatchesTheBaseNameOfTheFirstWord) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string cmdline;
    bool running;
  };
  // The words of a command line end in zero bytes, and the s suffix keeps those inside the string,
  // where a plain literal would be cut at the first. The name is what follows the last "/" or "\"
  // of the first word, compared without regard to case.
  const std::vector<Case> cases = {
      {"windows path", "C:\\Program Files\\AssettoCorsaEVO.exe\0--x\0"s, true},
      {"unix path", "/games/ace/ASSETTOCORSAEVO.exe\0"s, true},
      {"bare name", "AssettoCorsaEVO.exe"s, true},
      {"in a later word", "wine\0C:\\AssettoCorsaEVO.exe\0"s, false},
      {"longer name", "/x/AssettoCorsaEVO.exe.bak\0"s, false},
      {"empty", ""s, false},
  };
  int pid = 100;
  for (const Case& c : cases) {
    // Each case has a root of its own, so a process from an earlier case cannot be found again.
    const fs::path proc = dir / std::to_string(pid);
    write_file(proc / std::to_string(pid) / "cmdline", c.cmdline);
    // It names the game on purpose: the cases that expect false would fail if folders other than
    // numbered ones were read.
    write_file(proc / "self" / "cmdline", "/x/AssettoCorsaEVO.exe\0"s);  // not a pid
    EXPECT_EQ(platform::process_running(kAcEvoExecutable, proc), c.running) << c.name;
    ++pid;
  }
  // A root that does not exist counts as no process running.
  EXPECT_FALSE(platform::process_running(kAcEvoExecutable, dir / "none"));
}

}  // namespace
}  // namespace vk
