// Whole sync runs that change the game folders, against the fake livery
// service on loopback: downloads, DDS textures, replaced and removed files,
// three liveries at once, and the faults a sync must survive without losing a
// file (cut downloads, wrong digests, unwritable places, cancel, a kill).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "dds/dds_file.h"
#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/trash.h"
#include "restore/restore.h"
#include "settings/store.h"
#include "support/nothing_lost.h"
#include "support/process_tags.h"
#include "sync/detail/file_sync.h"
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

// The extension is compared exactly, so ".DDS" would not match. It is handed to NothingLost as the
// predicate for files that may vanish without a backup.
bool is_dds(const fs::path& p) {
  return p.extension() == ".dds";
}

// Picks the log lines wrapped in "backend.sync.tagged" for one livery and returns the keys of the
// messages inside them, in log order, so front() and back() are the livery's first and last step.
// The log is read under log_mu, which this function takes itself, so a caller must not already
// hold it.
std::vector<std::string> tagged_lines(SyncHarness& h, const std::string& livery) {
  std::vector<std::string> out;
  std::lock_guard lock(h.sync().log_mu);
  for (const auto& e : h.sync().log)
    if (e.message.key == "backend.sync.tagged" && e.message.params.at("livery").text == livery)
      out.push_back(e.message.params.at("message").message->key);
  return out;
}

// Uses EXPECT rather than ASSERT because the function returns a value. A missing item marks the
// test as failed and yields a default LiveryState, so the caller's later checks still run instead
// of reading an empty optional.
LiveryState item_of(SyncHarness& h, std::int64_t id) {
  auto item = get_sync_item(h.sync(), id);
  EXPECT_TRUE(item.has_value()) << id;
  return item.value_or(LiveryState{});
}

// A folder that the client downloaded earlier.
void mark_downloaded(const fs::path& folder) {
  // The marker has no livery id; it says just that the folder came from a download. Tests use it
  // to set up an installed livery without a first sync.
  write_file(folder / "velmora.toml", "schema = 1\ndownloaded = true\n");
}

// Two runs over one livery of three files, two of them PNGs. The first run must create everything.
// The second sees one changed file and must replace that one alone, with its old bytes still
// readable from the backup run.
TEST(FileSync, NewAccLiveryGetsItsFilesMarkerAndDdsThenAChangedFileIsReplaced) {
  SyncHarness h;
  h.settings([](Settings& s) {
    s.generate_dds = true;
    s.dds_variants = "1";
  });
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  const std::string sponsors = test::png_bytes(8, 8, 2);
  // Builds the service's description with the given decals bytes; the other two files stay the
  // same on every call, so a second call with new decals changes exactly one file.
  auto livery = [&](const std::string& decals) {
    return json{{"id", 5},
                {"folder_name", "five"},
                {"game", "acc"},
                {"files",
                 {h.file("five", "decals.png", decals), h.file("five", "sponsors.png", sponsors),
                  h.file("five", "notes.txt", "hello")}}};
  };
  const std::string decals_v1 = test::png_bytes(16, 8, 1);
  h.service.add_livery(3, livery(decals_v1));

  ASSERT_TRUE(h.run(true));
  const fs::path folder = h.acc_liveries() / "five";
  LiveryState item = item_of(h, 5);
  EXPECT_EQ(item.status, LiveryStatus::Created);
  // Three files were downloaded, but just the two PNGs give a texture, hence 3 in the nested
  // summary and 2 outside it.
  EXPECT_EQ(item.status_message,
            Message("backend.status.withDds")
                .nested("summary", Message("backend.status.created").number("count", 3))
                .number("count", 2));
  EXPECT_EQ(read_file(folder / "decals.png"), decals_v1);
  EXPECT_EQ(read_file(folder / "sponsors.png"), sponsors);
  EXPECT_EQ(read_file(folder / "notes.txt"), "hello");
  const auto meta = read_livery_meta(folder);
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->downloaded);
  ASSERT_TRUE(meta->livery.has_value());
  EXPECT_EQ(meta->livery->id, 5u);
  // With dds_variants "1" the 16x8 decals.png becomes decals_1.dds at half size, so its first
  // level must be 8x4.
  const auto level = read_dds_first_level(folder / "decals_1.dds");
  ASSERT_TRUE(level) << to_message(level.error()).key;
  EXPECT_EQ(level->width, 8u);
  EXPECT_EQ(level->height, 4u);
  EXPECT_TRUE(read_dds_first_level(folder / "sponsors_1.dds"));
  EXPECT_TRUE(test::part_files(h.tmp.path()).empty());

  // The DDS lines come per source, decals first, and the run ends done.
  const auto lines = tagged_lines(h, "five");
  const auto first_dds = std::find(lines.begin(), lines.end(), "backend.sync.generatingDds");
  ASSERT_NE(first_dds, lines.end());
  EXPECT_EQ(lines.front(), "backend.sync.creating");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "backend.sync.fileDownloaded"), 3);
  // The event is raised once for the whole run, although three files and two textures were
  // written.
  EXPECT_EQ(h.app.events("garage:changed").size(), 1u);
  const SyncProcess p = h.process();
  EXPECT_EQ(p.message, Message("backend.sync.done").number("count", 1));

  // The service changes decals.png: the old one goes to the backup run as replaced.
  const std::string decals_v2 = test::png_bytes(16, 8, 9);
  h.service.set_liveries(3, json::array({livery(decals_v2)}));
  // Set up between the runs, so the installed v1 files are the ones that must still be found, in
  // place or in the backups, after the second run.
  NothingLost guard({h.acc_liveries()}, h.tmp.path() / "backups");
  guard.allow_removed_if(is_dds);  // made again from their PNG
  // The sync writes its marker anew without keeping the old one, so the old content may go.
  guard.allow_removed(folder / "velmora.toml");
  ASSERT_TRUE(h.run(true));
  item = item_of(h, 5);
  EXPECT_EQ(item.status, LiveryStatus::Updated);
  // Both counts are 1 now: sponsors.png and notes.txt are unchanged, and only the texture of
  // decals.png has to be made again.
  EXPECT_EQ(item.status_message,
            Message("backend.status.withDds")
                .nested("summary", Message("backend.status.updated").number("count", 1))
                .number("count", 1));
  EXPECT_EQ(read_file(folder / "decals.png"), decals_v2);
  const auto kept = test::kept_entry(h.tmp.path() / "backups", folder / "decals.png");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->second.action, BackupAction::Replaced);
  EXPECT_EQ(kept->second.area, "acc/liveries");
  ASSERT_TRUE(kept->second.backup.has_value());
  // The manifest stores the backup path relative to its run folder, so it has to be joined to the
  // run returned beside the entry.
  EXPECT_EQ(read_file(kept->first / *kept->second.backup), decals_v1);
  EXPECT_TRUE(guard.check());
}

// Each download is held open by the service, which makes the order and the number of parallel
// liveries visible. The ids are added unsorted; sorted from the highest they run 15, 11, 9, then
// 8, 6, 4, then 2, 1.
TEST(FileSync, EightPendingLiveriesStartHighestIdFirstThreeAtOnce) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  const std::vector<std::int64_t> ids{4, 11, 2, 8, 15, 6, 9, 1};
  test::Fault hold;
  hold.hold = true;
  for (auto id : ids) {
    const std::string folder = "l" + std::to_string(id);
    h.service.add_livery(
        3,
        {{"id", id}, {"folder_name", folder}, {"files", {h.file(folder, "decals.png", folder)}}});
    h.service.set_fault("/files/" + folder + "/decals.png", hold);
  }
  // Reads the livery ids back from the request paths. "/files/l" is 8 characters long, so in
  // "/files/l15/decals.png" the digits start at 8, the next slash is at 10, and substr(8, 2) gives
  // 15.
  auto requested = [&] {
    std::vector<std::int64_t> out;
    for (const auto& r : h.service.requests())
      if (r.path.rfind("/files/l", 0) == 0)
        out.push_back(std::stoll(r.path.substr(8, r.path.find('/', 8) - 8)));
    return out;
  };

  // Started directly instead of through h.run, because the test has to act while the downloads are
  // still held.
  ASSERT_TRUE(start_sync_run(sync_services(h.app_state), h.app, true, false));
  const std::vector<std::set<std::int64_t>> batches{{15, 11, 9}, {8, 6, 4}, {2, 1}};
  std::size_t started = 0;
  for (const auto& batch : batches) {
    started += batch.size();
    // Waits for the total of requests (3, then 6, then 8) and for the number still open (3, 3, 2).
    // Together they show that the earlier batch has ended and the new one has fully arrived.
    ASSERT_TRUE(test::wait_for([&] {
      return requested().size() == started && h.service.in_flight() == batch.size();
    })) << requested().size();
    // Give a fourth livery every chance to start: it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto now = requested();
    EXPECT_EQ(now.size(), started);
    EXPECT_EQ(h.service.in_flight(), batch.size());
    // Compared as a set of the newest requests, since the liveries of one batch run in parallel
    // and may ask in any order.
    EXPECT_EQ(std::set<std::int64_t>(now.end() - batch.size(), now.end()), batch);
    if (started == 3) {
      EXPECT_EQ(h.service.max_in_flight(), 3u);
    }
    // Frees the requests held at this moment. The fault itself stays set, so the next batch is
    // held in turn and can be counted too.
    h.service.release_holds();
  }
  // The items and the process state are final only once the run has ended, so this must come
  // before the checks below.
  wait_for_sync_run(h.sync());
  for (auto id : ids) EXPECT_EQ(item_of(h, id).status, LiveryStatus::Created) << id;
  EXPECT_EQ(h.process().current, 8u);
}

// One fault of the second sync of an installed livery: how to set it up and
// how to take it away again.
struct FaultCase {
  const char* name;
  Game game;
  const char* error_key;  // of the failure inside "backend.status.updateFailed"; null: any
  // Runs before the new version is published. It may edit `file`, the service's description of
  // body.bin, or use `dest` to aim a hook at that one file.
  std::function<void(SyncHarness&, const fs::path& dest, json& file)> arm;
  // Has to undo whatever outlives the harness as well: a part-create hook is global to the process
  // and would otherwise reach into the next case.
  std::function<void(SyncHarness&, const fs::path& dest)> disarm;
};

// The bodies are 4014 and 4015 bytes long, well beyond the 1000 bytes after which the cut download
// ends, so that cut always falls inside the body.
const std::string kBodyV1 = "first version " + std::string(4000, 'a');
const std::string kBodyV2 = "second version " + std::string(4000, 'b');

// Every case goes through the same three steps: install v1, sync v2 under the fault, sync v2
// without it. After the failed step the old file must stand untouched with no part file beside it;
// after the last one v2 is in place and v1 is in the backups.
TEST(FileSync, FaultsKeepTheOldFileAndALaterSyncLeavesNoPartFile) {
  const std::vector<FaultCase> cases{
      {"download cut mid-way", Game::Acc, nullptr,
       [](SyncHarness& h, const fs::path&, json&) {
         test::Fault cut;
         // The client gets 1000 of the 4015 bytes before the connection ends.
         cut.cut_after = 1000;
         h.service.set_fault("/files/f/body.bin", cut);
       },
       [](SyncHarness& h, const fs::path&) { h.service.clear_faults(); }},
      {"endless download", Game::Acc, "backend.error.http",
       [](SyncHarness& h, const fs::path&, json&) {
         test::Fault endless;
         endless.endless = true;
         h.service.set_fault("/files/f/body.bin", endless);
       },
       [](SyncHarness& h, const fs::path&) { h.service.clear_faults(); }},
      {"endless trickle", Game::AcEvo, "backend.error.http",
       [](SyncHarness& h, const fs::path&, json&) {
         test::Fault trickle;
         trickle.endless = true;
         // 64 KiB every 2 ms is a steady, quick flow, so the download never looks stalled. The
         // very first piece is already longer than the 4015 bytes of the real body.
         trickle.drip = std::chrono::milliseconds(2);
         trickle.drip_bytes = 64 * 1024;
         h.service.set_fault("/files/f/body.bin", trickle);
       },
       [](SyncHarness& h, const fs::path&) { h.service.clear_faults(); }},
      {"wrong MD5 of an AC EVO file", Game::AcEvo, "backend.error.checksum",
       [](SyncHarness&, const fs::path&, json& file) {
         // The served body is right and just the announced digest is changed, so the download
         // completes and then has to be refused at the check. Nothing needs disarming, since the
         // last step builds the file description anew.
         file["checksums"]["md5"] = "00000000000000000000000000000000";
       },
       [](SyncHarness&, const fs::path&) {}},
      {"part file cannot be made", Game::Acc, nullptr,
       [](SyncHarness&, const fs::path& dest, json&) {
         const fs::path stem = platform::part_stem(dest);
         // The value the hook returns is taken as the error of creating the part. It compares the
         // stem parsed from the part's name with that of body.bin, so other.bin in the same livery
         // still installs. The stem is captured by value because the hook lives on after arm() has
         // returned.
         platform::set_part_create_hook([stem](const fs::path& part) {
           const std::string name = part.filename().string();
           const auto own = platform::parse_own_name(name);
           return own && own->stem == stem.filename().string() ? EACCES : 0;
         });
       },
       [](SyncHarness&, const fs::path&) { platform::set_part_create_hook({}); }},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, so no file, backup run or service fault carries over from the
    // one before.
    SyncHarness h;
    const bool ac_evo = c.game == Game::AcEvo;
    // The collection key is spelled "ac-evo" with a hyphen, while the livery's own game field
    // below is "ac_evo" with an underscore.
    const std::string game = ac_evo ? "ac-evo" : "acc";
    h.service.add_collection(game, {{"id", 3}, {"title", "GT3"}});
    auto livery = [&](json file) {
      return json{{"id", 9},
                  {"folder_name", "f"},
                  {"game", ac_evo ? "ac_evo" : "acc"},
                  {"files", {h.file("f", "other.bin", "other"), file}}};
    };
    h.service.add_livery(3, livery(h.file("f", "body.bin", kBodyV1)));
    ASSERT_TRUE(h.run(true));
    ASSERT_EQ(item_of(h, 9).status, LiveryStatus::Created);
    const fs::path root = ac_evo ? h.ac_evo_liveries() : h.acc_liveries();
    const fs::path dest = root / "f" / "body.bin";
    // EXPECT_TRUE on a comparison, here and below, keeps gtest from printing two bodies of
    // thousands of bytes when they differ.
    ASSERT_TRUE(read_file(dest) == kBodyV1);

    // The second sync meets the fault.
    json v2 = h.file("f", "body.bin", kBodyV2);
    // Must come before set_liveries: the checksum case edits v2, and the edit would be lost once
    // the description has been handed to the service.
    c.arm(h, dest, v2);
    h.service.set_liveries(3, json::array({livery(v2)}));
    // Made once and checked twice, after the failed sync and after the good one, so both are
    // measured against the v1 state.
    NothingLost guard({root}, h.tmp.path() / "backups");
    guard.allow_removed(root / "f" / "velmora.toml");
    ASSERT_TRUE(h.run(true));
    LiveryState item = item_of(h, 9);
    EXPECT_EQ(item.status, LiveryStatus::Failed);
    EXPECT_EQ(item.status_message.key, "backend.status.filesFailed");
    ASSERT_EQ(item.livery_files.size(), 2u);
    // Index 1 is body.bin, because livery() lists other.bin first. One failed file is enough to
    // make the whole livery Failed and the run partial.
    EXPECT_EQ(item.livery_files[1].status, FileStatus::Failed);
    EXPECT_EQ(item.livery_files[1].status_message.key, "backend.status.updateFailed");
    if (c.error_key) {
      EXPECT_EQ(item.livery_files[1].status_message.params.at("error").message->key, c.error_key);
    }
    EXPECT_TRUE(read_file(dest) == kBodyV1);
    EXPECT_FALSE(h.process().message.empty());
    EXPECT_EQ(h.process().message.key, "backend.sync.partial");
    EXPECT_TRUE(test::part_files(root).empty());
    EXPECT_TRUE(guard.check());

    // Without the fault the same livery syncs and leaves no part file.
    c.disarm(h, dest);
    // h.file is called again here, so the description carries the right digest even after the case
    // that spoiled it.
    h.service.set_liveries(3, json::array({livery(h.file("f", "body.bin", kBodyV2))}));
    ASSERT_TRUE(h.run(true));
    EXPECT_EQ(item_of(h, 9).status, LiveryStatus::Updated);
    EXPECT_TRUE(read_file(dest) == kBodyV2);
    EXPECT_TRUE(test::part_files(root).empty());
    const auto kept = test::kept_entry(h.tmp.path() / "backups", dest);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->second.action, BackupAction::Replaced);
    EXPECT_TRUE(read_file(kept->first / *kept->second.backup) == kBodyV1);
    EXPECT_TRUE(guard.check());
    if (ac_evo) {
      // The digest checked on the way is remembered for the file as it now
      // stands, so the next check does not read it again.
      const auto info = platform::entry_info(dest, false);
      ASSERT_TRUE(info.ok());
      // The memo is asked by path, size and modification time in nanoseconds: 5 s and 20 ns become
      // 5000000020. If the digest had been stored before the file got its final time, this lookup
      // would miss.
      EXPECT_EQ(h.sync().md5_memo.lookup(dest, info->size,
                                         info->modified_sec * 1'000'000'000 + info->modified_nsec),
                test::md5_hex(kBodyV2));
    }
  }
}

// A download that opened the bare ".part" name for writing would follow the link and overwrite a
// file outside the livery folder. The test shows that the client writes elsewhere, and that it
// leaves the link alone.
TEST(FileSync, ALinkAtTheBarePartNameIsLeftAndNeverWrittenThrough) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(
      3, {{"id", 9}, {"folder_name", "f"}, {"files", {h.file("f", "body.bin", kBodyV1)}}});
  ASSERT_TRUE(h.run(true));
  const fs::path dest = h.acc_liveries() / "f" / "body.bin";
  ASSERT_TRUE(read_file(dest) == kBodyV1);

  // A link planted at the bare part name (an older client's), pointing at a
  // file outside the livery folder.
  const fs::path outside = h.tmp.path() / "outside" / "precious.txt";
  write_file(outside, "the user's");
  fs::create_symlink(outside, dest.string() + ".part");
  // Watches the link's target folder as well as the livery folder, so damage on either side is
  // noticed.
  NothingLost guard({h.acc_liveries(), outside.parent_path()}, h.tmp.path() / "backups");
  guard.allow_removed(h.acc_liveries() / "f" / "velmora.toml");
  h.service.set_liveries(
      3, json::array({json{
             {"id", 9}, {"folder_name", "f"}, {"files", {h.file("f", "body.bin", kBodyV2)}}}}));
  ASSERT_TRUE(h.run(true));
  EXPECT_EQ(item_of(h, 9).status, LiveryStatus::Updated);
  EXPECT_TRUE(read_file(dest) == kBodyV2);
  // If the link had been taken for the finished part and renamed into place, dest would now be a
  // link.
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(read_file(outside), "the user's");
  EXPECT_TRUE(fs::is_symlink(dest.string() + ".part"));
  // part_files matches the ".part" extension, so the planted link is expected in the list; a
  // leftover per-process part would show up as a second element.
  EXPECT_EQ(test::part_files(h.acc_liveries() / "f"),
            std::vector<fs::path>{dest.string() + ".part"});
  EXPECT_TRUE(guard.check());
}

TEST(FileSync, LiveryFolderWhoseParentIsAFileFailsAndTouchesNothing) {
  SyncHarness h;
  const fs::path blocker = h.tmp.path() / "not-a-folder";
  write_file(blocker, "a file of the user's");
  // A directory cannot be made below a regular file, whatever the permissions, so this failure
  // also occurs when the tests run as root.
  h.settings([&](Settings& s) { s.livery_folder = (blocker / "Liveries").string(); });
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(3,
                       {{"id", 4}, {"folder_name", "four"}, {"files", {h.file("four", "a", "x")}}});
  // Covers the whole temporary folder, since a failed sync has no reason to remove anything in it.
  NothingLost guard({h.tmp.path()}, h.tmp.path() / "backups");

  ASSERT_TRUE(h.run(true));
  const LiveryState item = item_of(h, 4);
  EXPECT_EQ(item.status, LiveryStatus::Failed);
  EXPECT_EQ(item.status_message,
            Message("backend.status.folderFailed").path("folder", blocker / "Liveries" / "four"));
  EXPECT_EQ(tagged_lines(h, "four").back(), "backend.sync.folderFailed");
  EXPECT_EQ(h.process().message.key, "backend.sync.partial");
  EXPECT_EQ(read_file(blocker), "a file of the user's");
  // No request at all: the livery's folder has to exist before its first file is fetched.
  EXPECT_EQ(h.service.request_count("/files/four/a"), 0u);
  EXPECT_TRUE(guard.check());
}

// The downloads are held so that the cancel falls while exactly three liveries run. The highest
// ids start first, so 5, 4 and 3 are under way and must finish, while 2 and 1 must not begin.
TEST(FileSync, CancelLetsRunningLiveriesFinishAndLeavesTheRestAsTheyWere) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  test::Fault hold;
  hold.hold = true;
  for (std::int64_t id = 1; id <= 5; ++id) {
    const std::string folder = "l" + std::to_string(id);
    mark_downloaded(h.acc_liveries() / folder);
    write_file(h.acc_liveries() / folder / "decals.png", "old " + folder);
    h.service.add_livery(3, {{"id", id},
                             {"folder_name", folder},
                             {"files", {h.file(folder, "decals.png", "new " + folder)}}});
    h.service.set_fault("/files/" + folder + "/decals.png", hold);
  }
  NothingLost guard({h.acc_liveries()}, h.tmp.path() / "backups");
  // Markers may be rewritten for the three liveries that finish; those of 1 and 2 have to survive
  // as they are.
  for (int id = 3; id <= 5; ++id)
    guard.allow_removed(h.acc_liveries() / ("l" + std::to_string(id)) / "velmora.toml");

  ASSERT_TRUE(start_sync_run(sync_services(h.app_state), h.app, true, false));
  // Canceling before all three requests are open could leave one of the three liveries unstarted,
  // and the id >= 3 split below would no longer hold.
  ASSERT_TRUE(h.service.wait_in_flight(3, std::chrono::seconds(20)));
  cancel_sync_run(h.sync(), h.app);
  // The order matters. The cancel is already set, so freed workers do not go on to liveries 2 and
  // 1, and the fault is cleared before the release so that no later request is held again.
  h.service.clear_faults();
  h.service.release_holds();
  wait_for_sync_run(h.sync());

  const SyncProcess p = h.process();
  EXPECT_TRUE(p.canceled);
  // The counter reaches 5 although two liveries were passed over, so it counts liveries dealt with
  // and not liveries updated.
  EXPECT_EQ(p.current, 5u);
  for (std::int64_t id = 1; id <= 5; ++id) {
    const std::string folder = "l" + std::to_string(id);
    const LiveryState item = item_of(h, id);
    if (id >= 3) {
      EXPECT_EQ(item.status, LiveryStatus::Updated) << id;
      EXPECT_EQ(read_file(h.acc_liveries() / folder / "decals.png"), "new " + folder);
    } else {
      EXPECT_EQ(item.status, LiveryStatus::UpdatePending) << id;
      EXPECT_EQ(read_file(h.acc_liveries() / folder / "decals.png"), "old " + folder);
      EXPECT_TRUE(tagged_lines(h, folder).empty()) << id;
      EXPECT_EQ(h.service.request_count("/files/" + folder + "/decals.png"), 0u);
    }
  }
  // A canceled run raises no change event, even though three liveries on disk were updated.
  EXPECT_TRUE(h.app.events("garage:changed").empty());
  EXPECT_TRUE(test::part_files(h.acc_liveries()).empty());
  EXPECT_TRUE(guard.check());
}

// The place of the file is taken by a link whose target does not exist. Checks that follow links
// report nothing there, yet the link is the user's and has to be kept as a link, both in the Trash
// and in a backup folder.
TEST(FileSync, DanglingLinkAtAFilesPlaceIsKeptAsALinkAndTheFileInstalled) {
  for (const char* mode : {"trash", "folder"}) {
    SCOPED_TRACE(mode);
    SyncHarness h;
    // Declared after the harness, so it is destroyed first: the variable is restored before the
    // harness and its temporary folder go.
    test::ScopedDataHome data_home(h.tmp.path() / "xdg");
    h.settings([&](Settings& s) { s.file_backup = mode; });
    h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
    const fs::path folder = h.acc_liveries() / "linked";
    mark_downloaded(folder);
    const fs::path file = folder / "decals.png";
    // The "gone" folder is never created, which leaves the link dangling.
    fs::create_symlink(h.tmp.path() / "gone" / "decals.png", file);
    h.service.add_livery(3, {{"id", 5},
                             {"folder_name", "linked"},
                             {"files", {h.file("linked", "decals.png", "new decals")}}});

    ASSERT_TRUE(h.run(true));
    EXPECT_EQ(item_of(h, 5).status, LiveryStatus::Created);  // nothing readable was there
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(file), "new decals");
    EXPECT_TRUE(test::part_files(folder).empty());

    // The link itself was kept, as a link, and lists as restorable.
    const auto kept = test::kept_entry(h.tmp.path() / "backups", file);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->second.action, BackupAction::Replaced);
    if (std::string(mode) == "folder") {
      const fs::path copy = kept->first / *kept->second.backup;
      ASSERT_TRUE(fs::is_symlink(copy));
      // The copy must be the link with its original target, not the content of something it points
      // at.
      EXPECT_EQ(fs::read_symlink(copy), h.tmp.path() / "gone" / "decals.png");
    } else {
      auto items = platform::list_trash(folder);
      ASSERT_TRUE(items);
      ASSERT_EQ(items->size(), 1u);
      EXPECT_TRUE(fs::is_symlink((*items)[0].file()));
    }
    const auto runs = list_backup_runs(h.tmp.path() / "backups");
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].entries.size(), 1u);
    // Available although the target is missing, so it is the link itself that counts and not what
    // it leads to.
    EXPECT_TRUE(runs[0].entries[0].available);

    // Restoring it puts the link back and keeps the new file.
    const auto areas =
        safekeep_areas(h.acc_liveries(), h.acc_cars(), h.ac_evo_liveries(), std::nullopt);
    // The restore keeps what it displaces through a context of its own, in Folder mode for both
    // loop passes. That is why the new file can be looked up under own.run_folder() even when the
    // sync used the Trash.
    SafekeepContext own = make_safekeep_context(FileBackup::Folder, h.tmp.path() / "backups", areas,
                                                nullptr, 1900000000);
    auto restored = restore_backup_run(h.tmp.path() / "backups", runs[0].name, {0}, own,
                                       restore_roots(areas, {}), 1900000000);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->restored.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read_file(own.run_folder() / "acc/liveries/linked/decals.png"), "new decals");
  }
}

// What a manifest entry kept, as the restore would bring it back.
std::string kept_bytes(const fs::path& run, const Entry& e) {
  if (e.kept == KeptIn::Folder && e.backup) return read_file(run / *e.backup);
  // An entry not held in the run folder is looked up in the Trash. If it is missing there, the
  // text returned equals none of the expected bodies, so the caller's comparison fails and shows
  // why.
  const auto item = named_trash_item(e);
  return item ? read_file(item->file()) : std::string("(not in the Trash)");
}

// Another copy of the program (a restore putting a kept version back) or the
// user fills the place after the download kept what stood there and before it
// moves its part in. Held there by the step hook: the part is complete and the
// place empty, the moment of the move.
TEST(FileSync, WhatArrivesBetweenTheKeepAndTheMoveIsKeptAndNeverReplaced) {
  struct Case {
    const char* mode;
    bool keeps_arriving;
  };
  // Both backup modes, each with one arrival and with an arrival at every chance.
  for (const Case c :
       {Case{"folder", false}, Case{"trash", false}, Case{"folder", true}, Case{"trash", true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.keeps_arriving ? ", keeps arriving" : ", once"));
    SyncHarness h;
    test::ScopedDataHome data_home(h.tmp.path() / "xdg");
    h.settings([&](Settings& s) { s.file_backup = c.mode; });
    h.service.add_collection("ac-evo", {{"id", 3}, {"title", "EVO"}});
    auto livery = [&](const std::string& body) {
      return json{{"id", 9},
                  {"folder_name", "f"},
                  {"game", "ac_evo"},
                  {"files", {h.file("f", "body.bin", body)}}};
    };
    h.service.add_livery(3, livery(kBodyV1));
    ASSERT_TRUE(h.run(true));
    const fs::path dest = h.ac_evo_liveries() / "f" / "body.bin";
    ASSERT_TRUE(read_file(dest) == kBodyV1);

    int arrivals = 0;
    // Acts at a "rename" step only when dest is empty and a part of it exists, which passes over
    // renames made while the old file still stands. symlink_status does not follow links, so even
    // a dangling link counts as a filled place.
    platform::set_step_hook([&](std::string_view step) {
      if (step != "rename" || fs::exists(fs::symlink_status(dest)) ||
          test::own_parts_of(dest).empty() || (arrivals > 0 && !c.keeps_arriving))
        return;
      write_file(dest, "arrival " + std::to_string(++arrivals));
    });
    h.service.set_liveries(3, json::array({livery(kBodyV2)}));
    // The result is stored first so that the hook can be removed before an ASSERT may leave the
    // test; the hook refers to local variables that would then be gone.
    const bool ran = static_cast<bool>(h.run(true));
    platform::set_step_hook({});
    ASSERT_TRUE(ran);

    const LiveryState item = item_of(h, 9);
    ASSERT_EQ(item.livery_files.size(), 1u);
    EXPECT_TRUE(test::own_parts_of(dest).empty());
    // Every version that stood at the place is listed as replaced, with its bytes.
    std::multiset<std::string> kept;
    // Collected in a multiset, so a version that was kept twice fails the comparison just like one
    // that was lost.
    for (const auto& [run, e] : test::manifest_entries(h.tmp.path() / "backups")) {
      if (e.path != dest.string()) continue;
      EXPECT_EQ(e.action, BackupAction::Replaced);
      kept.insert(kept_bytes(run, e));
    }
    // With one arrival the download keeps it too and then succeeds: v1 and "arrival 1" are in the
    // backups and v2 is in place.
    if (!c.keeps_arriving) {
      EXPECT_EQ(arrivals, 1);
      EXPECT_EQ(item.livery_files[0].status, FileStatus::Updated);
      EXPECT_TRUE(read_file(dest) == kBodyV2);
      EXPECT_EQ(kept, (std::multiset<std::string>{kBodyV1, "arrival 1"}));
      continue;
    }
    // One arrival after another: the download gives up and the last one stays.
    EXPECT_GT(arrivals, 1);
    EXPECT_EQ(item.livery_files[0].status, FileStatus::Failed);
    EXPECT_EQ(item.livery_files[0].status_message.key, "backend.status.updateFailed");
    EXPECT_EQ(read_file(dest), "arrival " + std::to_string(arrivals));
    std::multiset<std::string> expected{kBodyV1};
    // The last arrival is still at dest, so it is not among the kept ones. With three arrivals the
    // backups hold v1, "arrival 1" and "arrival 2", and "arrival 3" stands at the place.
    for (int n = 1; n < arrivals; ++n) expected.insert("arrival " + std::to_string(n));
    EXPECT_EQ(kept, expected);
  }
}

// Leftovers are swept even when nothing needs downloading. A bare ".part" goes if it is a regular
// file named after one of the livery's files or its marker; links, folders and other names stay. A
// per-process part also needs an owner that no longer runs.
TEST(FileSync, StalePartFilesOfAnUnchangedLiveryAreGoneAfterASync) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(3, {{"id", 6},
                           {"folder_name", "six"},
                           {"files",
                            {h.file("six", "decals.png", "D"), h.file("six", "other.bin", "O"),
                             h.file("six", "third.bin", "T")}}});
  ASSERT_TRUE(h.run(true));
  const fs::path folder = h.acc_liveries() / "six";
  // Left by a crash, and things of the same kind that are not the client's to take.
  write_file(folder / "decals.png.part", "half a download");
  write_file(folder / "velmora.toml.part", "half a marker");
  write_file(h.tmp.path() / "outside.txt", "the user's");
  // other.bin and third.bin do belong to the livery, so here it is the kind of entry, a link and
  // then a folder, that must protect it.
  fs::create_symlink(h.tmp.path() / "outside.txt", folder / "other.bin.part");
  write_file(folder / "third.bin.part" / "keep.txt", "a folder of the user's");
  write_file(folder / "notes.txt.part", "not a name the livery owns");
  // Of our per-process naming: taken back once their process is gone.
  test::LiveChild live;
  // Three owners are told apart: one that has ended, the living child, and a tag derived from the
  // child's that must nevertheless count as ended. The child has to stay alive through the next
  // run, or its part would rightly be taken too.
  const platform::ProcessTag ended = test::ended_tag();
  const fs::path dead_part = folder / test::own_form("decals.png.part", ended);
  const fs::path reused_part =
      folder / test::own_form("velmora.toml.part", test::reused_tag(live.tag()));
  const fs::path live_part = folder / test::own_form("other.bin.part", live.tag());
  const fs::path unowned_part = folder / test::own_form("notes.txt.part", ended);
  for (const fs::path& p : {dead_part, reused_part, live_part, unowned_part}) write_file(p, "half");

  ASSERT_TRUE(h.run(true));
  EXPECT_FALSE(fs::exists(dead_part));
  EXPECT_FALSE(fs::exists(reused_part));
  EXPECT_EQ(read_file(live_part), "half");
  // Its process has ended, but notes.txt is no file of this livery, so the name alone is enough to
  // leave it.
  EXPECT_EQ(read_file(unowned_part), "half");
  EXPECT_EQ(item_of(h, 6).status, LiveryStatus::Unchanged);
  EXPECT_FALSE(fs::exists(folder / "decals.png.part"));
  EXPECT_FALSE(fs::exists(folder / "velmora.toml.part"));
  EXPECT_TRUE(fs::is_symlink(folder / "other.bin.part"));
  EXPECT_EQ(read_file(h.tmp.path() / "outside.txt"), "the user's");
  EXPECT_EQ(read_file(folder / "third.bin.part" / "keep.txt"), "a folder of the user's");
  EXPECT_EQ(read_file(folder / "notes.txt.part"), "not a name the livery owns");

  // A check run touches nothing.
  write_file(folder / "decals.png.part", "half a download");
  ASSERT_TRUE(h.run(false));
  EXPECT_TRUE(fs::exists(folder / "decals.png.part"));
}

// The DDS files made from a livery's sources are written through part files
// too; an ended process's are taken back with the livery's own.
TEST(FileSync, StalePartFilesOfDdsFilesOfAnEndedProcessGo) {
  // Calls the sweep directly with a hand-made item; the folder and the DDS list are all that is
  // filled in.
  test::TempDir dir;
  LiveryState item;
  item.folder = dir / "seven";
  DdsFile dds;
  dds.name = "decals_1.dds";
  dds.local_path = item.folder / "decals_1.dds";
  item.dds_files.push_back(dds);
  test::LiveChild live;
  const fs::path dead = item.folder / test::own_form("decals_1.dds.part", test::ended_tag());
  const fs::path alive = item.folder / test::own_form("decals_1.dds.part", live.tag());
  const fs::path bare = item.folder / "decals_1.dds.part";  // never swept here before
  for (const fs::path& p : {dead, alive, bare}) write_file(p, "half");
  remove_stale_part_files(item);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
  // Unlike the bare parts of the livery's own files, a bare part of a DDS file is left where it
  // is.
  EXPECT_TRUE(fs::exists(bare));
}

// The service offers five files, and four of them carry names the client uses itself. They must be
// neither fetched nor written, and the one ordinary file still installs.
TEST(FileSync, ServiceFilesNamedLikeTheClientsOwnAreSkippedWithAWarning) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(
      3, {{"id", 4},
          {"folder_name", "four"},
          {"files",
           {h.file("four", "decals.png", "D"), h.file("four", "velmora.lock", "x"),
            h.file("four", "VELMORA.TOML", "x"), h.file("four", "decals.png.part", "x"),
            h.file("four", "decals.png.part-1-2-Ab3dE9", "x")}}});
  ASSERT_TRUE(h.run(true));
  const fs::path folder = h.acc_liveries() / "four";
  const LiveryState item = item_of(h, 4);
  EXPECT_EQ(item.status, LiveryStatus::Created);
  EXPECT_FALSE(item.locked);
  // Skipped files do not appear in the item at all, so they cannot make the livery look failed or
  // incomplete.
  ASSERT_EQ(item.livery_files.size(), 1u);
  EXPECT_EQ(read_file(folder / "decals.png"), "D");
  EXPECT_FALSE(fs::exists(folder / "velmora.lock"));
  EXPECT_FALSE(fs::exists(folder / "decals.png.part"));
  EXPECT_EQ(h.service.request_count("/files/four/velmora.lock"), 0u);
  std::vector<std::string> skipped;
  {
    // The braces end the lock before the next h.run, whose own logging needs the same mutex.
    std::lock_guard lock(h.sync().log_mu);
    for (const auto& e : h.sync().log)
      if (e.message.key == "backend.sync.tagged" &&
          e.message.params.at("message").message->key == "backend.sync.ownNameSkipped") {
        EXPECT_EQ(e.level, LogLevel::Warn);
        skipped.push_back(e.message.params.at("message").message->params.at("file").text);
      }
  }
  // Skips are logged in the order the service lists the files. The last name has the shape of a
  // per-process part, with two numbers and a suffix after ".part-".
  EXPECT_EQ(skipped, (std::vector<std::string>{"velmora.lock", "VELMORA.TOML", "decals.png.part",
                                               "decals.png.part-1-2-Ab3dE9"}));
  EXPECT_FALSE(fs::exists(folder / "decals.png.part-1-2-Ab3dE9"));
  // Still unlocked on the next run.
  ASSERT_TRUE(h.run(true));
  EXPECT_FALSE(item_of(h, 4).locked);
  EXPECT_EQ(item_of(h, 4).status, LiveryStatus::Unchanged);
}

TEST(FileSync, CancelCutsATricklingDownloadAfterTheGraceTime) {
  SyncHarness h;
  // Shortened so that the test need not sit through the normal grace time.
  h.sync().cancel_grace = std::chrono::milliseconds(500);
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  const fs::path folder = h.acc_liveries() / "slow";
  mark_downloaded(folder);
  write_file(folder / "decals.png", "old decals");
  h.service.add_livery(
      3, {{"id", 8}, {"folder_name", "slow"}, {"files", {h.file("slow", "decals.png", "new")}}});
  test::Fault trickle;  // a byte now and then, never the end
  trickle.endless = true;
  // One byte every half second keeps the connection alive, so the transfer does not end by itself
  // and the cancel has to cut it.
  trickle.drip = std::chrono::milliseconds(500);
  trickle.drip_bytes = 1;
  h.service.set_fault("/files/slow/decals.png", trickle);
  NothingLost guard({h.acc_liveries()}, h.tmp.path() / "backups");
  guard.allow_removed(folder / "velmora.toml");

  ASSERT_TRUE(start_sync_run(sync_services(h.app_state), h.app, true, false));
  ASSERT_TRUE(h.service.wait_in_flight(1, std::chrono::seconds(20)));
  // An open request alone does not show that writing has begun. Waiting for the part file makes
  // sure the cancel meets a download with something to clean up.
  ASSERT_TRUE(test::wait_for([&] { return !test::part_files(folder).empty(); }));
  const auto canceled_at = std::chrono::steady_clock::now();
  cancel_sync_run(h.sync(), h.app);
  wait_for_sync_run(h.sync());
  // Bounded by the grace time (plus the client's once-a-second look), not by the body.
  EXPECT_LT(std::chrono::steady_clock::now() - canceled_at, std::chrono::seconds(15));

  EXPECT_TRUE(h.process().canceled);
  const LiveryState item = item_of(h, 8);
  ASSERT_EQ(item.livery_files.size(), 1u);
  // The cut file is reported as Failed with an HTTP error, while the old file stays in place and
  // the part is removed.
  EXPECT_EQ(item.livery_files[0].status, FileStatus::Failed);
  EXPECT_EQ(item.livery_files[0].status_message.params.at("error").message->key,
            "backend.error.http");
  EXPECT_EQ(read_file(folder / "decals.png"), "old decals");
  EXPECT_TRUE(test::part_files(h.acc_liveries()).empty());
  EXPECT_TRUE(guard.check());
}

// ---- A sync killed in a child process -----------------------------------

// The child's half of the kill test: a sync with the folders of the parent's
// harness against the parent's fake service. Skipped unless started by it.
TEST(FileSyncKill, ChildSync) {
  // run_child_sync returns an empty result in a normal test run, which becomes a skip; in the
  // spawned child it holds whether the sync succeeded.
  const auto started = test::run_child_sync();
  if (!started) GTEST_SKIP() << "started by the kill test only";
  EXPECT_TRUE(*started);
}

// The sync runs in a child process because SIGKILL gives it no chance to clean up, while the
// service and the checks live on in the parent. After the kill every old file must still exist
// somewhere, and an ordinary sync must then finish the job.
TEST(FileSync, KilledSyncLosesNothingAndTheNextSyncCompletesTheLivery) {
  SyncHarness h;
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  const std::vector<std::string> names{"a.bin", "b.bin", "c.bin"};
  auto livery = [&](char fill) {
    json files = json::array();
    for (const auto& n : names) files.push_back(h.file("seven", n, std::string(200000, fill)));
    return json{{"id", 7}, {"folder_name", "seven"}, {"files", files}};
  };
  h.service.add_livery(3, livery('1'));
  ASSERT_TRUE(h.run(true));
  const fs::path folder = h.acc_liveries() / "seven";
  ASSERT_TRUE(read_file(folder / "c.bin") == std::string(200000, '1'));

  // The next version: a and b come whole, c stops half-way until the kill.
  h.service.set_liveries(3, json::array({livery('2')}));
  test::Fault stall;
  // c.bin stops after 50000 of its 200000 bytes, which holds the child at a known point with a.bin
  // and b.bin already done.
  stall.stall_after = 50000;
  h.service.set_fault("/files/seven/c.bin", stall);
  NothingLost guard({h.acc_liveries()}, h.tmp.path() / "backups");
  // A kill can fall between moving a file into the run folder and listing it in the manifest, so
  // an unlisted file there counts as kept.
  guard.allow_unlisted_in_runs();
  guard.allow_removed(folder / "velmora.toml");

  const pid_t child =
      test::spawn_child_sync("FileSyncKill.ChildSync", h.tmp.path(), h.service.base_url());
  ASSERT_GT(child, 0);

  const bool reached = test::wait_for([&] {
    std::error_code ec;
    if (h.service.request_count("/files/seven/c.bin") < 1) return false;
    // The part may vanish between the listing and the size query. file_size then sets ec and
    // returns the largest value, which is above zero, so ec has to be checked as well.
    for (const fs::path& part : test::part_files(folder))
      if (part.filename().string().starts_with("c.bin.part-") && fs::file_size(part, ec) > 0 && !ec)
        return true;
    return false;
  });
  ::kill(child, SIGKILL);
  // The child is killed and reaped before the first ASSERT, so a failed wait leaves no process
  // behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(reached) << "the child never reached c.bin";
  // Confirms that the signal ended the child; a child that had finished by itself would make the
  // checks below meaningless.
  ASSERT_TRUE(WIFSIGNALED(status));

  // a and b were replaced, c is the old one; every old file lies somewhere.
  EXPECT_TRUE(read_file(folder / "a.bin") == std::string(200000, '2'));
  EXPECT_TRUE(read_file(folder / "c.bin") == std::string(200000, '1'));
  EXPECT_TRUE(guard.check());

  // The fault goes first, so the next request for c.bin is served whole, and then the stalled one
  // is let go.
  h.service.clear_faults();
  h.service.release_holds();
  ASSERT_TRUE(h.run(true));
  EXPECT_EQ(item_of(h, 7).status, LiveryStatus::Updated);
  for (const auto& n : names) EXPECT_TRUE(read_file(folder / n) == std::string(200000, '2')) << n;
  // This includes the killed child's part of c.bin, which the new run may take because its owner
  // has ended.
  EXPECT_TRUE(test::part_files(folder).empty());
  EXPECT_TRUE(guard.check());
}

}  // namespace
}  // namespace vk
