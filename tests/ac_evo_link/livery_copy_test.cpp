// The hidden folders a team copy is built in: their names, and which of them
// the sweep may take back.
#include "ac_evo_link/livery_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "i18n/error.h"
#include "platform/own_names.h"
#include "support/process_tags.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::own_form;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(CopyBuilds, OnlyTheExactNamingHasAnOwner) {
  const platform::ProcessTag tag{4123, 98731};
  struct Case {
    std::string name;
    bool ours;
  } cases[] = {
      {own_form(".evo_0a1b2c3d.part", tag), true},
      {own_form(".GT3 Club_deadbeef.part", tag), true},
      {own_form(".long name~0123abcd.part", tag), true},  // a shortened name
      {own_form(".evo_0A1B2C3D.part", tag), false},       // the GUID part is lower case
      {own_form(".evo_0a1b2c3.part", tag), false},        // seven digits
      {own_form(".evo-0a1b2c3d.part", tag), false},
      {own_form("evo_0a1b2c3d.part", tag), false},  // not hidden
      {own_form(".evo_0a1b2c3d", tag), false},      // no ".part"
      {".GT3 Club.part-backup", false},
      {".Club Red.part-2024v1", false},
      {".my_livery.part-4194000-review", false},
      {".Club.part-winter", false},
      {".evo_0a1b2c3d.part-x1Y2z3", false},               // an older client's
      {".evo_0a1b2c3d.part-4123-Ab12Cd", false},          // an older client's, with its id
      {".evo_0a1b2c3d.part-4294967297-5-Ab12Cd", false},  // beyond any process id
  };
  for (const Case& c : cases) {
    const auto owner = copy_build_owner(c.name);
    EXPECT_EQ(owner.has_value(), c.ours) << c.name;
    if (owner) {
      EXPECT_EQ(*owner, tag) << c.name;
    }
  }
}

TEST(CopyBuilds, ALongCopyNameBuildsUnderAShortNameTheSweepKnows) {
  TempDir dir;
  write_file(dir / "evo" / "decals.png", "DECALS");
  const std::string long_copy = std::string(240, 'x') + "_0a1b2c3d";
  const fs::path target = dir / long_copy;
  auto built = build_livery_copy(dir / "evo", target, nlohmann::ordered_json::object(), false);
  ASSERT_TRUE(built) << error_text(built.error());
  const std::string name = built->filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(copy_build_owner(name), platform::own_tag());
  EXPECT_EQ(read_file(*built / "decals.png"), "DECALS");
  // Ours and not being built any more: the sweep takes it back.
  remove_abandoned_copy_builds(dir.path());
  EXPECT_FALSE(fs::exists(*built));
  EXPECT_EQ(read_file(dir / "evo" / "decals.png"), "DECALS");
}

TEST(CopyBuilds, AFolderTheRecordKnowsOrHoldingMarkersIsNeverABuild) {
  TempDir dir;
  const platform::ProcessTag ended = test::ended_tag();
  const std::string recorded = own_form(".evo_0a1b2c3d.part", ended, "Rec001");
  const std::string marked = own_form(".evo_0a1b2c3d.part", ended, "Mrk001");
  const std::string locked = own_form(".evo_0a1b2c3d.part", ended, "Lck001");
  const std::string abandoned = own_form(".evo_0a1b2c3d.part", ended, "Abn001");
  for (const std::string& n : {recorded, marked, locked, abandoned})
    write_file(dir / n / "decals.png", "files of " + n);
  write_file(dir / marked / "velmora.toml", "");
  write_file(dir / locked / "velmora.lock", "");
  // A link of the naming to a folder elsewhere: the link is not a folder we built.
  write_file(dir / "elsewhere" / "decals.png", "the user's");
  const std::string link = own_form(".evo_0a1b2c3d.part", ended, "Lnk001");
  fs::create_directory_symlink(dir / "elsewhere", dir / link);

  remove_abandoned_copy_builds(dir.path(), [&](std::string_view n) { return n == recorded; });
  EXPECT_FALSE(fs::exists(dir / abandoned));
  for (const std::string& n : {recorded, marked, locked})
    EXPECT_EQ(read_file(dir / n / "decals.png"), "files of " + n) << n;
  EXPECT_TRUE(fs::is_symlink(dir / link));
  EXPECT_EQ(read_file(dir / "elsewhere" / "decals.png"), "the user's");
}

}  // namespace
}  // namespace vk
