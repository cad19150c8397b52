/*
 * Checks how the game's folders, its profile list and the JSON reply about them follow from the
 * settings and the disk. The fixture names one game folder in a temporary directory and leaves it
 * uncreated, so each test makes just the parts its case needs. Profiles are told apart by the
 * modification times the tests set themselves, which keeps the order free of how fast the folders
 * were made.
 */
#include "ac_evo/folders.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

class AcEvoFoldersTest : public ::testing::Test {
 protected:
  void profile(const std::string& name, long seconds) {
    const fs::path p = game / "ProfileData" / name;
    fs::create_directories(p);
    // Set after the folder is made, since creating it stamps the current time. The tests rely on
    // how these values compare with each other, not on the dates they stand for.
    fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(seconds)));
  }
  Settings settings() const {
    Settings s;
    s.ac_evo_folder = game.string();
    return s;
  }
  TempDir dir;
  // Built from `dir`, so it must stay declared after it.
  fs::path game = dir / "ACE";
};

TEST_F(AcEvoFoldersTest, ProfilesNewestFirstThenByNameBytes) {
  profile("old", 1000);
  profile("b", 5000);
  // These share one time, so the bytes of the name decide: "B" (0x42) before "b" (0x62), and "b"
  // before the longer "bb".
  profile("B", 5000);
  profile("bb", 5000);
  profile("new", 9000);
  // A plain file, a link to a folder and a name that is not UTF-8 must all stay out of the list.
  write_file(game / "ProfileData" / "file", "x");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", game / "ProfileData" / "link");
  fs::create_directories(game / "ProfileData" / std::string("bad\xff"));
  EXPECT_EQ(list_ac_evo_profiles(game), (std::vector<std::string>{"new", "B", "b", "bb", "old"}));
  EXPECT_TRUE(list_ac_evo_profiles(dir / "missing").empty());
  write_file(dir / "plain", "x");
  EXPECT_TRUE(list_ac_evo_profiles(dir / "plain").empty());
}

TEST_F(AcEvoFoldersTest, DerivesFoldersAndChoosesTheProfile) {
  profile("Older", 1000);
  profile("Newer", 2000);
  struct Case {
    const char* name;
    std::string setting;
    std::string profile;
  };
  // A setting counts only when it matches a profile exactly; otherwise the newest is taken, here
  // "Newer" with 2000 against 1000.
  const std::vector<Case> cases = {{"not set", "", "Newer"},
                                   {"names a profile", "Older", "Older"},
                                   {"differs in case", "older", "Newer"},
                                   {"no longer there", "Gone", "Newer"}};
  for (const Case& c : cases) {
    Settings s = settings();
    s.ac_evo_profile = c.setting;
    const AcEvoFolders f = ac_evo_folders(s);
    EXPECT_EQ(f.profile, c.profile) << c.name;
    EXPECT_EQ(f.source, AcEvoSource::Setting);
    EXPECT_EQ(f.folder, game);
    EXPECT_EQ(f.livery_folder, game / "ExternalLiveries");
    EXPECT_EQ(f.saved_cars_folder, game / "ProfileData" / c.profile / "OpenData" / "SavedCars");
    // These two hang directly under the game folder, so the chosen profile does not change them.
    EXPECT_EQ(f.thumbnails, game / "SavedCars" / "Thumbnails");
    EXPECT_EQ(f.guid_map, game / "guid_map.carhashguid");
  }
}

TEST_F(AcEvoFoldersTest, SettingsOverrideExceptThumbnailsAndMap) {
  Settings s = settings();
  s.ac_evo_livery_folder = (dir / "liveries").string();
  s.ac_evo_saved_cars_folder = (dir / "cars").string();
  const AcEvoFolders f = ac_evo_folders(s);  // no ProfileData at all
  EXPECT_EQ(f.profile, std::nullopt);
  EXPECT_EQ(f.livery_folder, dir / "liveries");
  EXPECT_EQ(f.saved_cars_folder, dir / "cars");
  EXPECT_EQ(f.thumbnails, game / "SavedCars" / "Thumbnails");
  s.ac_evo_saved_cars_folder.clear();
  // With neither a setting nor a profile there is nothing to build this path from, so it is absent
  // rather than half made.
  EXPECT_EQ(ac_evo_folders(s).saved_cars_folder, std::nullopt);
}

TEST_F(AcEvoFoldersTest, CheckRepliesInMemberOrder) {
  profile("P2", 1000);
  profile("P1", 2000);
  Settings s = settings();
  // Switched off while the reply below still says enabled and active, so this switch has no say in
  // either.
  s.acc_enabled = false;
  auto j = ac_evo_check_json(check_ac_evo_data(s));
  ASSERT_TRUE(j);
  const std::string g = game.string();
  // Compared as text, because comparing parsed members would not show their order. P1 is the newer
  // profile, so it leads the list and is the one chosen.
  EXPECT_EQ(j->dump(), "{\"enabled\":true,\"active\":true,\"folder\":\"" + g +
                           "\",\"folder_exists\":true,\"source\":\"setting\",\"livery_folder\":\"" +
                           g +
                           "/ExternalLiveries\",\"profiles\":[\"P1\",\"P2\"],\"profile\":\"P1\","
                           "\"saved_cars_folder\":\"" +
                           g + "/ProfileData/P1/OpenData/SavedCars\"}");

  // Disabled: folders and profiles are still reported.
  s.ac_evo_enabled = false;
  j = ac_evo_check_json(check_ac_evo_data(s));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["enabled"], false);
  EXPECT_EQ((*j)["active"], false);
  EXPECT_EQ((*j)["profiles"].size(), 2u);
}

TEST_F(AcEvoFoldersTest, CheckOfAMissingFolder) {
  Settings s = settings();
  auto check = check_ac_evo_data(s);
  EXPECT_FALSE(check.folder_exists);
  EXPECT_FALSE(check.active);
  auto j = ac_evo_check_json(check);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["profiles"], nlohmann::ordered_json::array());
  EXPECT_TRUE((*j)["profile"].is_null());
  EXPECT_TRUE((*j)["saved_cars_folder"].is_null());
  EXPECT_EQ((*j)["source"], "setting");

  // The livery folder elsewhere exists: the folder counts as there.
  fs::create_directories(dir / "liveries");
  s.ac_evo_livery_folder = (dir / "liveries").string();
  check = check_ac_evo_data(s);
  EXPECT_TRUE(check.folder_exists);
  EXPECT_TRUE(check.active);

  // JSON text has to be UTF-8, so a path with the byte 0xff fails the whole conversion instead of
  // giving a reply with a damaged path.
  s.ac_evo_folder = (dir / "bad\xff").string();
  auto bad = ac_evo_check_json(check_ac_evo_data(s));
  ASSERT_FALSE(bad);
  EXPECT_NE(error_text(bad.error()).find("path contains invalid UTF-8 characters"),
            std::string::npos);
}

}  // namespace
}  // namespace vk
