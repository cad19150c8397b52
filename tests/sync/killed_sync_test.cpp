// A sync killed while it writes an AC EVO livery: what it began to write stays
// the client's. The next sync records the folder and its files as they stand,
// and once the service no longer lists the livery the clean-up takes all of it
// away by the safekeep mode, so the installed state and the game's folder agree.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "fake_service/fake_service.h"
#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "platform/process.h"
#include "support/nothing_lost.h"
#include "support/process_tags.h"
#include "support/processes.h"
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

constexpr std::int64_t kCollection = 30;
constexpr std::int64_t kLivery = 70;
constexpr const char* kFolder = "seventy";

fs::path installed_path(SyncHarness& h) {
  return h.app_state.settings_path.parent_path() / kAcEvoInstalledFileName;
}

fs::path folder_of(SyncHarness& h) {
  return h.ac_evo_liveries() / kFolder;
}

// Livery 70 with these files (name -> content) in collection 30.
json livery(SyncHarness& h, const std::map<std::string, std::string>& files) {
  json list = json::array();
  for (const auto& [name, bytes] : files) list.push_back(h.file(kFolder, name, bytes));
  return json{{"id", kLivery}, {"folder_name", kFolder}, {"game", "ac_evo"}, {"files", list}};
}

void publish(SyncHarness& h, const std::map<std::string, std::string>& files) {
  h.service.set_liveries(kCollection, json::array({livery(h, files)}));
}

SyncHarness& with_collection(SyncHarness& h) {
  h.service.add_collection("ac-evo", {{"id", kCollection}, {"title", "EVO"}});
  return h;
}

// The child's half: a sync with the parent's folders and service that kills
// itself right before it would record a livery.
TEST(KilledSyncChild, KilledBeforeRecord) {
  const auto started = test::run_child_sync([](SyncState& state) {
    state.hooks.before_record = [](const LiveryState&) { ::raise(SIGKILL); };
  });
  if (!started) GTEST_SKIP() << "started by the kill tests only";
  EXPECT_TRUE(*started);
}

// The child's half of a kill from outside: a plain sync.
TEST(KilledSyncChild, Sync) {
  const auto started = test::run_child_sync();
  if (!started) GTEST_SKIP() << "started by the kill tests only";
  EXPECT_TRUE(*started);
}

void sync_killed_before_record(SyncHarness& h) {
  const pid_t child = test::spawn_child_sync("KilledSyncChild.KilledBeforeRecord", h.tmp.path(),
                                             h.service.base_url());
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child sync was not killed at its recording";
}

// The service no longer lists the livery; a sync takes it away.
void drop_and_sync(SyncHarness& h) {
  h.service.set_liveries(kCollection, json::array());
  ASSERT_TRUE(h.run(true));
}

// Nothing of the livery is left: no folder, no entry, no leftover of a build.
void expect_all_gone(SyncHarness& h) {
  EXPECT_FALSE(fs::exists(folder_of(h)))
      << test::tree(h.ac_evo_liveries()).size() << " entries left in the livery folder";
  EXPECT_TRUE(test::tree(h.ac_evo_liveries()).empty());
  EXPECT_EQ(load_ac_evo_installed(installed_path(h)).count(kLivery), 0u);
}

const std::map<std::string, std::string> kFirst{
    {"decals.png", "decals v1"}, {"livery.json", "{}"}, {"thumbnail.png", "thumb v1"}};

TEST(KilledSync, FirstDownloadKilledBeforeItsRecordIsStillTheClientsFolder) {
  struct Case {
    const char* name;
    bool sync_before_drop;  // a normal sync while the livery is still listed
  };
  for (const Case& c : {Case{"then a normal sync", true}, Case{"then dropped at once", false}}) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    with_collection(h);
    publish(h, kFirst);
    sync_killed_before_record(h);
    // Every file landed; the kill came before the recording.
    for (const auto& [name, bytes] : kFirst) EXPECT_EQ(read_file(folder_of(h) / name), bytes);

    if (c.sync_before_drop) {
      ASSERT_TRUE(h.run(true));
      EXPECT_TRUE(is_downloaded_folder(folder_of(h)));
      const AcEvoInstalled installed = load_ac_evo_installed(installed_path(h));
      ASSERT_EQ(installed.count(kLivery), 1u);
      const Installed& entry = installed.at(kLivery);
      EXPECT_EQ(entry.folder, kFolder);
      EXPECT_TRUE(entry.landing.empty());
      std::map<std::string, std::string> expected;
      for (const auto& [name, bytes] : kFirst) expected[name] = test::md5_hex(bytes);
      EXPECT_EQ(entry.files, expected);
    }

    NothingLost guard({h.ac_evo_liveries()}, h.tmp.path() / "backups");
    guard.allow_removed(folder_of(h) / kMetaFileName);
    drop_and_sync(h);
    expect_all_gone(h);
    for (const auto& [name, bytes] : kFirst) {
      const auto kept = test::kept_entry(h.tmp.path() / "backups", folder_of(h) / name);
      ASSERT_TRUE(kept.has_value()) << name;
      EXPECT_EQ(kept->second.action, BackupAction::Removed);
    }
    EXPECT_TRUE(guard.check());
  }
}

TEST(KilledSync, ReplacingDownloadKilledBeforeItsRecordLeavesNothingOfOursOnceUnfollowed) {
  struct Case {
    const char* name;
    bool sync_before_drop;
  };
  for (const Case& c : {Case{"then a normal sync", true}, Case{"then unfollowed at once", false}}) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    with_collection(h);
    publish(h, kFirst);
    ASSERT_TRUE(h.run(true));
    ASSERT_EQ(load_ac_evo_installed(installed_path(h)).at(kLivery).files.at("decals.png"),
              test::md5_hex("decals v1"));

    auto next = kFirst;
    next["decals.png"] = "decals v2";
    publish(h, next);
    sync_killed_before_record(h);
    EXPECT_EQ(read_file(folder_of(h) / "decals.png"), "decals v2");

    if (c.sync_before_drop) {
      ASSERT_TRUE(h.run(true));
      EXPECT_EQ(get_sync_item(h.sync(), kLivery)->status, LiveryStatus::Unchanged);
      const Installed entry = load_ac_evo_installed(installed_path(h)).at(kLivery);
      EXPECT_EQ(entry.files.at("decals.png"), test::md5_hex("decals v2"));
      EXPECT_TRUE(entry.landing.empty());
    }

    NothingLost guard({h.ac_evo_liveries()}, h.tmp.path() / "backups");
    guard.allow_removed(folder_of(h) / kMetaFileName);
    drop_and_sync(h);
    expect_all_gone(h);
    EXPECT_TRUE(guard.check());
    // Both versions of decals.png lie in the backups: the first as replaced
    // by the killed sync, the second as removed by the clean-up.
    std::set<std::string> kept;
    for (const auto& [run, e] : test::manifest_entries(h.tmp.path() / "backups"))
      if (e.path == (folder_of(h) / "decals.png").string() && e.backup)
        kept.insert(read_file(run / *e.backup));
    EXPECT_EQ(kept, (std::set<std::string>{"decals v1", "decals v2"}));
  }
}

// Killed from outside while a download of the first sync trickles: before
// any file landed, or after some did. Once the service drops the livery, the
// folder goes with everything the sync put there, part files included.
// A part file of `dest` (whoever writes it) that already holds bytes; empty
// when there is none yet.
fs::path growing_part(const fs::path& dest) {
  for (const fs::path& p : test::own_parts_of(dest)) {
    std::error_code ec;
    if (fs::file_size(p, ec) > 0 && !ec) return p;
  }
  return {};
}

TEST(KilledSync, FirstSyncKilledMidDownloadAndDroppedLeavesNothing) {
  for (const char* stalled : {"decals.png", "thumbnail.png"}) {
    SCOPED_TRACE(stalled);
    SyncHarness h;
    with_collection(h);
    const std::string big(300000, 'x');
    auto files = kFirst;
    files[stalled] = big;
    publish(h, files);
    test::Fault stall;
    stall.stall_after = 50000;
    h.service.set_fault(std::string("/files/") + kFolder + "/" + stalled, stall);

    const pid_t child =
        test::spawn_child_sync("KilledSyncChild.Sync", h.tmp.path(), h.service.base_url());
    ASSERT_GT(child, 0);
    fs::path part;  // the child's part file of the stalled download
    const bool reached = test::wait_for([&] {
      part = growing_part(folder_of(h) / stalled);
      return !part.empty();
    });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << "the child never reached " << stalled;
    h.service.clear_faults();
    h.service.release_holds();
    EXPECT_TRUE(is_downloaded_folder(folder_of(h)));

    NothingLost guard({h.ac_evo_liveries()}, h.tmp.path() / "backups");
    guard.allow_removed(folder_of(h) / kMetaFileName);
    guard.allow_removed(part);  // a part file is not a file of the user's
    drop_and_sync(h);
    expect_all_gone(h);
    EXPECT_TRUE(guard.check());
  }
}

// A folder the user made under the livery's name before its first sync is
// never claimed, however the sync ends.
TEST(KilledSync, AUsersFolderIsNotClaimedByAKilledSync) {
  SyncHarness h;
  with_collection(h);
  write_file(folder_of(h) / "notes.txt", "mine");
  publish(h, kFirst);
  sync_killed_before_record(h);
  EXPECT_FALSE(is_downloaded_folder(folder_of(h)));
  EXPECT_EQ(load_ac_evo_installed(installed_path(h)).count(kLivery), 0u);

  ASSERT_TRUE(h.run(true));
  EXPECT_FALSE(is_downloaded_folder(folder_of(h)));
  const auto before = test::tree(folder_of(h));
  drop_and_sync(h);
  EXPECT_EQ(test::tree(folder_of(h)), before);
  EXPECT_EQ(read_file(folder_of(h) / "notes.txt"), "mine");
}

// What a process killed while it built a new livery folder left under the
// folder's private name is taken back by the next sync, and only that.
TEST(KilledSync, AbandonedNewFolderBuildsAreTakenBackOnlyWhenTheirProcessIsGone) {
  SyncHarness h;
  with_collection(h);
  publish(h, kFirst);
  const std::string dead = platform::tag_text(test::tag_here(test::ended_pid(), 1));
  const std::string live = platform::tag_text(platform::own_tag());
  struct Leftover {
    std::string name;
    std::vector<std::string> files;
    bool taken_back;
  };
  const std::vector<Leftover> leftovers{
      {".velmora-new-" + dead + "-a1b2c3", {}, true},
      {".velmora-new-" + dead + "-d4e5f6", {"velmora.toml"}, true},
      {".velmora-new-" + dead + "-g7h8i9", {"velmora.toml.part"}, true},
      {".velmora-new-" + dead + "-j0k1l2", {"velmora.toml", "notes.txt"}, false},
      {".velmora-new-" + live + "-m3n4o5", {"velmora.toml"}, false},
      {".velmora-new-" + dead + "-short", {}, false},
      {".velmora-new-junk-a1b2c3", {}, false},
  };
  for (const Leftover& l : leftovers) {
    fs::create_directories(h.ac_evo_liveries() / l.name);
    for (const std::string& f : l.files) write_file(h.ac_evo_liveries() / l.name / f, "x");
  }
  ASSERT_TRUE(h.run(true));
  for (const Leftover& l : leftovers)
    EXPECT_EQ(fs::exists(h.ac_evo_liveries() / l.name), !l.taken_back) << l.name;
  EXPECT_EQ(read_file(folder_of(h) / "decals.png"), "decals v1");
}

// An update that adds a file, killed before its recording: once the service
// drops that file again, the next sync removes it as the client's.
TEST(KilledSync, AFileAKilledSyncAddedGoesWhenTheServiceDropsIt) {
  SyncHarness h;
  with_collection(h);
  publish(h, kFirst);
  ASSERT_TRUE(h.run(true));
  auto more = kFirst;
  more["extra.png"] = "extra";
  publish(h, more);
  sync_killed_before_record(h);
  ASSERT_EQ(read_file(folder_of(h) / "extra.png"), "extra");

  publish(h, kFirst);
  NothingLost guard({h.ac_evo_liveries()}, h.tmp.path() / "backups");
  guard.allow_removed(folder_of(h) / kMetaFileName);  // rewritten with the sync's time
  ASSERT_TRUE(h.run(true));
  EXPECT_FALSE(fs::exists(folder_of(h) / "extra.png"));
  const auto kept = test::kept_entry(h.tmp.path() / "backups", folder_of(h) / "extra.png");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->second.action, BackupAction::Removed);
  const Installed entry = load_ac_evo_installed(installed_path(h)).at(kLivery);
  EXPECT_EQ(entry.files.count("extra.png"), 0u);
  EXPECT_TRUE(entry.landing.empty());
  EXPECT_TRUE(guard.check());
}

// An ACC livery whose first sync was killed after decals.png landed: the next
// sync completes it, instead of taking the half-filled folder for one the
// client did not make (and holding it back as foreign).
TEST(KilledSync, AnAccLiveryKilledMidDownloadIsCompletedByTheNextSync) {
  SyncHarness h;
  h.settings([](Settings& s) { s.protect_foreign = true; });
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  const std::string big(300000, 's');
  h.service.add_livery(
      3,
      {{"id", 9},
       {"folder_name", "nine"},
       {"files", {h.file("nine", "decals.png", "decals"), h.file("nine", "sponsors.png", big)}}});
  test::Fault stall;
  stall.stall_after = 50000;
  h.service.set_fault("/files/nine/sponsors.png", stall);
  const fs::path folder = h.acc_liveries() / "nine";

  const pid_t child =
      test::spawn_child_sync("KilledSyncChild.Sync", h.tmp.path(), h.service.base_url());
  ASSERT_GT(child, 0);
  const bool reached =
      test::wait_for([&] { return !growing_part(folder / "sponsors.png").empty(); });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(reached) << "the child never reached sponsors.png";
  h.service.clear_faults();
  h.service.release_holds();
  ASSERT_EQ(read_file(folder / "decals.png"), "decals");

  ASSERT_TRUE(h.run(true));
  const auto item = get_sync_item(h.sync(), 9);
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->foreign);
  EXPECT_EQ(item->status, LiveryStatus::Updated);
  EXPECT_TRUE(read_file(folder / "sponsors.png") == big);
  EXPECT_TRUE(test::part_files(folder).empty());
  EXPECT_TRUE(is_downloaded_folder(folder));
}

// A livery whose record agrees with its files is not recorded again by a
// sync that finds nothing to do.
TEST(KilledSync, AnUpToDateLiveryIsNotRecordedAgain) {
  SyncHarness h;
  with_collection(h);
  publish(h, kFirst);
  ASSERT_TRUE(h.run(true));
  auto identity = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? std::make_pair(st.st_ino, st.st_mtim.tv_nsec)
                                       : std::make_pair(ino_t{0}, long{0});
  };
  const auto state_before = identity(installed_path(h));
  const auto meta_before = identity(folder_of(h) / kMetaFileName);
  ASSERT_NE(state_before.first, 0u);
  ASSERT_TRUE(h.run(true));
  EXPECT_EQ(get_sync_item(h.sync(), kLivery)->status, LiveryStatus::Unchanged);
  EXPECT_EQ(identity(installed_path(h)), state_before);
  EXPECT_EQ(identity(folder_of(h) / kMetaFileName), meta_before);
}

}  // namespace
}  // namespace vk
