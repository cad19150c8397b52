// Names made by a copy of the program in a sandbox or container, whose PID
// namespace is not ours: its process ids mean nothing here, so while it runs
// no sweep of ours takes what it is making. The same names made by a process
// of our namespace that has ended still go.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ac_evo_link/livery_copy.h"
#include "fixture.h"
#include "livery_store/meta.h"
#include "platform/fs.h"
#include "platform/own_names.h"
#include "platform/process.h"
#include "platform/trash.h"
#include "safekeep/interrupted.h"
#include "safekeep/remove.h"
#include "support/other_namespace.h"
#include "support/process_tags.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;
using platform::ProcessTag;

class AnotherNamespace : public SafekeepWorld {};

TEST_F(AnotherNamespace, ALiveCopyThereKeepsItsNamesAndAGoneProcessHereLosesThem) {
  // Keeps a process alive in another PID namespace for the length of the test, so its tag names a
  // maker that is still running.
  OtherNamespaceProcess other;
  // Where such a process cannot be set up there is nothing to test, so the test is skipped with
  // the reason and does not fail.
  if (!other.tag()) GTEST_SKIP() << other.why_not();
  // The rest rests on this difference: with equal namespaces the process id alone could tell
  // whether the maker lives.
  ASSERT_NE(other.tag()->pid_ns, platform::own_tag().pid_ns);
  const std::int64_t now = platform::unix_now();

  struct Row {
    std::string what;
    // Lays out what a process with `tag` leaves while it works (`n` keeps the
    // names of two makers apart); gives the names the sweeps must judge.
    std::function<std::vector<fs::path>(const ProcessTag& tag, const std::string& n)> make;
  };
  // With n as "0" or "1" this gives 2026-01-01_00-00-00 and 2026-01-01_00-00-01, both valid run
  // names, so each maker has its own run folder.
  auto run_of = [&](const std::string& n) { return backups() / ("2026-01-01_00-00-0" + n); };
  // Each row leaves the traces of one kind of work cut off halfway, with the maker's tag in the
  // name, since the tag is what a sweep has to judge by.
  const std::vector<Row> rows{
      {"a part file of a livery file",
       [&](const ProcessTag& tag, const std::string& n) -> std::vector<fs::path> {
         const fs::path part =
             acc_liveries() / "L" / own_form("decals.png.part", tag, "Prt" + n + "ab");
         write_file(part, "half a download");
         return {part};
       }},
      {"a part file of a run's manifest",
       [&](const ProcessTag& tag, const std::string& n) -> std::vector<fs::path> {
         const fs::path part = run_of(n) / own_form("manifest.json.part", tag, "Man" + n + "ab");
         write_file(part, "{\"sche");
         return {part};
       }},
      {"a copy a keep is building in a run folder",
       [&](const ProcessTag& tag, const std::string& n) -> std::vector<fs::path> {
         const fs::path part = run_of(n) / (".keeping-" + platform::tag_text(tag) + "-1");
         write_file(part / "decals.png", "half a copy");
         return {part};
       }},
      {"the Trash info of an item a keep is moving in",
       [&](const ProcessTag& tag, const std::string& n) -> std::vector<fs::path> {
         const fs::path car = acc_cars() / "car.json";
         const std::string item = own_form("car.json", tag, "Trs" + n + "ab");
         const fs::path info = trash() / "info" / (item + ".trashinfo");
         write_file(info, "[Trash Info]\nPath=" + platform::trash_encode_path(car.string()) +
                              "\nDeletionDate=" + platform::trash_date_text(now) + "\n");
         // The folder is made but the item is not put in it. This is the state between writing the
         // info and moving the file.
         fs::create_directories(trash() / "files");
         Manifest m;
         m.schema = 1;
         // The manifest names its maker and the Trash item, which links the info file to this run.
         // Without the entry nothing in the run would point to the info.
         m.made_by = platform::tag_text(tag);
         Entry e;
         e.path = car.string();
         e.kept = KeptIn::Trash;
         e.area = kAreaAccCars;
         e.time = now;
         e.trash_item = (trash() / "files" / item).string();
         m.entries.push_back(e);
         EXPECT_TRUE(write_manifest(run_of(n), m));
         return {info};
       }},
      {"a restore's journal and the hidden names beside its path",
       [&](const ProcessTag& tag, const std::string& n) -> std::vector<fs::path> {
         // The journal, the aside and the part carry the same tag and number, which marks them as
         // belonging to one restore.
         const std::string t = platform::tag_text(tag) + "-" + n;
         const fs::path path = acc_liveries() / ("J" + n) / "decals.png";
         const fs::path journal = backups() / (".restore-" + t + ".pending");
         const fs::path aside = path.parent_path() / (".restore-aside-" + t + "-decals.png");
         const fs::path part = path.parent_path() / (".restore-part-" + t + "-decals.png");
         write_file(aside, "the user's file");
         write_file(part, "half a kept fi");
         // Three paths, each ended by a NUL: the one restored, the aside and the part. The NUL is
         // added as a char, because a "\0" string literal would append nothing.
         write_file(journal, path.string() + '\0' + aside.string() + '\0' + part.string() + '\0');
         return {journal, aside, part};
       }},
      {"a restore's journal being written",
       [&](const ProcessTag& tag, const std::string& n) -> std::vector<fs::path> {
         // The journal itself is unfinished here, with a path cut short and no NUL, so its content
         // cannot be used to find other files.
         const fs::path part =
             backups() / (".restore-" + platform::tag_text(tag) + "-9" + n + ".pending.part");
         write_file(part, "/half a pa");
         return {part};
       }},
      {"a new livery folder being built",
       [&](const ProcessTag& tag, const std::string& n) -> std::vector<fs::path> {
         const fs::path folder = acc_liveries() / (std::string(kNewFolderPrefix) +
                                                   platform::tag_text(tag) + "-Bld" + n + "ab");
         write_file(folder / "velmora.toml", "");
         return {folder};
       }},
      {"a team copy being built",
       [&](const ProcessTag& tag, const std::string& n) -> std::vector<fs::path> {
         const fs::path folder =
             evo_liveries() / own_form(".evo_0a1b2c3d.part", tag, "Cpy" + n + "ab");
         write_file(folder / "decals.png", "half a copy");
         return {folder};
       }},
  };

  struct Maker {
    std::string what;
    ProcessTag tag;
    bool stays;
  };
  // The order matters: the index becomes the n of the names, so J0 belongs to the live copy and J1
  // to the ended process.
  const std::vector<Maker> makers{{"a live copy in another PID namespace", *other.tag(), true},
                                  {"a process of ours that has ended", ended_tag(), false}};
  // Indexed by maker, then by row. Each element holds the paths whose fate is checked.
  std::vector<std::vector<std::vector<fs::path>>> made(makers.size());
  // Both makers' leftovers are laid out before the first sweep, so each sweep meets the two side
  // by side and has to tell them apart by tag alone.
  for (std::size_t m = 0; m < makers.size(); ++m)
    for (const Row& row : rows) made[m].push_back(row.make(makers[m].tag, std::to_string(m)));

  // What the next run or sync sweeps.
  const SafekeepContext next = context(FileBackup::Trash, 1900000000);
  // Between them these calls cover the places used above: a livery folder, the run folders and the
  // Trash, the journals, and the two folders in which new liveries and team copies are built.
  platform::remove_leftover_parts(acc_liveries() / "L");
  settle_kept_leftovers(next);
  finish_interrupted_restores(next);
  remove_abandoned_new_folders(acc_liveries());
  remove_abandoned_copy_builds(evo_liveries());

  for (std::size_t m = 0; m < makers.size(); ++m) {
    SCOPED_TRACE(makers[m].what);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(rows[r].what);
      // The status is taken without following links, so a dangling symlink would still count as
      // present.
      for (const fs::path& p : made[m][r])
        EXPECT_EQ(fs::exists(fs::symlink_status(p)), makers[m].stays) << p;
    }
  }
  // The settled restore put back what its aside held.
  EXPECT_EQ(read_file(acc_liveries() / "J1" / "decals.png"), "the user's file");
  // The live copy's restore was not settled for it: its path is still empty, and its file waits in
  // the aside, which the loop above found in place.
  EXPECT_FALSE(fs::exists(acc_liveries() / "J0" / "decals.png"));
}

}  // namespace
}  // namespace vk::test
