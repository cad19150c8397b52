// Part files a killed process left in the folders a run writes its state into
// are taken back by the next download run, once their process is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process_tags.h"
#include "sync/harness.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::own_form;
using test::read_file;
using test::write_file;

TEST(Leftovers, TheNextDownloadRunTakesBackPartFilesOfEndedProcessesOnly) {
  test::SyncHarness h;
  h.service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
  h.service.add_livery(30, {{"id", 80},
                            {"folder_name", "evo"},
                            {"game", "ac_evo"},
                            {"files", {h.file("evo", "external_livery.json", "{}")}}});
  ASSERT_TRUE(h.run(true));

  test::LiveChild live;
  const platform::ProcessTag ended = test::ended_tag();
  const platform::ProcessTag reused = test::reused_tag(live.tag());
  const fs::path state = h.app_state.settings_path.parent_path();
  const fs::path run = h.tmp.path() / "backups" / "2026-01-01_00-00-00";
  const fs::path ace = h.tmp.path() / "ace";
  const fs::path thumbs = ace / "SavedCars" / "Thumbnails";
  const std::string id = "deadbeef-0000-0000-0000-000000000001";
  struct Case {
    fs::path path;
    bool removed;
  };
  const std::vector<Case> cases = {
      // Beside settings.ini: the state files.
      {state / own_form("ac-evo-liveries.json.part", ended), true},
      {state / own_form("acc-car-files.json.part", reused), true},
      {state / own_form("settings.ini.part", live.tag()), false},
      {state / "ac-evo-liveries.json.part", false},  // another naming
      {state / "notes.txt", false},
      // In a backup run: its manifest's part files, nothing it keeps.
      {run / own_form("manifest.json.part", ended), true},
      {run / own_form("manifest.json.part", live.tag()), false},
      {run / "other" / own_form("decals.png.part", ended), false},
      {run / own_form("decals.png.part", ended), false},
      // Beside the GUID map: its temporary files and its backup's part files.
      {ace / own_form("guid_map.carhashguid.tmp", ended), true},
      {ace / own_form("guid_map.carhashguid.bak.part", ended), true},
      {ace / own_form("guid_map.carhashguid.tmp", live.tag()), false},
      {ace / "guid_map.carhashguid.tmp", false},
      {ace / own_form("settings.sav.part", ended), false},  // the game's, not the map's
      // The previews of saved cars.
      {thumbs / own_form(id + ".texture.part", ended), true},
      {thumbs / own_form(id + ".texturemips.part", reused), true},
      {thumbs / own_form(id + ".texture.part", live.tag()), false},
      {thumbs / (id + ".texture.part"), false},
      {thumbs / own_form(id + ".png.part", ended), false},
  };
  for (const Case& c : cases) write_file(c.path, "half of " + c.path.filename().string());

  // A check run touches none of them.
  ASSERT_TRUE(h.run(false));
  for (const Case& c : cases) EXPECT_TRUE(fs::exists(c.path)) << c.path;

  ASSERT_TRUE(h.run(true));
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
    if (!c.removed) {
      EXPECT_EQ(read_file(c.path), "half of " + c.path.filename().string()) << c.path;
    }
  }
}

}  // namespace
}  // namespace vk
