// AC EVO liveries that are no longer followed: a sync takes away what the
// client installed by the safekeep mode, keeps what the user changed and what
// the client did not make, and drops the installed record; a collection that
// could not be read removes nothing.
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "livery_store/installed.h"
#include "support/nothing_lost.h"
#include "sync/context.h"
#include "sync/detail/cleanup.h"
#include "sync/file_sync_support.h"
#include "sync/harness.h"
#include "sync/run.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::NothingLost;
using test::read_file;
using test::SyncHarness;
using test::write_file;

// The 30 here must match the collection id in install_seventy, as a fault set on this path hits
// only that collection's livery listing.
constexpr const char* kLiveriesPath = "/api/v2/game/ac-evo/livery-collection/30/liveries";

// The installed record lies in the same folder as the settings file, so both come from the harness
// and no test touches a record outside it.
fs::path installed_path(SyncHarness& h) {
  return h.app_state.settings_path.parent_path() / kAcEvoInstalledFileName;
}

// Installs AC EVO livery 70 ("seventy") with three textures.
void install_seventy(SyncHarness& h) {
  // The collection has to exist before the livery is put into it under the same id, 30.
  h.service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
  h.service.add_livery(30, {{"id", 70},
                            {"folder_name", "seventy"},
                            {"game", "ac_evo"},
                            {"files",
                             {h.file("seventy", "a.png", "A"), h.file("seventy", "b.png", "B"),
                              h.file("seventy", "c.png", "C")}}});
  // A fatal assertion in a helper ends only the helper. The calling test goes on with the failure
  // recorded, so its later checks may fail as a consequence.
  ASSERT_TRUE(h.run(true));
  ASSERT_EQ(get_sync_item(h.sync(), 70)->status, LiveryStatus::Created);
  // The count of 1 is the starting point for the tests: a later count of 0 then proves that the
  // sync dropped the record, not that it was never written.
  ASSERT_EQ(load_ac_evo_installed(installed_path(h)).count(70), 1u);
}

// The messages inside the "[livery] message" lines of the log.
std::vector<std::string> tagged_keys(SyncHarness& h) {
  std::vector<std::string> out;
  // The log is shared with the sync, so its mutex is held for the whole walk. Each tagged line
  // carries the real message nested in its "message" parameter, and that inner key is what the
  // tests compare.
  std::lock_guard lock(h.sync().log_mu);
  for (const auto& e : h.sync().log)
    if (e.message.key == "backend.sync.tagged")
      out.push_back(e.message.params.at("message").message->key);
  return out;
}

// Looks for the whole key, so a key that merely starts with the wanted text does not count.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Cleanup, UnfollowedLiveryLosesItsUnchangedFilesToTheBackupAndKeepsAChangedOne) {
  SyncHarness h;
  install_seventy(h);
  const fs::path folder = h.ac_evo_liveries() / "seventy";
  // The install recorded the digest of "B". This write makes the digest on disk differ, which is
  // how the cleanup can tell b.png from the two untouched textures.
  write_file(folder / "b.png", "changed by the user");
  // The collection is still read without error, it just lists nothing. That makes livery 70
  // unfollowed, unlike a failed listing, which says nothing about it.
  h.service.set_liveries(30, json::array());
  // Made after the test's own edit and before the sync, so that only the sync lies between the
  // guard's start and its check().
  NothingLost guard({h.ac_evo_liveries()}, h.tmp.path() / "backups");
  guard.allow_removed(folder / "velmora.toml");  // the client's own marker

  ASSERT_TRUE(h.run(true));
  EXPECT_FALSE(fs::exists(folder / "a.png"));
  EXPECT_FALSE(fs::exists(folder / "c.png"));
  EXPECT_EQ(read_file(folder / "b.png"), "changed by the user");
  for (const char* name : {"a.png", "c.png"}) {
    // The entry is a pair: first is the folder of the backup run, second the manifest entry. The
    // entry's backup path is relative to that folder, so the two are joined to read the stored
    // copy.
    const auto kept = test::kept_entry(h.tmp.path() / "backups", folder / name);
    ASSERT_TRUE(kept.has_value()) << name;
    EXPECT_EQ(kept->second.action, BackupAction::Removed);
    EXPECT_EQ(kept->second.area, "ac-evo/liveries");
    ASSERT_TRUE(kept->second.backup.has_value());
    // Each texture holds its own letter, so the expected content follows from the name: "a.png"
    // gives "A", and the one other name in the loop gives "C".
    EXPECT_EQ(read_file(kept->first / *kept->second.backup), name[0] == 'a' ? "A" : "C");
  }
  // The changed file stayed where it was, so there must be no entry saying it was removed.
  EXPECT_FALSE(test::kept_entry(h.tmp.path() / "backups", folder / "b.png").has_value());
  // The record goes although b.png is still in the folder: what is left belongs to the user, and
  // the client no longer keeps track of it.
  EXPECT_EQ(load_ac_evo_installed(installed_path(h)).count(70), 0u);
  EXPECT_TRUE(contains(tagged_keys(h), "backend.sync.removedLivery"));
  EXPECT_TRUE(guard.check());
}

// The steps build on one another in one harness: the 500 run needs the files still installed, the
// 404 run removes them, and the restore needs the backup made by that removal.
TEST(Cleanup, CollectionThatIsGoneRemovesRestorablyOneThatFailsRemovesNothing) {
  SyncHarness h;
  install_seventy(h);
  const fs::path folder = h.ac_evo_liveries() / "seventy";

  // A collection that answers 500: the scan is incomplete, nothing is removed.
  test::Fault broken;
  broken.status = 500;
  h.service.set_fault(kLiveriesPath, broken);
  // Taken right before the run, so the comparison afterwards covers the whole liveries folder and
  // not just the three textures.
  const auto before = test::tree(h.ac_evo_liveries());
  ASSERT_TRUE(h.run(true));
  EXPECT_EQ(test::tree(h.ac_evo_liveries()), before);
  EXPECT_FALSE(contains(tagged_keys(h), "backend.sync.removedLivery"));
  // The record has to survive an incomplete scan, or the next run would no longer know that these
  // files are the client's to remove.
  EXPECT_EQ(load_ac_evo_installed(installed_path(h)).count(70), 1u);

  // A collection that answers 404 is gone: its liveries go by the safekeep mode.
  test::Fault gone;
  gone.status = 404;
  h.service.set_fault(kLiveriesPath, gone);
  NothingLost guard({h.ac_evo_liveries()}, h.tmp.path() / "backups");
  guard.allow_removed(folder / "velmora.toml");
  ASSERT_TRUE(h.run(true));
  // All three textures are unchanged here, so nothing holds the folder and it goes as a whole. In
  // the test above, the changed b.png kept it in place.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(contains(tagged_keys(h), "backend.sync.removedLivery"));
  EXPECT_EQ(load_ac_evo_installed(installed_path(h)).count(70), 0u);
  EXPECT_TRUE(guard.check());

  // And they can be restored from that run.
  const auto kept = test::kept_entry(h.tmp.path() / "backups", folder / "a.png");
  ASSERT_TRUE(kept.has_value());
  const auto entries = test::manifest_entries(h.tmp.path() / "backups");
  std::vector<std::uint64_t> indices;
  // Every index from 0 to size - 1 is selected, so one call has to bring back all three textures,
  // not only the a.png looked up above.
  for (std::uint64_t i = 0; i < entries.size(); ++i) indices.push_back(i);
  commands::Ctx ctx{h.app_state, h.app};
  // A run is addressed by the last part of its folder path, not by the full path.
  const auto restored =
      commands::restore_backup(ctx, kept->first.filename().string(), indices, false);
  ASSERT_TRUE(restored) << to_message(restored.error()).key;
  EXPECT_EQ(read_file(folder / "a.png"), "A");
  EXPECT_EQ(read_file(folder / "b.png"), "B");
  EXPECT_EQ(read_file(folder / "c.png"), "C");
}

// The cleanup of one unfollowed record, case by case.
TEST(Cleanup, RecordCasesCopiesSavedCarsAndForeignFolders) {
  SyncHarness h;
  const fs::path saved = h.tmp.path() / "saved";
  // The folder has to be set before load_sync_context runs below, as the saved-car cases depend on
  // where it lies.
  h.settings([&](Settings& s) { s.ac_evo_saved_cars_folder = saved.string(); });
  const fs::path root = h.ac_evo_liveries();
  const fs::path installed = installed_path(h);
  // One memo serves all the cases. They use different paths, so no digest remembered for one case
  // can answer for another.
  Md5Memo memo;

  // One case: setup writes the files and returns the record to clean up, messages holds the exact
  // keys expected in order, and after checks the disk. A case with a saved car and no messages
  // must also leave a log line, which the loop checks.
  struct Case {
    const char* name;
    std::function<Installed()> setup;
    std::vector<std::string> messages;
    std::function<void()> after;
  };
  const std::vector<Case> cases{
      {"a folder the client did not download stays whole",
       [&] {
         // The digest matches the record, so a check of digests alone would let this file go. It
         // is the folder not being the client's that keeps it.
         write_file(root / "foreign" / "a.png", "A");
         return Installed{"foreign", {{"a.png", md5_hex("A")}}, std::nullopt, {}};
       },
       {"backend.sync.keptForeignFolder"},
       [&] { EXPECT_EQ(read_file(root / "foreign" / "a.png"), "A"); }},
      {"a missing folder gives no message",
       [&] {
         return Installed{"missing", {}, {}, {}};
       },
       {},
       [] {}},
      {"a copy is removed, a bad or missing copy name is passed over",
       [&] {
         // Just copy1 exists. ".." would lead out of the liveries folder and "nothere" has no
         // folder, so three names give one message, and neither of the other two may stop the
         // cleanup.
         write_file(root / "copy1" / "x.png", "X");
         return Installed{"", {}, std::nullopt, {"copy1", "..", "nothere"}};
       },
       {"backend.sync.removedCopy"},
       [&] { EXPECT_FALSE(fs::exists(root / "copy1")); }},
      {"an unchanged saved car is removed",
       [&] {
         write_file(saved / "car_1.carfinalstatewithconsumable", "S");
         return Installed{
             "", {}, InstalledFile{saved / "car_1.carfinalstatewithconsumable", md5_hex("S")}, {}};
       },
       {"backend.sync.removedSavedCar"},
       [&] { EXPECT_FALSE(fs::exists(saved / "car_1.carfinalstatewithconsumable")); }},
      {"a saved car changed in the game stays",
       [&] {
         // The disk holds "changed" while the record has the digest of "S", so the mismatch
         // decides.
         write_file(saved / "car_2.carfinalstatewithconsumable", "changed");
         return Installed{
             "", {}, InstalledFile{saved / "car_2.carfinalstatewithconsumable", md5_hex("S")}, {}};
       },
       {"backend.sync.keptSavedCar"},
       [&] { EXPECT_EQ(read_file(saved / "car_2.carfinalstatewithconsumable"), "changed"); }},
      // A recorded saved car anywhere but directly in the saved-cars folder,
      // or not named like one, is the user's: it stays, whatever its digest.
      {"a recorded saved car outside the saved-cars folder stays",
       [&] {
         write_file(h.tmp.path() / "documents" / "car_3.carfinalstatewithconsumable", "S");
         return Installed{
             "",
             {},
             InstalledFile{h.tmp.path() / "documents" / "car_3.carfinalstatewithconsumable",
                           md5_hex("S")},
             {}};
       },
       {},
       [&] {
         EXPECT_EQ(read_file(h.tmp.path() / "documents" / "car_3.carfinalstatewithconsumable"),
                   "S");
       }},
      {"a recorded saved car reached through \"..\" stays",
       [&] {
         // The recorded path begins with the saved-cars folder but resolves to its parent. A plain
         // comparison of path beginnings would accept it, and the matching digest would then let
         // the file be deleted.
         write_file(h.tmp.path() / "car_4.carfinalstatewithconsumable", "S");
         return Installed{
             "",
             {},
             InstalledFile{saved / ".." / "car_4.carfinalstatewithconsumable", md5_hex("S")},
             {}};
       },
       {},
       [&] { EXPECT_EQ(read_file(h.tmp.path() / "car_4.carfinalstatewithconsumable"), "S"); }},
      {"a recorded file in the saved-cars folder that is no saved car stays",
       [&] {
         write_file(saved / "notes.txt", "S");
         return Installed{"", {}, InstalledFile{saved / "notes.txt", md5_hex("S")}, {}};
       },
       {},
       [&] { EXPECT_EQ(read_file(saved / "notes.txt"), "S"); }},
  };
  std::int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case runs as livery 101. A fresh id for each case keeps its record and its log
    // line apart from the others.
    ++id;
    const Installed record = c.setup();
    ASSERT_TRUE(
        set_installed_saved_car(installed, id, SyncedFile{"x", "created", "ab", root / "x"}));
    NothingLost guard({root, saved}, h.tmp.path() / "backups");
    const SyncContext ctx = load_sync_context(sync_services(h.app_state));
    test::LogCapture log;
    const auto messages = remove_orphan(ctx, memo, id, record);
    ASSERT_TRUE(messages) << to_message(messages.error()).key;
    if (record.saved_car && c.messages.empty()) {
      EXPECT_TRUE(log.contains("Leaving " + record.saved_car->path.string() +
                               " recorded as the saved car of livery " + std::to_string(id)));
    }
    std::vector<std::string> keys;
    for (const Message& m : *messages) keys.push_back(m.key);
    // Compares the whole list, so an extra message or another order fails as well.
    EXPECT_EQ(keys, c.messages);
    EXPECT_EQ(load_ac_evo_installed(installed).count(id), 0u);
    c.after();
    EXPECT_TRUE(guard.check());
  }
}

TEST(Cleanup, FailedRemovalKeepsTheRecordForTheNextSync) {
  SyncHarness h;
  const fs::path root = h.ac_evo_liveries();
  const fs::path installed = installed_path(h);
  // The backups folder cannot be made: its parent is a file.
  write_file(h.tmp.path() / "blocker", "x");
  // A folder cannot be created below a regular file, so making the backup fails and the removal
  // has to stop before it deletes anything.
  h.settings([&](Settings& s) { s.backup_folder = (h.tmp.path() / "blocker" / "b").string(); });
  write_file(root / "copy1" / "x.png", "X");
  ASSERT_TRUE(update_installed_copies(installed, 5, "copy1", true));
  NothingLost guard({root}, h.tmp.path() / "backups");
  Md5Memo memo;
  const SyncContext ctx = load_sync_context(sync_services(h.app_state));
  // Here the stored record itself is passed on, as the test is about whether that same record
  // outlives the failure.
  const auto messages = remove_orphan(ctx, memo, 5, load_ac_evo_installed(installed).at(5));
  EXPECT_FALSE(messages);
  EXPECT_EQ(load_ac_evo_installed(installed).count(5), 1u);
  EXPECT_EQ(read_file(root / "copy1" / "x.png"), "X");
  EXPECT_TRUE(guard.check());
}

}  // namespace
}  // namespace vk
