/*
 * Checks how a saved car's ids are read from its file name, its content and the map, and how the
 * map is written back. Message bytes are built with Pb, so wrong kinds and missing fields can be
 * produced on purpose. The readers answer bad input with nullopt or an empty map, while
 * write_guid_map reports failure; its tests then look at the map, the backup and the temporary
 * file to see what a failed step left on disk.
 */
#include "ac_evo/guid_map.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pb_writer.h"
#include "support/part_faults.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::Pb;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kGuid = "0123abcd-4567-89ef-0123-456789abcdef";

TEST(SavedCarGuid, TakesTheCharactersAfterTheLastUnderscore) {
  struct Case {
    std::string name;
    std::optional<std::string> guid;
  };
  // The GUID is the 36 characters between the last underscore and the extension, returned in the
  // case they are written in. Refused are an extension in capitals, 35 or 37 characters, a "g", a
  // name without an underscore and one without the extension.
  const std::vector<Case> cases = {
      {"car_0123abcd-4567-89ef-0123-456789abcdef.carfinalstatewithconsumable", kGuid},
      {"car_0123ABCD-4567-89EF-0123-456789ABCDEF.carfinalstatewithconsumable",
       "0123ABCD-4567-89EF-0123-456789ABCDEF"},
      {"my_car_x_0123abcd-4567-89ef-0123-456789abcdef.carfinalstatewithconsumable", kGuid},
      {"_0123abcd-4567-89ef-0123-456789abcdef.carfinalstatewithconsumable", kGuid},
      // dashes are not checked for place, only the characters
      {"c_0123abcd4567-89ef-0123-456789abcdef-.carfinalstatewithconsumable",
       "0123abcd4567-89ef-0123-456789abcdef-"},
      {"car_0123abcd-4567-89ef-0123-456789abcdef.CARFINALSTATEWITHCONSUMABLE", std::nullopt},
      {"car_0123abcd-4567-89ef-0123-456789abcde.carfinalstatewithconsumable", std::nullopt},
      {"car_0123abcd-4567-89ef-0123-456789abcdef0.carfinalstatewithconsumable", std::nullopt},
      {"car_0123abcd-4567-89ef-0123-456789abcdeg.carfinalstatewithconsumable", std::nullopt},
      {"0123abcd-4567-89ef-0123-456789abcdef.carfinalstatewithconsumable", std::nullopt},
      {"car_0123abcd-4567-89ef-0123-456789abcdef", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = saved_car_guid(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.guid) << c.name;
  }
}

TEST(ReadVisualId, ReadsNestedIdInLowerCase) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> id;
  };
  // The id lies three levels deep, in field 100 of field 10 of field 2, and a wrong kind or a gap
  // at any level gives nullopt. Unlike the GUID of the file name, an id stored in capitals comes
  // back in lower case.
  const std::vector<Case> cases = {
      {"lower", test::saved_car_bytes(kGuid), kGuid},
      {"upper", test::saved_car_bytes("0123ABCD-4567-89EF-0123-456789ABCDEF"), kGuid},
      {"blank inside", test::saved_car_bytes("0123abcd-4567-89ef-0123 456789abcdef"), std::nullopt},
      {"35 characters", test::saved_car_bytes("0123abcd-4567-89ef-0123-456789abcde"), std::nullopt},
      {"not a message", "\x0b", std::nullopt},
      {"field 2 a varint", Pb().varint(2, 1).str(), std::nullopt},
      {"field 10 missing", Pb().msg(2, Pb().varint(9, 1)).str(), std::nullopt},
      {"id of another kind", Pb().msg(2, Pb().msg(10, Pb().varint(100, 3))).str(), std::nullopt},
      // only the first field 2 counts
      {"first field 2 wins",
       Pb().msg(2, Pb().varint(1, 1)).msg(2, Pb().msg(10, Pb().bytes(100, kGuid))).str(),
       std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path p = dir / ("c" + std::to_string(i++));
    write_file(p, c.bytes);
    EXPECT_EQ(read_visual_id(p), c.id) << c.name;
  }
  EXPECT_EQ(read_visual_id(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_visual_id(dir.path()), std::nullopt);  // a folder
}

TEST(ReadGuidMap, LooksUpTheFirstEntryOfAName) {
  TempDir dir;
  const fs::path map = dir / "guid_map.carhashguid";
  const std::string name = "car_" + std::string(kGuid) + ".carfinalstatewithconsumable";
  const std::uint64_t h = proto::saved_car_hash(name);
  // The entry for h + 1 stands first to show that the hash is matched and not the position; the
  // two entries for h show that the earlier one wins.
  write_file(map, Pb().msg(1, test::guid_map_entry(h + 1, 9, 9))
                      .msg(1, test::guid_map_entry(h, 1, 2))
                      .msg(1, test::guid_map_entry(h, 3, 4))
                      .str());
  EXPECT_EQ(read_guid_map(map).size(), 3u);
  // Each half fills 16 hex digits: high 1 gives "00000000-0000-0001" and low 2 gives
  // "0000-000000000002".
  EXPECT_EQ(saved_car_game_id(map, name), "00000000-0000-0001-0000-000000000002");
  EXPECT_EQ(saved_car_game_id(map, "other.carfinalstatewithconsumable"), std::nullopt);

  // One field 1 of the wrong kind voids the whole map, including the good entry before it.
  write_file(map, Pb().msg(1, test::guid_map_entry(h, 1, 2)).varint(1, 5).str());
  EXPECT_TRUE(read_guid_map(map).empty());
  EXPECT_EQ(saved_car_game_id(map, name), std::nullopt);
  EXPECT_TRUE(read_guid_map(dir / "missing").empty());
}

class WriteGuidMap : public ::testing::Test {
 protected:
  TempDir dir;
  // The names are spelled out here so that the first test can hold the path helpers against them.
  fs::path map = dir / "guid_map.carhashguid";
  fs::path bak = dir / "guid_map.carhashguid.bak";
  fs::path tmp = dir / "guid_map.carhashguid.tmp";
};

TEST_F(WriteGuidMap, BacksUpOnceAndReplacesWhole) {
  EXPECT_EQ(guid_map_backup_path(map), bak);
  EXPECT_EQ(guid_map_temp_path(map), tmp);
  write_file(map, "first");
  ASSERT_TRUE(write_guid_map(map, "second"));
  EXPECT_EQ(read_file(map), "second");
  EXPECT_EQ(read_file(bak), "first");
  // This write finds a backup and leaves it alone, so it still holds "first", the state before any
  // write, and not "second".
  ASSERT_TRUE(write_guid_map(map, "third"));
  EXPECT_EQ(read_file(map), "third");
  EXPECT_EQ(read_file(bak), "first");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(WriteGuidMap, AFailedWriteLeavesTheMapAsItWas) {
  write_file(map, "before");
  {
    test::FailingParts fail({tmp});  // the temporary file cannot be created
    EXPECT_FALSE(write_guid_map(map, "after"));
    EXPECT_EQ(read_file(map), "before");
  }

  // A backup that cannot be made stops the write before anything else.
  fs::remove(bak);
  // The backup is written through a part file, so the fault is put on that file's stem. The backup
  // had to be removed first: with one present no copy is made and the fault would not be met.
  test::FailingParts fail({platform::part_stem(bak)});
  auto r = write_guid_map(map, "after");
  EXPECT_FALSE(r);
  EXPECT_EQ(read_file(map), "before");
  // The failed copy must not leave a part file beside the map either.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(platform::parse_own_name(e.path().filename().string())) << e.path();
}

TEST_F(WriteGuidMap, AFailedRenameRemovesTheTemporaryFile) {
  fs::create_directories(map / "inside");  // a non-empty folder where the map belongs
  write_file(bak, "old");                  // backup exists: no copy needed
  // A file cannot be renamed over a folder, so this fails at the last step, when the temporary
  // file is already written and has to be cleared away.
  EXPECT_FALSE(write_guid_map(map, "new"));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::is_directory(map / "inside"));
}

TEST(NewGameId, IsFreshAndStartsEachHalfWithFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_game_id({});
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[0], '4');
    // The high half takes 16 digits and two dashes, places 0 to 17; place 18 is a dash, so the low
    // half starts at 19.
    EXPECT_EQ(id[19], '4');
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  // Ids from another thread differ too (keys are per thread).
  std::string other;
  // Joined before `other` is read, since the thread writes it by reference; destroying a thread
  // that is still joinable would end the program.
  std::thread([&] { other = new_game_id({}); }).join();
  EXPECT_FALSE(seen.count(other));
}

}  // namespace
}  // namespace vk
