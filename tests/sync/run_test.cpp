// Whole check runs against the fake livery service on loopback, with
// temporary game folders.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/commands.h"
#include "livery_store/installed.h"
#include "support/parsed_reply.h"
#include "sync/catalogue.h"
#include "sync/harness.h"
#include "sync/run.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::SyncHarness;
using test::write_file;

// The events of a run, shortened to what the order check needs.
std::vector<std::string> trace(const std::vector<test::Event>& events) {
  // Process and log events become a prefix plus their message key, items lose their payload, and
  // other events such as sync:collections keep their plain name, so one list of strings can pin
  // the order across all kinds.
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name == "sync:process")
      out.push_back("process " + (e.payload["message"].is_null()
                                      ? std::string("null")
                                      : e.payload["message"]["key"].get<std::string>()));
    else if (e.name == "sync:log")
      out.push_back("log " + e.payload["message"]["key"].get<std::string>());
    else if (e.name == "sync:item")
      out.push_back("item");
    else
      out.push_back(e.name);
  }
  return out;
}

// Polls up to 2000 times with 2 ms between checks, so it gives up after roughly four seconds or a
// little more. The false result matters to callers that assert on it; a caller that ignores it
// simply goes on after the timeout.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(SyncRun, CheckRunReportsEveryPhaseInOrder) {
  SyncHarness h;
  auto col = h.service.add_collection(
      "acc", {{"id", 3}, {"title", "GT3"}, {"community", {{"title", "Club"}}}});
  h.service.add_livery(
      3, {{"id", 10}, {"folder_name", "ten"}, {"files", {h.file("ten", "decals.png", "old")}}});
  h.service.add_livery(
      3,
      {{"id", 20}, {"folder_name", "twenty"}, {"files", {h.file("twenty", "decals.png", "same")}}});
  // The file on disk equals the one the service offers, so livery 20 comes out Unchanged, while
  // livery 10 has no folder yet and comes out New.
  write_file(h.acc_liveries() / "twenty" / "decals.png", "same");

  ASSERT_TRUE(h.run(false).ok());
  // The first two items come from the scan, one per livery; the later two come from the
  // evaluation, each followed by its progress message. A step that is added, dropped or moved in a
  // check run has to be changed here too.
  const std::vector<std::string> expected{
      "process backend.sync.starting",
      "log backend.sync.startingCheck",
      "log backend.sync.games",
      "log backend.sync.checkingAccount",
      "process backend.sync.checkingAccount",
      "log backend.sync.loadingCollections",
      "process backend.sync.loadingCollections",
      "sync:collections",
      "log backend.sync.scanningCollections",
      "process backend.sync.scanningCollections",
      "process backend.sync.scanning",
      "item",
      "item",
      "process backend.sync.scanned",
      "log backend.sync.scanned",
      "log backend.sync.checking",
      "process backend.sync.checking",
      "item",
      "process backend.sync.checked",
      "item",
      "process backend.sync.checked",
      "log backend.sync.checkedAll",
      "process backend.sync.pending",
      "log backend.sync.finished",
  };
  EXPECT_EQ(trace(h.app.events()), expected);

  const SyncProcess p = h.process();
  EXPECT_FALSE(p.running);
  EXPECT_TRUE(p.succeeded);
  EXPECT_EQ(p.name, "check");
  // Only livery 10 is pending; livery 20 already matches.
  EXPECT_EQ(p.message.params.at("count").number, 1);
  EXPECT_EQ(p.current, 2u);
  EXPECT_EQ(p.total, 2u);
  EXPECT_TRUE(p.finished_at.has_value());

  const auto logs = h.sync().log;
  EXPECT_EQ(logs[1].message.params.at("games").text, "ACC, AC EVO");
  // Index 4 is the fifth process event: starting, checkingAccount, loadingCollections and
  // scanningCollections come before it.
  const json scanned = h.app.events("sync:process")[4].payload;  // the scanning message
  EXPECT_EQ(scanned["message"]["params"]["collection"], "[Club] GT3");
  // The last log line is the finished message, so the summary of the check is the one before it.
  const auto& checked_all = logs[logs.size() - 2].message;
  EXPECT_EQ(checked_all.params.at("count").number, 2);
  EXPECT_EQ(checked_all.params.at("pending").number, 1);

  commands::Ctx ctx{h.app_state, h.app};
  const auto reply = test::parsed_reply(commands::get_sync_state(ctx));
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ((*reply)["items"].size(), 2u);
  // Livery 20 comes first in the reply although 10 was added to the service first, so the order of
  // the reply is not the order of the collection.
  EXPECT_EQ((*reply)["items"][0]["id"], 20);
  EXPECT_EQ((*reply)["items"][0]["status"], "Unchanged");
  EXPECT_EQ((*reply)["items"][1]["status"], "New");
  EXPECT_EQ((*reply)["items"][1]["collections"], json::array({3}));
  EXPECT_EQ((*reply)["collections"][0]["id"], 3);
  EXPECT_EQ((*reply)["process"]["running"], false);
}

TEST(SyncRun, SecondStartAndLockCommandDuringARun) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(
      3, {{"id", 10}, {"folder_name", "ten"}, {"files", {h.file("ten", "decals.png", "png")}}});
  write_file(h.acc_liveries() / "ten" / "decals.png", "png");
  commands::Ctx ctx{h.app_state, h.app};

  // Holding the account request once keeps the run open for as long as the test needs; without it
  // the run could end before the second start is tried.
  h.service.set_fault("/api/v2/userme", {.hold = true, .times = 1});
  ASSERT_TRUE(commands::start_sync(ctx, false).ok());
  ASSERT_TRUE(h.service.wait_in_flight(1, std::chrono::seconds(5)));
  // Taken once the run is stuck in the held request, so the log cannot grow by itself and a
  // difference later would come from the refused start.
  const auto log_before = h.log_keys();

  const auto second = commands::start_sync(ctx, true);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_key("backend.error.syncRunning"));
  EXPECT_EQ(h.log_keys(), log_before);
  // 999 belongs to no livery, yet it gets the same answer as 10: the check for a running sync
  // comes before the lookup of the id. The same id is reported as unknown once the run is over.
  for (std::int64_t id : {10, 999}) {
    const auto lock = test::parsed_reply(commands::set_livery_lock(ctx, id, true));
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(lock.error().is_key("backend.error.waitForSync"));
  }
  // A refused lock must not leave a marker file behind.
  EXPECT_FALSE(fs::exists(h.acc_liveries() / "ten" / "velmora.toml"));

  h.service.release_holds();
  wait_for_sync_run(h.sync());
  EXPECT_TRUE(h.process().succeeded);

  // Drops the events of the run, so that the single sync:item expected below can only come from
  // the lock command.
  h.app.clear();
  const auto locked = test::parsed_reply(commands::set_livery_lock(ctx, 10, true));
  ASSERT_TRUE(locked.ok()) << to_message(locked.error()).key;
  const auto items = h.app.events("sync:item");
  ASSERT_EQ(items.size(), 1u);
  // The reply and the event must describe the item identically, since the page may take its state
  // from either.
  EXPECT_EQ(json::parse(locked->dump()), items[0].payload);
  EXPECT_EQ((*locked)["locked"], true);
  EXPECT_EQ((*locked)["lock_source"], "settings");
  // A lock set by command is kept in velmora.toml and reported with the source "settings";
  // velmora.lock stays a separate way to lock a folder and is not created here.
  EXPECT_TRUE(fs::is_regular_file(h.acc_liveries() / "ten" / "velmora.toml"));
  EXPECT_FALSE(fs::exists(h.acc_liveries() / "ten" / "velmora.lock"));

  const auto unknown = test::parsed_reply(commands::set_livery_lock(ctx, 999, true));
  EXPECT_TRUE(unknown.error().is_key("backend.error.unknownLivery"));
}

TEST(SyncRun, CancelDuringTheFirstCollectionRequest) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 1}, {"title", "One"}});
  h.service.add_collection("acc", {{"id", 2}, {"title", "Two"}});
  h.service.add_livery(1, {{"id", 11}, {"folder_name", "a"}});
  h.service.add_livery(2, {{"id", 22}, {"folder_name", "b"}});
  const std::string first = "/api/v2/game/acc/livery-collection/1/liveries";
  const std::string second = "/api/v2/game/acc/livery-collection/2/liveries";
  // The fault holds the first list request open, which gives the cancel a fixed point to land on.
  h.service.set_fault(first, {.hold = true});
  commands::Ctx ctx{h.app_state, h.app};

  ASSERT_TRUE(commands::start_sync(ctx, false).ok());
  // The cancel has to arrive after the request for collection 1 was sent and before its answer.
  // These two waits make sure of the first, and releasing the hold after the cancel makes sure of
  // the second.
  ASSERT_TRUE(wait_until([&] { return h.service.request_count(first) == 1; }));
  ASSERT_TRUE(h.service.wait_in_flight(1, std::chrono::seconds(5)));
  ASSERT_TRUE(commands::cancel_sync(ctx).ok());
  h.service.release_holds();
  wait_for_sync_run(h.sync());

  // The cancel is honoured between collections: the open request is completed and its liveries are
  // kept, but the next collection is not asked for.
  EXPECT_EQ(h.service.request_count(second), 0u);
  EXPECT_TRUE(get_sync_item(h.sync(), 11).has_value());  // the first collection finished
  EXPECT_FALSE(get_sync_item(h.sync(), 22).has_value());
  const SyncProcess p = h.process();
  EXPECT_TRUE(p.canceled);
  EXPECT_FALSE(p.succeeded);
  EXPECT_EQ(p.message.key, "backend.sync.canceled");
  // One of the two collections was scanned when the run stopped.
  EXPECT_EQ(p.current, 1u);

  const auto keys = h.log_keys();
  // A key that is missing gets the position keys.size(). It would then fail as the left side of a
  // comparison, which covers the first two keys, and the third is checked as the last entry.
  auto at = [&](const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  EXPECT_LT(at("backend.sync.cancelRequested"), at("backend.sync.scanned"));
  EXPECT_LT(at("backend.sync.scanned"), at("backend.sync.canceled"));
  EXPECT_EQ(keys.back(), "backend.sync.canceled");
  // No evaluation may start after a cancelled scan.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "backend.sync.checking"), 0);

  // Without a run, cancel does nothing.
  h.app.clear();
  ASSERT_TRUE(commands::cancel_sync(ctx).ok());
  EXPECT_TRUE(h.app.events().empty());
}

// Three runs over the same state: a complete scan, one in which a collection fails, and a complete
// one again. A livery that left its collection may go only in the third, because an incomplete
// scan cannot tell a dropped livery from one that was not listed.
TEST(SyncRun, DroppedLiveryIsRemovedOnlyAfterACompleteScan) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 1}, {"title", "One"}});
  h.service.add_collection("ac-evo", {{"id", 2}, {"title", "Evo"}});
  h.service.add_livery(1, {{"id", 11}, {"folder_name", "a"}});
  h.service.add_livery(1, {{"id", 12}, {"folder_name", "b"}});
  h.service.add_livery(2, {{"id", 30}, {"folder_name", "evo"}, {"game", "ac_evo"}});
  // An AC EVO livery the client installed that no collection lists.
  Installed gone;
  gone.folder = "old_evo";
  // Id 77 is written into the client's own record of installed AC EVO liveries before the first
  // run, so that run finds an installed livery that no collection offers.
  const AcEvoInstalled installed{{77, gone}};
  ASSERT_TRUE(
      write_state_file(h.app_state.settings_path.parent_path() / "ac-evo-liveries.json", installed)
          .ok());

  ASSERT_TRUE(h.run().ok());
  ASSERT_TRUE(get_sync_item(h.sync(), 12).has_value());
  auto keys = h.log_keys();
  // This check run only reports the orphan as pending.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "backend.sync.orphanPending"), 1);
  EXPECT_TRUE(h.app.events("sync:items-removed").empty());

  // A collection answering 500: reported, nothing removed, nothing reported as gone.
  h.service.set_liveries(1, json::array({{{"id", 11}, {"folder_name", "a"}}}));
  // The failing collection belongs to AC EVO, while the dropped livery 12 belonged to an ACC
  // collection: one failure holds back the removal even for the other game.
  h.service.set_fault("/api/v2/game/ac-evo/livery-collection/2/liveries", {.status = 500});
  h.app.clear();
  ASSERT_TRUE(h.run().ok());
  keys = h.log_keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "backend.sync.collectionFailed"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "backend.sync.orphanPending"), 0);
  EXPECT_TRUE(h.app.events("sync:items-removed").empty());
  EXPECT_TRUE(get_sync_item(h.sync(), 12).has_value());
  EXPECT_TRUE(get_sync_item(h.sync(), 30).has_value());
  for (const auto& e : h.sync().log)
    if (e.message.key == "backend.sync.collectionFailed") {
      // An error parameter holds a whole message with its own key and parameters, so the status
      // code sits one level deeper than the collection warning.
      const auto& error = *e.message.params.at("error").message;
      EXPECT_EQ(error.key, "backend.error.status");
      EXPECT_EQ(error.params.at("status").number, 500);
      EXPECT_EQ(e.level, LogLevel::Warn);
    }
  // A collection that fails is a warning; the run as a whole still counts as succeeded.
  EXPECT_TRUE(h.process().succeeded);

  // Complete again: the dropped livery goes.
  h.service.clear_faults();
  h.app.clear();
  ASSERT_TRUE(h.run().ok());
  const auto removed = h.app.events("sync:items-removed");
  ASSERT_EQ(removed.size(), 1u);
  // Livery 12 is the only one removed; 11 and 30 are still listed by their collections.
  EXPECT_EQ(removed[0].payload, json::array({12}));
  EXPECT_FALSE(get_sync_item(h.sync(), 12).has_value());
}

TEST(SyncRun, CollectionGoneCountsAsComplete) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 1}, {"title", "One"}});
  h.service.add_livery(1, {{"id", 11}, {"folder_name", "a"}});
  ASSERT_TRUE(h.run().ok());
  // Unlike the 500 in the test before, a 404 says that the collection no longer exists. The scan
  // therefore counts as complete, and livery 11 is removed with its collection.
  h.service.set_fault("/api/v2/game/acc/livery-collection/1/liveries", {.status = 404});
  h.app.clear();
  ASSERT_TRUE(h.run().ok());
  const auto keys = h.log_keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "backend.sync.collectionGone"), 1);
  EXPECT_EQ(h.app.events("sync:items-removed").size(), 1u);
  EXPECT_EQ(h.process().message.key, "backend.sync.upToDate");
}

TEST(SyncRun, AtMostFourEvaluationsAndTheStatusesOfLocksAndFiles) {
  SyncHarness h;
  // Variant "1" is what makes decals_1.dds the expected file of livery 3, and protect_foreign is
  // what makes the folder of livery 2 skipped instead of updated.
  h.settings([&](Settings& s) {
    s.generate_dds = true;
    s.dds_variants = "1";
    s.protect_foreign = true;
  });
  h.service.add_collection("acc", {{"id", 1}, {"title", "One"}});
  const fs::path root = h.acc_liveries();
  // 1: locked by velmora.lock, with a new file on the service.
  h.service.add_livery(
      1, {{"id", 1}, {"folder_name", "locked"}, {"files", {h.file("locked", "decals.png", "v2")}}});
  // The file is empty: its presence alone locks the folder.
  write_file(root / "locked" / "velmora.lock", "");
  // 2: a folder the client did not download, pending an update.
  h.service.add_livery(
      1,
      {{"id", 2}, {"folder_name", "foreign"}, {"files", {h.file("foreign", "decals.png", "v2")}}});
  // No velmora.toml is written here, so the folder counts as foreign; liveries 3 and 4 get one
  // with downloaded = true.
  write_file(root / "foreign" / "decals.png", "theirs");
  // 3: up to date but its DDS level is missing.
  h.service.add_livery(
      1, {{"id", 3}, {"folder_name", "nodds"}, {"files", {h.file("nodds", "decals.png", "png")}}});
  write_file(root / "nodds" / "decals.png", "png");
  write_file(root / "nodds" / "velmora.toml", "schema = 1\ndownloaded = true\n");
  // 4: a changed file in a downloaded folder.
  h.service.add_livery(1, {{"id", 4},
                           {"folder_name", "changed"},
                           {"files", {h.file("changed", "sponsors.png", "v2")}}});
  write_file(root / "changed" / "sponsors.png", "v1");
  write_file(root / "changed" / "velmora.toml", "schema = 1\ndownloaded = true\n");
  // Four more liveries without files bring the total to eight, twice the limit, so that a fifth
  // evaluation at the same time would have the chance to show.
  for (int id = 5; id <= 8; ++id)
    h.service.add_livery(1, {{"id", id}, {"folder_name", "l" + std::to_string(id)}});

  // The hook runs on several evaluation threads at once, hence the atomics.
  std::atomic<int> inside{0}, peak{0}, calls{0};
  h.sync().hooks.before_evaluate = [&](const LiveryState&) {
    ++calls;
    const int now = ++inside;
    int p = peak.load();
    // Raises the peak without a lock. A failed exchange reloads p with the value another thread
    // stored, and the loop ends once that value is at least as high as this thread's count.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Each call stays inside until four have overlapped, or until the wait gives up, so reaching
    // the limit does not depend on timing. The short sleep after it leaves room for a fifth to
    // enter and push the peak above four.
    wait_until([&] { return peak.load() >= 4; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
  };
  ASSERT_TRUE(h.run().ok());
  EXPECT_EQ(calls.load(), 8);
  EXPECT_EQ(peak.load(), 4);

  auto item = [&](std::int64_t id) { return get_sync_item(h.sync(), id).value(); };
  EXPECT_EQ(item(1).status, LiveryStatus::Skipped);
  EXPECT_EQ(item(1).status_message.key, "backend.status.lockedByFile");
  EXPECT_EQ(item(1).status_message.params.at("file").text, "velmora.lock");
  EXPECT_EQ(item(1).lock_source, LockSource::LockFile);

  EXPECT_EQ(item(2).status, LiveryStatus::Skipped);
  EXPECT_EQ(item(2).status_message.key, "backend.status.foreign");
  EXPECT_TRUE(item(2).foreign);
  EXPECT_EQ(item(2).lock_source, LockSource::Foreign);

  // The livery's own file matches the service, so the missing DDS level alone makes it pending.
  EXPECT_EQ(item(3).status, LiveryStatus::UpdatePending);
  EXPECT_EQ(item(3).status_message.key, "backend.status.ddsPending");
  ASSERT_EQ(item(3).dds_files.size(), 1u);
  EXPECT_EQ(item(3).dds_files[0].name, "decals_1.dds");
  EXPECT_EQ(item(3).dds_files[0].status_message.key, "backend.status.ddsMissing");
  EXPECT_FALSE(item(3).foreign);

  EXPECT_EQ(item(4).status, LiveryStatus::UpdatePending);
  EXPECT_EQ(item(4).status_message.key, "backend.status.changes");
  EXPECT_EQ(item(4).livery_files[0].status, FileStatus::UpdatePending);
  EXPECT_FALSE(item(4).locked);
  // Liveries 3 and 4 make up the count; the skipped 1 and 2 are not pending, although the service
  // has newer files for them.
  EXPECT_EQ(h.process().message.params.at("count").number, 2);
}

TEST(SyncRun, BadInputIsReportedAndTouchesNothing) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 1}, {"title", "One"}});
  h.service.add_collection("ac-evo", {{"id", 2}, {"title", "Evo"}});
  auto f = h.file("x", "decals.png", "png");
  auto sep = h.file("x", "sep.png", "png");
  // The path would lead out of the livery's folder into its parent.
  sep["id"] = "../sep.png";
  sep["path"] = "../sep.png";
  h.service.add_livery(1, {{"id", 1}, {"folder_name", ".."}, {"files", {f}}});
  h.service.add_livery(1, {{"id", 2}, {"folder_name", "a/b"}, {"files", {f}}});
  h.service.add_livery(1, {{"id", 3}, {"folder_name", ""}, {"files", {f}}});
  // One good and one bad file in the same livery: the bad one is left out and the livery keeps the
  // other, instead of failing as a whole.
  h.service.add_livery(1, {{"id", 4}, {"folder_name", "ok"}, {"files", {f, sep}}});
  h.service.add_livery(2, {{"id", 5}, {"folder_name", ".."}, {"game", "ac_evo"}, {"files", {f}}});
  h.service.add_livery(
      2, {{"id", 6}, {"folder_name", "evo"}, {"game", "ac_evo"}, {"files", {f, sep}}});
  write_file(h.acc_liveries() / "velmora.txt", "");  // would be migrated if the root were used
  write_file(h.tmp / "ace" / "velmora.txt", "");
  // Taken before the first run and compared after both, so a file written, moved or removed
  // anywhere below the temporary folder is noticed.
  const auto before = test::tree(h.tmp.path());

  ASSERT_TRUE(h.run().ok());
  EXPECT_EQ(test::tree(h.tmp.path()), before);
  auto item = [&](std::int64_t id) { return get_sync_item(h.sync(), id).value(); };
  // The names ".." and "a/b" are refused for both games, and the item is left without folder and
  // files, so later steps have no path to work on. The empty name of livery 3 has a message of its
  // own.
  for (std::int64_t id : {1, 2, 5}) {
    EXPECT_EQ(item(id).status, LiveryStatus::Failed) << id;
    EXPECT_EQ(item(id).status_message.key, "backend.status.invalidFolder") << id;
    EXPECT_TRUE(item(id).folder.empty()) << id;
    EXPECT_TRUE(item(id).livery_files.empty()) << id;
  }
  EXPECT_EQ(item(3).status_message.key, "backend.status.noFolderName");
  EXPECT_TRUE(item(3).folder.empty());
  ASSERT_EQ(item(4).livery_files.size(), 1u);
  EXPECT_EQ(item(4).livery_files[0].name, "decals.png");
  ASSERT_EQ(item(6).livery_files.size(), 1u);
  EXPECT_EQ(item(6).livery_files[0].name, "decals.png");

  // A collection list that is not JSON fails the run and keeps the collections.
  h.service.set_raw("/api/v2/game/ac-evo/livery-collections/followed", "not json");
  // Starting the run succeeds; the broken list shows up as the error of the process.
  ASSERT_TRUE(h.run().ok());
  const SyncProcess p = h.process();
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->key, "backend.error.collections");
  EXPECT_EQ(p.error->params.at("game").text, "AC EVO");
  // The outer message names the game, the inner one tells why its list could not be read.
  EXPECT_EQ(p.error->params.at("error").message->key, "backend.error.response");
  EXPECT_EQ(p.message.key, "backend.sync.failedShort");
  EXPECT_EQ(h.log_keys().back(), "backend.sync.failed");
  // Both collections are still those of the first run: a failed load does not replace what was
  // known.
  EXPECT_EQ(h.sync().collections.size(), 2u);
  EXPECT_EQ(test::tree(h.tmp.path()), before);
}

TEST(SyncRun, FailuresBeforeTheScan) {
  SyncHarness h;
  h.settings([](Settings& s) {
    s.acc_enabled = false;
    s.ac_evo_enabled = false;
  });
  // With both games off the run ends before it contacts the service, which the empty request list
  // below confirms.
  ASSERT_TRUE(h.run().ok());
  EXPECT_EQ(h.process().error->key, "backend.error.noGame");
  EXPECT_EQ(h.log_keys(),
            (std::vector<std::string>{"backend.sync.startingCheck", "backend.sync.failed"}));
  EXPECT_TRUE(h.service.requests().empty());

  // One game is on again, so the run now gets to the account check and fails there on the key,
  // before it asks for the followed collections.
  h.settings([](Settings& s) {
    s.acc_enabled = true;
    s.api_key = "wrong";
  });
  ASSERT_TRUE(h.run().ok());
  EXPECT_EQ(h.process().error->key, "backend.error.invalidApiKey");
  EXPECT_EQ(h.service.request_count("/api/v2/game/acc/livery-collections/followed"), 0u);
}

TEST(SyncRun, CloseAfterClosesOnlyAfterDone) {
  SyncHarness h;
  // The last argument asks the client to close after the run; the one before it selects a check
  // without downloads.
  ASSERT_TRUE(start_sync_run(sync_services(h.app_state), h.app, false, true).ok());
  wait_for_sync_run(h.sync());
  EXPECT_EQ(h.app.exit_code(), 0);
  auto keys = h.log_keys();
  ASSERT_GE(keys.size(), 2u);
  // The run logs its normal end first and announces the closing after it.
  EXPECT_EQ(keys[keys.size() - 2], "backend.sync.finished");
  EXPECT_EQ(keys.back(), "backend.sync.closingIn");
  EXPECT_EQ(h.process().message.key, "backend.sync.closing");
  // The closing message wraps the result of the run, so the page can still show how it ended.
  EXPECT_EQ(h.process().message.params.at("result").message->key, "backend.sync.upToDate");

  SyncHarness failing;
  failing.service.set_fault("/api/v2/userme", {.status = 500});
  ASSERT_TRUE(start_sync_run(sync_services(failing.app_state), failing.app, false, true).ok());
  wait_for_sync_run(failing.sync());
  // A failed run must leave the window open, so that the user can see the error; no exit code is
  // set, and the log says that the client stays open.
  EXPECT_FALSE(failing.app.exit_code().has_value());
  EXPECT_EQ(failing.log_keys().back(), "backend.sync.staysOpen");
}

TEST(CarCatalogue, OneRequestPerGameAndNoneStoredOnFailure) {
  SyncHarness h;
  const ApiClient client{h.app_state.http_client, h.app_state.api_config};
  h.service.set_cars("acc", json::array({{{"id", 1}, {"title", "M4"}}}));
  h.service.set_cars("ac-evo", json::array());
  EXPECT_EQ(fetch_game_cars(h.sync(), client, Game::Acc).size(), 1u);
  // This second call is answered from the stored list, which is why only one request is counted
  // below.
  EXPECT_EQ(fetch_game_cars(h.sync(), client, Game::Acc)[0].title, "M4");
  EXPECT_EQ(h.service.request_count("/api/v2/game/acc/cars"), 1u);
  // The car list is requested without the user's API key.
  EXPECT_FALSE(h.service.requests_to("/api/v2/game/acc/cars")[0].has_header("Api-Key"));
  // An empty list is a valid answer and is stored like any other, so the second call sends no
  // request either.
  EXPECT_TRUE(fetch_game_cars(h.sync(), client, Game::AcEvo).empty());
  EXPECT_TRUE(fetch_game_cars(h.sync(), client, Game::AcEvo).empty());
  EXPECT_EQ(h.service.request_count("/api/v2/game/ac-evo/cars"), 1u);

  SyncHarness failing;
  const ApiClient failing_client{failing.app_state.http_client, failing.app_state.api_config};
  failing.service.set_fault("/api/v2/game/acc/cars", {.status = 500});
  // Has to exist before the fetch whose log line it is meant to catch.
  test::LogCapture logs;
  EXPECT_TRUE(fetch_game_cars(failing.sync(), failing_client, Game::Acc).empty());
  EXPECT_TRUE(logs.contains("Error retrieving car infos: "));
  EXPECT_TRUE(fetch_game_cars(failing.sync(), failing_client, Game::Acc).empty());
  // A failure also yields an empty list, but it is not stored: the second call asks the service
  // again, which makes two requests.
  EXPECT_EQ(failing.service.request_count("/api/v2/game/acc/cars"), 2u);
}

}  // namespace
}  // namespace vk
