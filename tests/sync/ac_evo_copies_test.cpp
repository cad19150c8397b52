// Linking a downloaded AC EVO livery with one of the user's saved cars, and
// making and removing copies of it for team mates' cars, through the commands.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ac_evo_link/livery_copy.h"
#include "commands/commands.h"
#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "platform/move.h"
#include "support/nothing_lost.h"
#include "support/parsed_reply.h"
#include "support/process_tags.h"
#include "support/processes.h"
#include "sync/ac_evo_copies.h"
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

// In lower case on purpose: the same-GUID check later passes it in capitals with spaces around it
// and must still be refused.
constexpr const char* kOwnGuid = "abcdef01-2222-3333-4444-555555555555";
// Saved-car file names are built here as car id, underscore, GUID and this suffix. The suffix
// itself is matched with its letter case, as a refusal case below shows.
constexpr const char* kSuffix = ".carfinalstatewithconsumable";
constexpr std::int64_t kId = 80;

// Tests compare the message key, so a change of the displayed wording does not break them.
std::string error_key(const AppError& e) {
  return to_message(e).key;
}

// The livery's own external_livery.json: members before and after car_guid,
// texture paths at several depths.
std::string external_livery() {
  // The raw string is joined around kOwnGuid, then parsed and dumped again, so a slip in the
  // literal throws here instead of reaching a test as bad input. The linker values 1 and 2 do not
  // match the GUID, which gives the link tests an unlinked starting state.
  return json::parse(R"({"name":"Evo","car_guid":")" + std::string(kOwnGuid) +
                     R"(","livery_linker":{"a":"1","b":"2"},
      "layers":[{"decals_texture_path":"decals.png","inner":{"texture_path":"sponsors.png"}}],
      "empty_texture_path":""})")
      .dump(2);
}

// One downloaded AC EVO livery "evo" (id 80) with a saved car of the car id
// KS_CAR among its car files, the mode "team-copies", and a saved-cars folder.
struct EvoFixture {
  // Declared first because ctx, saved and folder are initialised from it, in the order of
  // declaration. It is also destroyed last.
  SyncHarness h;
  commands::Ctx ctx{h.app_state, h.app};
  fs::path saved = h.tmp.path() / "saved";
  fs::path folder = h.ac_evo_liveries() / "evo";

  // `before_sync` runs when the harness and its folders exist but nothing has been downloaded yet.
  // The file system tests use that moment to mount something over the livery folder, so that the
  // first download already lands on it.
  explicit EvoFixture(bool with_car_file = true, const std::string& external = external_livery(),
                      const std::function<void(SyncHarness&)>& before_sync = {}) {
    fs::create_directories(saved);
    if (before_sync) before_sync(h);
    h.settings([&](Settings& s) {
      s.ac_evo_saved_cars_folder = saved.string();
      s.ac_evo_livery_mode = "team-copies";
    });
    // Collection 30 must match the first argument of add_livery below, which files the livery
    // under it.
    h.service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
    json files = {h.file("evo", "external_livery.json", external),
                  h.file("evo", "decals.png", "DECALS"), h.file("evo", "sponsors.png", "SPONSORS"),
                  h.file("evo", "livery_thumbnail.png", "THUMB")};
    // Without this file the livery names no car id, and a link then has nothing to compare a saved
    // car with.
    if (with_car_file)
      files.push_back(h.file("evo",
                             "KS_CAR_99999999-8888-7777-6666-555555555555" + std::string(kSuffix),
                             "car", "saved_car"));
    h.service.add_livery(
        30, {{"id", kId}, {"folder_name", "evo"}, {"game", "ac_evo"}, {"files", files}});
    // A constructor cannot use ASSERT macros, since they return a value-like expression. A failed
    // first download is therefore only recorded, and the test body still runs after it.
    EXPECT_TRUE(h.run(true));
    EXPECT_TRUE(fs::is_directory(folder));
    // Drops the events of the first download, so that event counts in the tests start from zero.
    h.app.clear();
  }

  // The record of installed copies stands beside the settings file, outside the livery folder, so
  // snapshots of the livery folder do not cover it.
  fs::path installed() const {
    return h.app_state.settings_path.parent_path() / kAcEvoInstalledFileName;
  }
  // Reads the record from disk at each call, so it also sees what a child process wrote. An id
  // with no entry gives an empty list, and the count check keeps at() from throwing.
  std::vector<std::string> copies() const {
    auto map = load_ac_evo_installed(installed());
    return map.count(kId) ? map.at(kId).copies : std::vector<std::string>{};
  }
  // Calls the real command and parses its reply text. An error comes back unchanged, so a test can
  // look at its key.
  Result<commands::Json> link(const std::string& car) {
    return test::parsed_reply(commands::link_ac_evo_livery(ctx, kId, car));
  }
  Result<commands::Json> copy(const std::string& guid, bool share) {
    return test::parsed_reply(commands::create_ac_evo_livery_copy(ctx, kId, guid, share));
  }
  Result<commands::Json> remove(const std::string& name) {
    return test::parsed_reply(commands::remove_ac_evo_livery_copy(ctx, kId, name));
  }
  // The reply equals the one "sync:item" payload, and "garage:changed" follows it.
  void expect_events_match(const commands::Json& reply) {
    // Exactly two events are demanded, so the list must have been cleared since the last command.
    // The ASSERT leaves this helper alone, not the calling test.
    const auto events = h.app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "sync:item");
    // Recorded payloads are plain nlohmann::json. Passing the reply through its text gives the
    // same type, and the order of members then plays no part in the comparison.
    EXPECT_EQ(events[0].payload, json::parse(reply.dump()));
    EXPECT_EQ(events[1].name, "garage:changed");
    EXPECT_TRUE(events[1].payload.is_null());
    // Leaves the list empty for the next command's two events.
    h.app.clear();
  }
};

// Covers one level, folders included. A set is used because directory iteration has no fixed
// order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(AcEvoLiveryCommands, RefuseInTheSharedFlowsOrderAndTouchNothing) {
  EvoFixture f;
  // An ACC livery and an AC EVO livery whose folder is gone, as the sync items show them.
  LiveryState acc;
  // The folder is one that exists, so the refusal expected for this item can come from its game
  // and not from a missing folder.
  acc.id = 5;
  acc.livery.game = Game::Acc;
  acc.folder = f.h.acc_liveries();
  upsert_sync_item(f.h.sync(), f.h.app, acc);
  // A copy of the good item with just its id and folder changed, which leaves the absent folder as
  // the sole reason to refuse it.
  LiveryState gone = get_sync_item(f.h.sync(), kId).value();
  gone.id = 6;
  gone.folder = f.h.ac_evo_liveries() / "gone";
  upsert_sync_item(f.h.sync(), f.h.app, gone);
  // The set-up of the two items must not count as events of the commands under test.
  f.h.app.clear();

  enum Cmd { Link, Copy, Remove };
  struct Case {
    const char* what;
    std::int64_t id;
    const char* mode;
    bool running;
    Cmd cmd;
    const char* key;
  };
  // The rows follow the order of the checks: active run, known id, game, folder, then mode. The
  // arguments used further down are bad as well: the saved car has no valid name and no copy is
  // recorded. A command that looked at its argument too early would answer with another key and
  // fail its row.
  const Case cases[] = {
      {"run active", kId, "team-copies", true, Link, "backend.error.waitForSync"},
      {"run active", kId, "team-copies", true, Copy, "backend.error.waitForSync"},
      {"run active", kId, "team-copies", true, Remove, "backend.error.waitForSync"},
      {"unknown id", 404, "team-copies", false, Link, "backend.error.unknownLivery"},
      {"unknown id", 404, "team-copies", false, Copy, "backend.error.unknownLivery"},
      {"unknown id", 404, "team-copies", false, Remove, "backend.error.unknownLivery"},
      {"ACC livery", 5, "team-copies", false, Link, "backend.error.notAcEvo"},
      {"ACC livery", 5, "team-copies", false, Copy, "backend.error.notAcEvo"},
      {"ACC livery", 5, "team-copies", false, Remove, "backend.error.notAcEvo"},
      {"folder missing", 6, "team-copies", false, Link, "backend.error.notDownloaded"},
      {"folder missing", 6, "team-copies", false, Copy, "backend.error.notDownloaded"},
      {"folder missing", 6, "team-copies", false, Remove, "backend.error.notDownloaded"},
      {"mode original", kId, "original", false, Link, "backend.error.enableLiveryMode"},
      {"mode original", kId, "original", false, Copy, "backend.error.enableLiveryMode"},
      {"mode original", kId, "original", false, Remove, "backend.error.enableLiveryMode"},
      {"mode unknown", kId, "teamcopies", false, Copy, "backend.error.enableLiveryMode"},
      {"mode own-car", kId, "own-car", false, Copy, "backend.error.enableLiveryMode"},
      {"mode own-car", kId, "own-car", false, Remove, "backend.error.enableLiveryMode"},
      // The link needs only "own-car": it passes and fails later, at the saved car.
      {"mode own-car", kId, "own-car", false, Link, "backend.error.invalidSavedCar"},
  };
  const auto before = test::tree(f.h.ac_evo_liveries());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " / command " + std::to_string(c.cmd));
    // Set anew for each row, because the mode from the row before would otherwise still apply.
    f.h.settings([&](Settings& s) { s.ac_evo_livery_mode = c.mode; });
    // Takes the gate directly, as a run would, without starting one. The ASSERT makes sure the
    // gate was free, so an earlier row did not leave it held.
    if (c.running) {
      ASSERT_TRUE(f.h.sync().gate.try_start_run());
    }
    Result<commands::Json> reply =
        c.cmd == Link
            ? test::parsed_reply(commands::link_ac_evo_livery(f.ctx, c.id, "not a saved car"))
        : c.cmd == Copy
            ? test::parsed_reply(commands::create_ac_evo_livery_copy(
                  f.ctx, c.id, "0a1b2c3d-0000-0000-0000-000000000000", false))
            : test::parsed_reply(commands::remove_ac_evo_livery_copy(f.ctx, c.id, "evo_0a1b2c3d"));
    // Released before the assertions, since a failing ASSERT returns from the test and would leave
    // the gate held.
    if (c.running) f.h.sync().gate.end_run();
    ASSERT_FALSE(reply);
    EXPECT_EQ(error_key(reply.error()), c.key);
    // Compared after each row and not once at the end, so the trace names the command that changed
    // something.
    EXPECT_EQ(test::tree(f.h.ac_evo_liveries()), before);
    EXPECT_TRUE(f.h.app.events().empty());
  }
  EXPECT_TRUE(f.copies().empty());
}

// While a command works, a second one waits for it and a run that starts
// meanwhile touches no folder until it is done.
TEST(AcEvoLiveryCommands, HoldTheRunGateAndNeverInterleave) {
  // Stops a copy in its middle, queues a removal of that same copy behind it, starts a run, and
  // checks that neither gets ahead. Releasing the copy then lets the removal and the run finish.
  EvoFixture f;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // The first file copied reports that the command is inside its work and then blocks. Later calls
  // go straight through, which also matters because setting the promise a second time would throw.
  // Each call ends in a real copy, so the command can still succeed.
  set_livery_copy_file_for_tests([&](const fs::path& from, const fs::path& to) -> Status {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
    return platform::copy_file_exclusive(from, to, platform::CopyLinks::Refuse);
  });
  // Atomic because the hook sets it while the run is working and this thread reads it at the same
  // time.
  std::atomic<bool> evaluated{false};
  f.h.sync().hooks.before_evaluate = [&](const LiveryState&) { evaluated = true; };

  // The launch policy is needed: a deferred task would not start until get(), and the wait for
  // `entered` below would never end.
  auto first = std::async(std::launch::async,
                          [&] { return f.copy("0a1b2c3d-0000-0000-0000-000000000000", false); });
  // From here on the copy is known to be half done, with its first file not yet written.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return f.remove("evo_0a1b2c3d"); });
  // Gives the removal time to enter before the run starts. If it arrived after the run had taken
  // the gate, it would be refused with waitForSync instead of waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Starting succeeds at once although two commands are under way; the run itself then has to wait
  // for them.
  ASSERT_TRUE(start_sync_run(sync_services(f.h.app_state), f.h.app, false, false));
  // A command arriving now is refused; the run waits for the two under way.
  auto refused = f.copy("feedbeef-0000-0000-0000-000000000000", false);
  // The commands that came before the run still wait or work, while one that comes after it is
  // turned away and does not queue.
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_key(refused.error()), "backend.error.waitForSync");
  // Time for a removal or a run that does not wait properly to show itself in the two checks that
  // follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(evaluated.load());

  // Unblocks the first file copy; copy, removal and run can now finish.
  release.set_value();
  auto made = first.get();
  ASSERT_TRUE(made) << error_key(made.error());
  // The removal ran after the copy was complete and recorded.
  auto removed = second.get();
  // Success here proves the order as well: before the copy was recorded, this name would have been
  // answered with notACopy.
  ASSERT_TRUE(removed) << error_key(removed.error());
  // The hook refers to locals of this test, so it has to be cleared before they go.
  set_livery_copy_file_for_tests({});
  // The evaluation flag and the folder can be judged only after the run has ended. The wait also
  // keeps the run from using `evaluated` after this test has returned.
  wait_for_sync_run(f.h.sync());
  EXPECT_TRUE(evaluated.load());
  EXPECT_TRUE(f.copies().empty());
  EXPECT_FALSE(fs::exists(f.h.ac_evo_liveries() / "evo_0a1b2c3d"));
}

// Goes through one life of copies: a full copy, one with shared textures, a full one made again,
// and then the refusals. Later steps build on the folders and the record left by earlier ones.
TEST(AcEvoLiveryCopies, CopyChoosesFilesRewritesTheGuidAndIsRecordedLast) {
  EvoFixture f;
  // Files the game or the client keep beside the livery, a sub-folder and links.
  write_file(f.folder / "other.txt", "OTHER");
  // The odd letter case of these three names shows that the files to leave out are recognised with
  // case folded.
  write_file(f.folder / "Decals.TEXTURE", "cache");
  write_file(f.folder / "decals.TextureMips", "cache");
  write_file(f.folder / "VELMORA.LOCK", "");
  // A download of another copy of the program on its way in, and a user's
  // file that only looks like one.
  write_file(f.folder / test::own_form("decals.png.part", platform::own_tag()), "HALF");
  // Must be copied, unlike the part file above: `.part-` in a name is not enough, the rest has to
  // be a well-formed process tag and tail.
  write_file(f.folder / "notes.part-backup", "NOTES");
  write_file(f.folder / "sub" / "inner.png", "INNER");
  write_file(f.h.tmp.path() / "outside.png", "SECRET");
  // Following this link would bring a file from outside the livery into the copy; the expected
  // names below do not contain it.
  fs::create_symlink(f.h.tmp.path() / "outside.png", f.folder / "outside.png");
  fs::create_symlink(f.h.tmp.path(), f.folder / "outside_dir");
  const auto before = test::tree(f.folder);

  auto reply = f.copy("  0A1B2C3D-0000-0000-0000-00000000000A ", false);
  // The GUID was given with spaces and capitals. The folder name takes the livery's name and the
  // first eight digits, here evo_0a1b2c3d, in lower case.
  ASSERT_TRUE(reply) << error_key(reply.error());
  const fs::path copy = f.h.ac_evo_liveries() / "evo_0a1b2c3d";
  // The whole set is compared, so a file too many fails as well as one missing. The sub-folder,
  // both links, the caches, the lock and the part file are absent.
  EXPECT_EQ(names_in(copy),
            (std::set<std::string>{"decals.png", "sponsors.png", "livery_thumbnail.png",
                                   "other.txt", "notes.part-backup", "external_livery.json"}));
  EXPECT_EQ(read_file(copy / "decals.png"), "DECALS");
  const json doc = json::parse(read_file(copy / "external_livery.json"));
  EXPECT_EQ(doc["car_guid"], "0a1b2c3d-0000-0000-0000-00000000000a");
  // The linker holds the two halves of the GUID as decimal text. The first sixteen digits,
  // 0a1b2c3d00000000, give 728224405255094272, and the last sixteen, 000000000000000a, give 10.
  EXPECT_EQ(doc["livery_linker"], json({{"a", "728224405255094272"}, {"b", "10"}}));
  EXPECT_EQ(doc["layers"][0]["decals_texture_path"], "decals.png");
  EXPECT_EQ(f.copies(), (std::vector<std::string>{"evo_0a1b2c3d"}));
  // Making a copy must not change the livery it is made from, whose files would otherwise differ
  // from the downloaded ones.
  EXPECT_EQ(test::tree(f.folder), before);
  const json& entry = (*reply)["ac_evo_link"]["copies"];
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0]["folder"], "evo_0a1b2c3d");
  EXPECT_EQ(entry[0]["exists"], true);
  EXPECT_EQ(entry[0]["shared_textures"], false);
  f.expect_events_match(*reply);

  // Shared textures: the thumbnail and the document, whose paths lead into the livery.
  reply = f.copy("FEEDBEEF-0000-0000-0000-000000000001", true);
  // The second argument was true this time, so the textures stay in the livery and the copy refers
  // to them.
  ASSERT_TRUE(reply) << error_key(reply.error());
  const fs::path shared = f.h.ac_evo_liveries() / "evo_feedbeef";
  EXPECT_EQ(names_in(shared),
            (std::set<std::string>{"livery_thumbnail.png", "external_livery.json"}));
  // Seen from the copy's folder, ../evo leads to the livery beside it. Paths at both depths are
  // checked, because the rewrite has to reach nested members too.
  const json sdoc = json::parse(read_file(shared / "external_livery.json"));
  EXPECT_EQ(sdoc["layers"][0]["decals_texture_path"], "../evo/decals.png");
  EXPECT_EQ(sdoc["layers"][0]["inner"]["texture_path"], "../evo/sponsors.png");
  // An empty path stays empty. With the prefix added it would point at the livery folder itself.
  EXPECT_EQ(sdoc["empty_texture_path"], "");
  // Index 1, because copies are listed in the order they were recorded and the full copy came
  // first.
  EXPECT_EQ((*reply)["ac_evo_link"]["copies"][1]["shared_textures"], true);
  f.expect_events_match(*reply);

  // Making the first copy again keeps the changed old copy by the safekeep
  // mode, builds it anew and moves its name to the end.
  write_file(copy / "decals.png", "CHANGED BY THE USER");
  // Set up after the edit above, since the edited decals.png is the content that must not be lost
  // when the copy is replaced.
  NothingLost guard({f.h.ac_evo_liveries()}, f.h.tmp.path() / "backups");
  reply = f.copy("0a1b2c3d-ffff-0000-0000-000000000000", false);
  // Only the first eight digits name the folder, so a GUID that differs after them lands in the
  // same place and replaces the copy there.
  ASSERT_TRUE(reply) << error_key(reply.error());
  EXPECT_EQ(read_file(copy / "decals.png"), "DECALS");
  EXPECT_EQ(json::parse(read_file(copy / "external_livery.json"))["car_guid"],
            "0a1b2c3d-ffff-0000-0000-000000000000");
  // The replaced copy now stands behind evo_feedbeef and appears once, not twice.
  EXPECT_EQ(f.copies(), (std::vector<std::string>{"evo_feedbeef", "evo_0a1b2c3d"}));
  EXPECT_TRUE(guard.check());

  // The livery's own GUID in capitals, and a folder of the user's at the copy's place.
  auto same = f.copy(" ABCDEF01-2222-3333-4444-555555555555 ", false);
  // Spaces and capitals do not hide that this is the GUID the livery already has.
  ASSERT_FALSE(same);
  EXPECT_EQ(error_key(same.error()), "backend.error.sameGuid");

  // This folder has the name a copy would get, but it is in no record. That makes it the user's,
  // and the command must refuse instead of replacing it.
  write_file(f.h.ac_evo_liveries() / "evo_deadbeef" / "mine.png", "MINE");
  const auto mine = test::tree(f.h.ac_evo_liveries());
  f.h.app.clear();
  auto exists = f.copy("deadbeef-0000-0000-0000-000000000000", false);
  ASSERT_FALSE(exists);
  // The message names the folder in the way, so the parameter is checked along with the key.
  const Message m = to_message(exists.error());
  EXPECT_EQ(m.key, "backend.error.folderExists");
  EXPECT_EQ(m.params.at("folder").text, "evo_deadbeef");
  EXPECT_EQ(test::tree(f.h.ac_evo_liveries()), mine);
  // A link at the copy's place is no copy either, even a recorded one.
  fs::create_symlink(f.folder, f.h.ac_evo_liveries() / "evo_0badf00d");
  // Puts the link's name into the record by hand. A record entry alone must not be enough:
  // replacing this "copy" would work on a link into the livery.
  ASSERT_TRUE(update_installed_copies(f.installed(), kId, "evo_0badf00d", true));
  exists = f.copy("0badf00d-0000-0000-0000-000000000000", false);
  ASSERT_FALSE(exists);
  EXPECT_EQ(error_key(exists.error()), "backend.error.folderExists");
  // The livery behind the link still has its files.
  EXPECT_TRUE(fs::exists(f.folder / "decals.png"));
  EXPECT_TRUE(f.h.app.events().empty());

  // Invalid GUIDs.
  for (const char* bad :
       {"", "   ", "{0a1b2c3d-0000-0000-0000-000000000000}", "0a1b2c3d000000000000000000000000"}) {
    // The list covers empty text, spaces alone, a GUID in braces and one without hyphens. Spaces
    // around a GUID are trimmed, but its form is not repaired.
    auto r = f.copy(bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(error_key(r.error()), "backend.error.invalidGuid");
  }
}

TEST(AcEvoLiveryCopies, RemovalKeepsTheCopyInTheBackupAndRefusesWhatIsNotACopy) {
  EvoFixture f;
  // Two copies are made, so that the removal of one can be seen to leave the other and its record
  // entry in place.
  ASSERT_TRUE(f.copy("0a1b2c3d-0000-0000-0000-000000000000", false));
  ASSERT_TRUE(f.copy("feedbeef-0000-0000-0000-000000000000", false));
  const fs::path copy = f.h.ac_evo_liveries() / "evo_0a1b2c3d";
  // A file that is not in the livery, so it could not be recovered by making the copy again. Its
  // return after the restore proves that the backup held the folder as it was.
  write_file(copy / "notes.txt", "the team's notes");
  // expect_events_match demands exactly two events, and the two copies above have sent their own.
  f.h.app.clear();

  NothingLost guard({f.h.ac_evo_liveries()}, f.h.tmp.path() / "backups");
  auto reply = f.remove("evo_0a1b2c3d");
  ASSERT_TRUE(reply) << error_key(reply.error());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(f.copies(), (std::vector<std::string>{"evo_feedbeef"}));
  EXPECT_EQ((*reply)["ac_evo_link"]["copies"].size(), 1u);
  f.expect_events_match(*reply);
  EXPECT_TRUE(guard.check());

  auto backups = test::parsed_reply(commands::get_backups(f.ctx));
  ASSERT_TRUE(backups);
  // The removal makes one backup with one entry for the whole folder, not an entry for each file.
  ASSERT_EQ(backups->size(), 1u);
  const auto& entries = (*backups)[0]["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["path"], copy.string());
  EXPECT_EQ(entries[0]["dir"], true);
  // Restores by the name and index the list reported, the same values a caller of get_backups
  // would have.
  auto restored = commands::restore_backup(f.ctx, (*backups)[0]["name"].get<std::string>(),
                                           {entries[0]["index"].get<std::uint64_t>()}, false);
  ASSERT_TRUE(restored) << error_key(restored.error());
  EXPECT_EQ(read_file(copy / "notes.txt"), "the team's notes");

  // Names that are not recorded copies, including the livery's own folder.
  ASSERT_TRUE(update_installed_copies(f.installed(), kId, "../evo", true));
  // Both names lead to the livery's own folder. They are recorded by hand to show that even a
  // record entry does not let a removal reach the livery.
  ASSERT_TRUE(update_installed_copies(f.installed(), kId, "evo", true));
  f.h.app.clear();
  const auto before = test::tree(f.h.ac_evo_liveries());
  // The first name has a folder again since the restore, but its record entry went with the
  // removal, so it is no copy. The last differs from a recorded copy by a slash and must not match
  // it.
  for (const char* name : {"evo_0a1b2c3d", "nothing", "../evo", "evo", "", "evo_feedbeef/"}) {
    auto r = f.remove(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(error_key(r.error()), "backend.error.notACopy") << name;
  }
  // The refusals must not have moved anything, least of all the livery that two of the names lead
  // to.
  EXPECT_EQ(test::tree(f.h.ac_evo_liveries()), before);
  EXPECT_TRUE(f.h.app.events().empty());

  // A recorded copy deleted by hand: the removal succeeds and forgets it.
  fs::remove_all(f.h.ac_evo_liveries() / "evo_feedbeef");
  // With the folder gone there is nothing to keep, yet the command must still succeed, or the
  // stale entry could never be cleared.
  reply = f.remove("evo_feedbeef");
  ASSERT_TRUE(reply) << error_key(reply.error());
  // Only the named entry leaves the record; the two planted ones are still there in their order.
  EXPECT_EQ(f.copies(), (std::vector<std::string>{"../evo", "evo"}));
}

// The run that installs a livery reads its link once the files are in place:
// the state and the last "sync:item" of the livery carry it, not the absence
// the evaluation saw before the download.
TEST(AcEvoLiveryLink, TheRunThatInstallsTheLiveryReportsItsLink) {
  // Uses the harness directly, because EvoFixture clears the events of its first run and those are
  // what this test looks at.
  SyncHarness h;
  h.service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
  h.service.add_livery(30, {{"id", kId},
                            {"folder_name", "evo"},
                            {"game", "ac_evo"},
                            {"files", json{h.file("evo", "external_livery.json", external_livery()),
                                           h.file("evo", "decals.png", "DECALS")}}});
  ASSERT_TRUE(h.run(true));
  json last;
  // A run can send several events for one livery, and the last one wins here. An event without an
  // id counts as 0 and is passed over.
  for (const auto& e : h.app.events("sync:item"))
    if (e.payload.value("id", 0) == kId) last = e.payload;
  // With no matching event `last` is still null, and the look-ups below would have nothing to
  // read.
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last["status"], "Created");
  EXPECT_EQ(last["ac_evo_link"]["car_guid"], kOwnGuid);
  // The downloaded linker values 1 and 2 are not the halves of the livery's GUID.
  EXPECT_EQ(last["ac_evo_link"]["linker_matches"], false);
  // The stored state must agree with the last event, since a page may read either of them.
  const auto state = snapshot_sync_state(h.sync());
  ASSERT_EQ(state.items.size(), 1u);
  ASSERT_TRUE(state.items[0].ac_evo_link.has_value());
  EXPECT_EQ(state.items[0].ac_evo_link->car_guid, kOwnGuid);
}

TEST(AcEvoLiveryLink, LinksWithAnOwnSavedCarOfTheSameCarIdAndLocksTheLivery) {
  EvoFixture f;
  // Lower-case car id against the livery's KS_CAR, and a GUID in mixed case. Linking has to fold
  // the first for the comparison and write the second in lower case.
  const std::string mine = "ks_car_01234567-89AB-cdef-0123-456789abcdef" + std::string(kSuffix);
  // Three files and a folder go into the saved cars, so that most of the refusals below concern an
  // entry that exists and are not simply about a missing file.
  write_file(f.saved / mine, "my car");
  write_file(f.saved / ("other_car_01234567-89ab-cdef-0123-456789abcdef" + std::string(kSuffix)),
             "x");
  // The part after the car id has 36 characters, as many as a GUID with hyphens, so its length
  // alone would not give it away.
  write_file(f.saved / ("ks_car_0123456789abcdef0123456789abcdef0123" + std::string(kSuffix)), "x");
  fs::create_directories(f.saved /
                         ("ks_car_aaaaaaaa-89ab-cdef-0123-456789abcdef" + std::string(kSuffix)));
  // Stale texture caches with different letter case. They are planted before the snapshot, as a
  // refused link must leave them alone and a successful one must remove them.
  write_file(f.folder / "decals.texture", "cache");
  write_file(f.folder / "decals.TEXTUREMIPS", "cache");

  // The refusals first: each leaves the livery folder as it was.
  struct Case {
    std::string car;
    const char* key;
  };
  // Each name is wrong in one way: another car id, no saved-car form, a suffix in capitals, a path
  // in front, no such file, a folder in place of a file, and a GUID without hyphens. The folder
  // counts as not found.
  const Case cases[] = {
      {"other_car_01234567-89ab-cdef-0123-456789abcdef" + std::string(kSuffix),
       "backend.error.otherCar"},
      {"nope", "backend.error.invalidSavedCar"},
      {"ks_car_01234567-89ab-cdef-0123-456789abcdef.CARFINALSTATEWITHCONSUMABLE",
       "backend.error.invalidSavedCar"},
      {"../ks_car_01234567-89ab-cdef-0123-456789abcdef" + std::string(kSuffix),
       "backend.error.invalidSavedCar"},
      {"ks_car_ffffffff-89ab-cdef-0123-456789abcdef" + std::string(kSuffix),
       "backend.error.savedCarNotFound"},
      {"ks_car_aaaaaaaa-89ab-cdef-0123-456789abcdef" + std::string(kSuffix),
       "backend.error.savedCarNotFound"},
      {"ks_car_0123456789abcdef0123456789abcdef0123" + std::string(kSuffix),
       "backend.error.invalidGuid"},
  };
  const auto before = test::tree(f.h.ac_evo_liveries());
  for (const Case& c : cases) {
    auto r = f.link(c.car);
    ASSERT_FALSE(r) << c.car;
    EXPECT_EQ(error_key(r.error()), c.key) << c.car;
    // Checked after each name, so that a refusal that came after a first write is caught with the
    // name that caused it.
    EXPECT_EQ(test::tree(f.h.ac_evo_liveries()), before) << c.car;
  }
  // The expected car id is taken from the livery's own car file and shown in its letter case, as
  // is the one from the chosen name.
  const Message other = to_message(f.link(cases[0].car).error());
  EXPECT_EQ(other.params.at("expected").text, "KS_CAR");
  EXPECT_EQ(other.params.at("car").text, "other_car");
  // Clears the folder setting while the car itself is good, so the refusal can come only from the
  // setting. It is put back below for the real link.
  f.h.settings([](Settings& s) { s.ac_evo_saved_cars_folder = ""; });
  auto no_profile = f.link(mine);
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(error_key(no_profile.error()), "backend.error.noProfile");
  EXPECT_EQ(test::tree(f.h.ac_evo_liveries()), before);
  f.h.settings([&](Settings& s) { s.ac_evo_saved_cars_folder = f.saved.string(); });
  EXPECT_TRUE(f.h.app.events().empty());

  // The link: the car ids match with letter case folded.
  f.h.settings([](Settings& s) { s.ac_evo_livery_mode = "own-car"; });
  auto reply = f.link(mine);
  // The mode is own-car here, which is enough for a link although copies need team-copies.
  ASSERT_TRUE(reply) << error_key(reply.error());
  const json doc = json::parse(read_file(f.folder / "external_livery.json"));
  EXPECT_EQ(doc["car_guid"], "01234567-89ab-cdef-0123-456789abcdef");
  // The first sixteen hex digits of the GUID, read as one number and stored as decimal text. Text
  // keeps all digits, which a reader that uses doubles would lose at this size.
  EXPECT_EQ(doc["livery_linker"]["a"], std::to_string(0x0123456789abcdefULL));
  // Linking works in the livery's own folder, so texture paths stay as they were, unlike those of
  // a copy with shared textures.
  EXPECT_EQ(doc["layers"][0]["decals_texture_path"], "decals.png");
  EXPECT_FALSE(fs::exists(f.folder / "decals.texture"));
  EXPECT_FALSE(fs::exists(f.folder / "decals.TEXTUREMIPS"));
  // The lock is checked on disk, in the reply and after a later run, because the linked document
  // now differs from the service's one and must not be downloaded over.
  EXPECT_EQ(livery_lock_state(f.folder), LockState::Locked);
  EXPECT_EQ((*reply)["locked"], true);
  EXPECT_EQ((*reply)["ac_evo_link"]["car_guid"], "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ((*reply)["ac_evo_link"]["linker_matches"], true);
  f.expect_events_match(*reply);

  // A later run leaves the linked livery and its copies alone and shows the copies.
  f.h.settings([](Settings& s) { s.ac_evo_livery_mode = "team-copies"; });
  // Made from the already linked livery, so the run below has both a linked livery and a copy it
  // could disturb.
  ASSERT_TRUE(f.copy("0a1b2c3d-0000-0000-0000-000000000000", true));
  const auto linked = test::tree(f.h.ac_evo_liveries());
  ASSERT_TRUE(f.h.run(true));
  // A full download run must not put the service's external_livery.json back, nor touch the copy's
  // folder, which the service knows nothing about.
  EXPECT_EQ(test::tree(f.h.ac_evo_liveries()), linked);
  // The run rebuilds the item, so the link and the copies shown here were read from disk and
  // record again.
  const LiveryState item = get_sync_item(f.h.sync(), kId).value();
  EXPECT_TRUE(item.locked);
  ASSERT_TRUE(item.ac_evo_link.has_value());
  EXPECT_EQ(item.ac_evo_link->car_guid, "01234567-89ab-cdef-0123-456789abcdef");
  ASSERT_EQ(item.ac_evo_link->copies.size(), 1u);
  EXPECT_EQ(item.ac_evo_link->copies[0].folder, "evo_0a1b2c3d");
  EXPECT_TRUE(item.ac_evo_link->copies[0].exists);
  EXPECT_TRUE(item.ac_evo_link->copies[0].shared_textures);
  EXPECT_EQ(f.copies(), (std::vector<std::string>{"evo_0a1b2c3d"}));
}

TEST(AcEvoLiveryLink, ALiveryWithoutCarFilesLinksToAnyCar) {
  // No car file is among the downloads, so the livery has no car id to hold against the saved car.
  EvoFixture f(false);
  // Nothing stands before the underscore, which makes the car id empty. Even that name is accepted
  // when there is nothing to compare it with.
  const std::string car = "_01234567-89ab-cdef-0123-456789abcdef" + std::string(kSuffix);
  write_file(f.saved / car, "x");
  auto reply = f.link(car);
  ASSERT_TRUE(reply) << error_key(reply.error());
  EXPECT_EQ((*reply)["ac_evo_link"]["car_guid"], "01234567-89ab-cdef-0123-456789abcdef");
}

TEST(AcEvoLiveryCommands, ADocumentNestedTooDeeplyIsRefusedAsUnreadable) {
  constexpr int kLevels = 100000;
  // Well-formed JSON whose one fault is its depth, so a refusal cannot come from a syntax error.
  // Going down 100000 levels by recursion could exhaust the stack.
  const std::string deep = R"({"car_guid":")" + std::string(kOwnGuid) + R"(","x":)" +
                           std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
  // The deep document arrives by an ordinary download, as the fixture's first run checks; it is
  // refused later, when a command has to rewrite it.
  EvoFixture f(true, deep);
  const std::string car = "ks_car_01234567-89ab-cdef-0123-456789abcdef" + std::string(kSuffix);
  write_file(f.saved / car, "x");
  const auto before = test::tree(f.h.ac_evo_liveries());
  // The first turn links and the second copies, since both commands read the same document.
  for (int i = 0; i < 2; ++i) {
    auto r = i == 0 ? f.link(car) : f.copy("0a1b2c3d-0000-0000-0000-000000000000", false);
    ASSERT_FALSE(r);
    const Message m = to_message(r.error());
    EXPECT_EQ(m.key, "backend.error.invalidFile");
    EXPECT_NE(m.params.at("error").text.find("recursion limit exceeded"), std::string::npos);
  }
  // Both commands must find the bad document before they change anything in the livery folder.
  EXPECT_EQ(test::tree(f.h.ac_evo_liveries()), before);
  EXPECT_TRUE(f.copies().empty());

  // Just below the limit the rewrite works.
  json ok = json::parse(external_livery());
  // `at` points to the innermost value so far. The outer object already counts as the first level.
  json* at = &ok["x"];
  // Each turn turns the current value into an array with one null in it and moves down to that
  // null. Starting at 1 leaves room for the outer object: with a limit of 3 there would be two
  // turns, giving {"x":[[null]]}, which is three levels. The pointers stay valid because no parent
  // is changed after its child is made.
  for (int i = 1; i < kMaxExternalLiveryDepth; ++i) at = &((*at) = json::array()).emplace_back();
  write_file(f.folder / "external_livery.json", ok.dump());
  EXPECT_TRUE(f.copy("0a1b2c3d-0000-0000-0000-000000000000", false));
}

// A copy that fails half-way leaves no folder, no temporary folder and no record.
TEST(AcEvoLiveryCopies, AFailureHalfWayLeavesNoCopyAndNoRecord) {
  EvoFixture f;
  // One more file to copy, so that the third copy is not the last and the failure really falls in
  // the middle.
  write_file(f.folder / "more.png", "MORE");
  const auto before = test::tree(f.h.ac_evo_liveries());
  int copied = 0;
  // The first two files are copied for real and the third fails, so there is a partly filled build
  // folder to clean up. Failing on the first file would not test that.
  set_livery_copy_file_for_tests([&](const fs::path& from, const fs::path& to) -> Status {
    if (++copied == 3) return AppError::io_path(EIO, from);  // an unreadable source file
    return platform::copy_file_exclusive(from, to, platform::CopyLinks::Refuse);
  });
  auto r = f.copy("0a1b2c3d-0000-0000-0000-000000000000", false);
  // Cleared before the first ASSERT, because the hook refers to `copied` and must not outlive this
  // test if an assertion returns early.
  set_livery_copy_file_for_tests({});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_key(r.error()), "backend.error.io");
  // The command stopped at the failure and did not go on to the remaining files.
  EXPECT_EQ(copied, 3);
  // The snapshot covers the whole livery folder, so a temporary build folder left beside the
  // livery would show up too.
  EXPECT_EQ(test::tree(f.h.ac_evo_liveries()), before);
  EXPECT_TRUE(f.copies().empty());
  EXPECT_TRUE(f.h.app.events().empty());
  // Nothing stands in the way of the next try.
  EXPECT_TRUE(f.copy("0a1b2c3d-0000-0000-0000-000000000000", false));
}

// A small tmpfs mounted for one test; skipped where mounting is not allowed.
struct SmallTmpfs {
  fs::path at;
  bool mounted = false;
  ~SmallTmpfs() {
    // MNT_DETACH takes the mount out of the tree at once, even if something in it is still in use.
    // The flag keeps a mount that failed or is already undone from being unmounted.
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(AcEvoLiveryCopies, ACopyOntoAFullFileSystemLeavesNoCopyAndNoRecord) {
  // Shared with the mount callback and declared before the fixture, so it outlives the fixture on
  // an early return.
  auto tmpfs = std::make_shared<SmallTmpfs>();
  auto mount_small = [&](SyncHarness& h) {
    // Mounts over the livery folder before the first download, so the livery and its copies both
    // live on the small file system.
    tmpfs->at = h.ac_evo_liveries();
    tmpfs->mounted = ::mount("tmpfs", tmpfs->at.c_str(), "tmpfs", 0, "size=96k") == 0;
  };
  // Optional, so that the fixture can be destroyed by hand before the test is skipped.
  std::optional<EvoFixture> f;
  f.emplace(true, external_livery(), mount_small);
  if (!tmpfs->mounted) {
    f.reset();
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // Fits once but not twice: 60 KiB for the livery's file and 60 KiB for the copy make 120 KiB on
  // a file system of 96 KiB. The copy therefore runs out of space while it is being made.
  write_file(f->folder / "big.png", std::string(60 * 1024, 'x'));
  const auto before = test::tree(f->h.ac_evo_liveries());
  NothingLost guard({f->h.ac_evo_liveries()}, f->h.tmp.path() / "backups");
  auto r = f->copy("0a1b2c3d-0000-0000-0000-000000000000", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_key(r.error()), "backend.error.io");
  // What had been written before the space ran out must be gone again, or the file system would
  // stay full.
  EXPECT_EQ(test::tree(f->h.ac_evo_liveries()), before);
  EXPECT_TRUE(f->copies().empty());
  EXPECT_TRUE(guard.check());
  const fs::path mount_point = tmpfs->at;
  f->h.app.clear();
  // Unmounted before the harness removes its folders.
  ::umount2(mount_point.c_str(), MNT_DETACH);
  // The unmount above is done, so the destructor must not detach whatever may be at that path by
  // then.
  tmpfs->mounted = false;
}

// What the sweep of build folders takes at the start of a download sync and
// before a copy: only a folder of this version's exact naming whose maker is
// gone (or is a stranger that got its id later). Every other folder in the
// AC EVO livery folder stays with all its files, however much its name looks
// like one.
TEST(AcEvoLiveryCopies, OnlyBuildFoldersOfAnEndedProcessGoWithTheNextSyncOrCopy) {
  EvoFixture f;
  // A service livery whose folder looks like an older build folder, with a
  // file the user added to it.
  f.h.service.add_livery(30, {{"id", 81},
                              {"folder_name", ".Club.part-winter"},
                              {"game", "ac_evo"},
                              {"files",
                               {f.h.file(".Club.part-winter", "external_livery.json", "{}"),
                                f.h.file(".Club.part-winter", "decals.png", "WINTER")}}});
  // This run brings the second livery into place, so that it is an installed one when the sweeps
  // come.
  ASSERT_TRUE(f.h.run(true));
  const fs::path service = f.h.ac_evo_liveries() / ".Club.part-winter";
  ASSERT_EQ(read_file(service / "decals.png"), "WINTER");
  // If a sweep took the folder, the next run could download the livery's own files again and hide
  // the loss. This file could not come back that way.
  write_file(service / "notes.txt", "the user's");
  // The number of downloads so far. A rise would show that the folder was removed and fetched
  // anew.
  const std::size_t downloads = f.h.service.request_count("/files/.Club.part-winter/decals.png");

  // Has to live through both rounds, because its tag counts as live only while the child runs.
  test::LiveChild live;
  const platform::ProcessTag ended = test::ended_tag();
  struct Case {
    const char* what;
    std::string name;
    bool removed;
  };
  // Just two rows go: a well-formed name whose process has ended, and one whose id is in use but
  // with another start time. The fifth row holds an ended process's id in an older form, and that
  // is not enough to remove it.
  const std::vector<Case> cases = {
      {"the user's backup", ".GT3 Club.part-backup", false},
      {"the user's version", ".Club Red.part-2024v1", false},
      {"the user's review", ".my_livery.part-4194000-review", false},
      {"an older client's build", ".evo_feedbeef.part-x1Y2z3", false},
      {"an older client's build with an id",
       ".evo_0a1b2c3d.part-" + std::to_string(test::ended_pid()) + "-Ab12Cd", false},
      {"a build of an ended process", test::own_form(".evo_0a1b2c3d.part", ended), true},
      {"a build of a live process", test::own_form(".evo_0badf00d.part", live.tag()), false},
      {"a build under a reused id",
       test::own_form(".evo_5eed5eed.part", test::reused_tag(live.tag())), true},
  };
  // Creates the folders that are missing and leaves the others alone, so in the second round only
  // those the first sweep removed are made again.
  auto plant = [&] {
    for (const Case& c : cases) {
      const fs::path p = f.h.ac_evo_liveries() / c.name;
      if (fs::exists(p)) continue;
      write_file(p / "external_livery.json", "{}");
      write_file(p / "decals.png", std::string("files of ") + c.what);
    }
  };
  using Trees = std::map<std::string, std::map<std::string, std::string>>;
  // Snapshots every planted folder and the service livery. To be taken after plant() and before
  // the step under test, or check() would compare with the wrong state.
  auto trees = [&] {
    Trees out;
    for (const Case& c : cases) out[c.name] = test::tree(f.h.ac_evo_liveries() / c.name);
    out[service.filename().string()] = test::tree(service);
    return out;
  };
  // A folder that stays must also keep each of its files unchanged, since a sweep could empty a
  // folder and still leave it standing.
  auto check = [&](const char* after, const Trees& before) {
    SCOPED_TRACE(after);
    for (const Case& c : cases) {
      const fs::path p = f.h.ac_evo_liveries() / c.name;
      EXPECT_EQ(fs::exists(p), !c.removed) << c.what;
      if (!c.removed) {
        EXPECT_EQ(test::tree(p), before.at(c.name)) << c.what;
      }
    }
    EXPECT_EQ(test::tree(service), before.at(service.filename().string()));
    EXPECT_EQ(read_file(service / "notes.txt"), "the user's");
    EXPECT_EQ(f.h.service.request_count("/files/.Club.part-winter/decals.png"), downloads);
  };

  plant();
  Trees before = trees();
  ASSERT_TRUE(f.h.run(true));
  check("after a download sync", before);

  // Puts back what the download sync swept, so the copy command has to do its own sweep and cannot
  // pass on the work of the run before.
  plant();
  before = trees();
  ASSERT_TRUE(f.copy("0a1b2c3d-0000-0000-0000-000000000000", false));
  check("after a copy", before);
  // The swept build of an ended process carried this same copy's name, and it did not hinder the
  // new copy.
  EXPECT_TRUE(fs::is_directory(f.h.ac_evo_liveries() / "evo_0a1b2c3d"));
}

// Two copies of the program making and removing the same team copies at once:
// each holds the record's lock from reading the record to the new entry, so
// every copy folder is recorded, every recorded copy has its folder, and no
// build folder stays behind.
TEST(AcEvoLiveryCopies, TwoProcessesMakingTheSameCopiesKeepRecordAndFoldersInStep) {
  // The fixture is set up once before the fork. Each child then has its own copy of the memory and
  // its gate, so the children can meet only on disk, and only a lock there can keep them in step.
  EvoFixture f;
  const std::vector<std::string> guids = {"0a1b2c3d-0000-0000-0000-000000000000",
                                          "feedbeef-0000-0000-0000-000000000000",
                                          "5eed5eed-0000-0000-0000-000000000000"};
  ASSERT_TRUE(test::in_child_processes(2, [&](int who) {
    for (int round = 0; round < 10; ++round)
      for (const std::string& guid : guids) {
        // The parity differs between the two children: in round 0 child 0 asks for shared textures
        // and child 1 for a full copy. They keep replacing each other's folders with another kind.
        auto made = f.copy(guid, (round + who) % 2 == 0);
        EXPECT_TRUE(made) << error_key(made.error());
        // Child 1 alone removes, in rounds 2, 5 and 8. The later rounds make the copies again, so
        // making and removing keep overlapping.
        if (round % 3 == 2 && who == 1) {
          // Removed again meanwhile: a copy the other made and recorded is a copy.
          auto removed = f.remove("evo_" + guid.substr(0, 8));
          EXPECT_TRUE(removed || error_key(removed.error()) == "backend.error.notACopy")
              << error_key(removed.error());
        }
        // Leaves at the first failure. The helper then turns the recorded failure into exit status
        // 1, which is how the parent learns of it.
        if (::testing::Test::HasFailure()) return;
      }
  }));
  // Read by the parent after both children have ended, so folders and record are at rest.
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(f.h.ac_evo_liveries())) {
    const std::string name = e.path().filename().string();
    // The name of a finished copy or of the livery has no build owner; a build folder of either
    // child would have one.
    EXPECT_FALSE(copy_build_owner(name)) << name;  // no build folder left
    if (name.starts_with("evo_")) folders.insert(name);
  }
  const std::vector<std::string> recorded = f.copies();
  // Equality covers both directions: no folder without an entry and no entry without its folder.
  // The sets leave out the order, which depends on how the children ran.
  EXPECT_EQ(folders, std::set<std::string>(recorded.begin(), recorded.end()));
  // Each remaining copy can still be removed, so the entries are usable and not just present.
  for (const std::string& name : recorded) {
    auto removed = f.remove(name);
    EXPECT_TRUE(removed) << name << ": " << error_key(removed.error());
  }
}

// A disk image of `kind` ("ntfs" through ntfs-3g, "vfat") mounted for one test
// (scripts/install-deps installs the tools);
// skipped where the tools are missing or mounting is not allowed.
struct ImageMount {
  // Mounts a file system image at `at`, with the image file beside that folder. If it cannot,
  // `why` holds the reason for the skip message.
  fs::path at;
  fs::path image;
  bool mounted = false;
  std::string why;
  void mount(const std::string& kind) {
    // Beside the mount point and not inside it, where the mount would hide the image.
    image = at.parent_path() / (kind + ".img");
    const std::string img = "'" + image.string() + "'";
    const std::string dir = "'" + at.string() + "'";
    std::string make, mount;
    // Anything but "ntfs" is made as vfat, so a further kind needs a branch of its own here.
    if (kind == "ntfs") {
      make = "mkntfs -q -F -Q " + img;
      mount = "ntfs-3g -o loop " + img + " " + dir;
    } else {
      // The kernel's own (the FUSE one, fusefat, loses a renamed folder's files).
      make = "mkfs.vfat " + img;
      mount = "mount -o loop " + img + " " + dir;
    }
    // The steps are joined with &&, so a missing tool or a refused mount makes the whole command
    // fail, and the image is never mounted half prepared.
    const std::string cmd = "truncate -s 32M " + img + " && " + make + " >/dev/null 2>&1 && " +
                            mount + " >/dev/null 2>&1";
    // The mount point has to exist before the command runs.
    fs::create_directories(at);
    mounted = std::system(cmd.c_str()) == 0;
    if (!mounted) why = "cannot make or mount a " + kind + " image here (" + mount + ")";
  }
  void unmount() {
    // The flag is cleared only when umount succeeded, so after a failed attempt the destructor
    // tries once more. A second call after success does nothing.
    if (mounted && std::system(("umount '" + at.string() + "' >/dev/null 2>&1").c_str()) == 0)
      mounted = false;
  }
  ~ImageMount() { unmount(); }
};

// The parameter is the kind of image, passed on to ImageMount::mount.
class ForeignFileSystems : public ::testing::TestWithParam<std::string> {};

TEST_P(ForeignFileSystems, CopiesLinksAndSafekeepingWorkAsOnExt4) {
  // Declared before the fixture, so that the callback and the skip message can use it while the
  // fixture comes and goes.
  auto disk = std::make_shared<ImageMount>();
  auto mount = [&](SyncHarness& h) {
    // Mounted over the livery folder before the first download. The settings, the record and the
    // saved cars stay on the ordinary file system, so moves into the backup cross from one to the
    // other.
    disk->at = h.ac_evo_liveries();
    disk->mount(GetParam());
  };
  std::optional<EvoFixture> f;
  f.emplace(true, external_livery(), mount);
  if (!disk->mounted) {
    // The fixture goes first, while its folders are ordinary ones, and then the test is skipped
    // with the reason.
    f.reset();
    GTEST_SKIP() << disk->why;
  }
  // Both safekeep modes pass through the same steps. Each round removes its copies at the end, so
  // the second starts with an empty record.
  for (const char* mode : {"trash", "folder"}) {
    SCOPED_TRACE(mode);
    f->h.settings([&](Settings& s) { s.file_backup = mode; });
    // A new guard for each mode, so that a loss is reported under the mode that caused it.
    NothingLost guard({f->h.ac_evo_liveries()}, f->h.tmp.path() / "backups");
    auto reply = f->copy("0a1b2c3d-0000-0000-0000-000000000000", false);
    ASSERT_TRUE(reply) << error_text(reply.error());
    const fs::path copy = f->h.ac_evo_liveries() / "evo_0a1b2c3d";
    EXPECT_EQ(read_file(copy / "decals.png"), "DECALS");
    EXPECT_EQ(json::parse(read_file(copy / "external_livery.json"))["car_guid"],
              "0a1b2c3d-0000-0000-0000-000000000000");
    // Made again: the old copy is kept by the safekeep mode.
    write_file(copy / "notes.txt", "the team's notes");
    reply = f->copy("0a1b2c3d-ffff-0000-0000-000000000000", false);
    ASSERT_TRUE(reply) << error_text(reply.error());
    // The old folder was replaced as a whole. Had the new files been written into it, the note
    // would still be there.
    EXPECT_FALSE(fs::exists(copy / "notes.txt"));
    ASSERT_TRUE(f->copy("feedbeef-0000-0000-0000-000000000000", true));
    // Removed: kept again.
    reply = f->remove("evo_0a1b2c3d");
    ASSERT_TRUE(reply) << error_text(reply.error());
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_TRUE(f->remove("evo_feedbeef"));
    // Both copies are gone from the record too, which the next mode relies on.
    EXPECT_EQ(f->copies(), std::vector<std::string>{});
    EXPECT_TRUE(guard.check());
    // Looks for any leftover build folder by the mark in its name, whatever process made it.
    for (const auto& e : fs::directory_iterator(f->h.ac_evo_liveries()))
      EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
  }
  // Linked with an own saved car.
  const std::string car = "KS_CAR_99999999-8888-7777-6666-555555555555" + std::string(kSuffix);
  // The same car id as the livery's own car file, so the link is allowed.
  write_file(f->saved / car, "car");
  auto linked = f->link(car);
  ASSERT_TRUE(linked) << error_text(linked.error());
  // A link rewrites the livery's own document in place, which is a different path through the file
  // system than building and moving a copy.
  EXPECT_EQ(json::parse(read_file(f->folder / "external_livery.json"))["car_guid"],
            "99999999-8888-7777-6666-555555555555");
  f->h.app.clear();
  // Removing the folders while the image is mounted would fail at the mount point.
  disk->unmount();  // before the harness removes its folders
  f.reset();
}

// Each kind becomes a test of its own, so one can be skipped where its tool is missing while the
// other still runs.
INSTANTIATE_TEST_SUITE_P(Images, ForeignFileSystems, ::testing::Values("ntfs", "vfat"));

}  // namespace
}  // namespace vk
