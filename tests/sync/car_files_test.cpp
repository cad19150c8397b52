// The commands around a sync: installing and removing car files, generating
// DDS textures for a livery, and closing the program after the first run.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "commands/commands.h"
#include "dds/dds_file.h"
#include "livery_store/installed.h"
#include "support/nothing_lost.h"
#include "support/parsed_reply.h"
#include "sync/dds_phase.h"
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

// Reduces an error to its message key, so a test can check which error came back without depending
// on its parameters.
std::string error_key(const AppError& e) {
  return to_message(e).key;
}

// The statuses of a car file in the "sync:item" events so far.
std::vector<std::string> car_statuses(SyncHarness& h, const std::string& name) {
  // Events are scanned in order and repeats are kept, so the result is a history such as creating,
  // created and not just the latest status.
  std::vector<std::string> out;
  for (const auto& e : h.app.events("sync:item"))
    for (const auto& f : e.payload["car_files"])
      if (f["name"] == name) out.push_back(f["status"].get<std::string>());
  return out;
}

// Follows one car file through its whole life: a first install, a second install over an edited
// copy, then removal. Each step starts from the disk state and the record that the step before it
// left.
TEST(CarFiles, InstallReinstallAndRemoveAnAccCarFileInTrashMode) {
  SyncHarness h;
  // Puts the user's data home, and with it the Trash folder, inside the harness's temporary
  // folder.
  test::ScopedDataHome data_home(h.tmp.path() / "xdg");
  h.settings([](Settings& s) { s.file_backup = "trash"; });
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(3, {{"id", 5},
                           {"folder_name", "five"},
                           {"files", {h.file("five", "decals.png", "d")}},
                           {"car_files", {h.file("five", "car.json", "{\"v\":1}", "car")}}});
  // The run makes livery 5 and its car file known to the sync state, which the commands below work
  // on. It does not install car.json itself: the first install still reports "created".
  ASSERT_TRUE(h.run(false));
  commands::Ctx ctx{h.app_state, h.app};
  const fs::path car = h.acc_cars() / "car.json";
  const fs::path record_file = h.app_state.settings_path.parent_path() / kAccCarFilesFileName;
  // Drops the events of the run, so the statuses and counts below belong to the install alone.
  h.app.clear();

  auto reply = test::parsed_reply(commands::install_car_file(ctx, 5, "car.json", false));
  ASSERT_TRUE(reply) << error_key(reply.error());
  EXPECT_EQ((*reply)["car_files"][0]["status"], "created");
  EXPECT_EQ(read_file(car), "{\"v\":1}");
  EXPECT_EQ(car_statuses(h, "car.json"), (std::vector<std::string>{"creating", "created"}));
  EXPECT_EQ(h.app.events("garage:changed").size(), 1u);
  // The record is keyed by file name and holds the full path and the MD5 of the bytes that were
  // installed.
  auto records = load_acc_car_files(record_file);
  ASSERT_EQ(records.count("car.json"), 1u);
  EXPECT_EQ(records["car.json"].path, car);
  EXPECT_EQ(records["car.json"].md5, test::md5_hex("{\"v\":1}"));

  // Installing again keeps the file that stands there, as replaced.
  write_file(car, "{\"v\":1,\"mine\":true}");
  // Built after the edit and before the install, so the edited file is among the contents that
  // must still be found when check() is called.
  NothingLost guard({h.acc_cars()}, h.tmp.path() / "backups");
  reply = test::parsed_reply(commands::install_car_file(ctx, 5, "car.json", false));
  ASSERT_TRUE(reply) << error_key(reply.error());
  EXPECT_EQ((*reply)["car_files"][0]["status"], "updated");
  EXPECT_EQ(read_file(car), "{\"v\":1}");
  EXPECT_TRUE(guard.check());

  // Removing it in trash mode, and the names that are refused.
  h.app.clear();
  // A new guard is needed because the folder now holds the reinstalled file and no longer the
  // edited one.
  NothingLost guard2({h.acc_cars()}, h.tmp.path() / "backups");
  auto removed = commands::remove_car_file(ctx, "car.json", "acc", false);
  ASSERT_TRUE(removed) << error_key(removed.error());
  // Removal replies with null on success, so the outcome has to be read from the sync state below.
  EXPECT_TRUE(removed->is_null());
  EXPECT_FALSE(fs::exists(car));
  // The livery keeps its car file entry after the removal; only the status and message change,
  // while the entry in the record file goes away.
  const LiveryState item = get_sync_item(h.sync(), 5).value();
  EXPECT_EQ(item.car_files[0].status, FileStatus::Removed);
  EXPECT_EQ(item.car_files[0].status_message, Message("backend.status.movedToTrash"));
  EXPECT_EQ(load_acc_car_files(record_file).count("car.json"), 0u);
  EXPECT_EQ(h.app.events("sync:item").size(), 1u);
  EXPECT_EQ(h.app.events("garage:changed").size(), 1u);
  EXPECT_TRUE(guard2.check());

  // Covers parent folders, the empty name, the two dot names, both kinds of slash and a drive
  // prefix. "C:x.json" has no slash at all, so a check for separators alone would let it through.
  for (const char* bad : {"../x.json", "", ".", "..", "a/b.json", "a\\b.json", "C:x.json"}) {
    const auto refused = commands::remove_car_file(ctx, bad, "acc", false);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(error_key(refused.error()), "backend.error.invalidCarFile") << bad;
  }
  // Differs from the listed car.json only in case, so this pins down that names are matched
  // exactly, on file systems that ignore case too.
  const auto unknown = test::parsed_reply(commands::install_car_file(ctx, 5, "Car.json", false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(to_message(unknown.error()),
            Message("backend.error.unknownCarFile").text("file", "Car.json"));
  // Install looks the name up among the livery's own car files, so a path like this is simply
  // unknown here, whereas removal answers invalidCarFile.
  const auto traversal = test::parsed_reply(commands::install_car_file(ctx, 5, "../x.json", false));
  ASSERT_FALSE(traversal);
  EXPECT_EQ(error_key(traversal.error()), "backend.error.unknownCarFile");
}

TEST(CarFiles, ACarFileWithNothingToDownloadIsRefusedAndNothingRecorded) {
  // Listed without a download address: missing ("No file"), or present and
  // pending removal.
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "present" : "missing");
    SyncHarness h;
    h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
    json car = h.file("five", "car.json", "{}", "car");
    // The rest of the entry stays as the service would normally send it, so the empty address is
    // the only reason for the refusal.
    car["url"] = "";
    h.service.add_livery(3, {{"id", 5},
                             {"folder_name", "five"},
                             {"files", {h.file("five", "decals.png", "d")}},
                             {"car_files", {car}}});
    if (present) write_file(h.acc_cars() / "car.json", "the user's");
    ASSERT_TRUE(h.run(false));
    // Checks the starting point: the same listing gives Empty without a file on disk and
    // RemovalPending with one. Both must lead to the same refusal.
    ASSERT_EQ(get_sync_item(h.sync(), 5)->car_files[0].status,
              present ? FileStatus::RemovalPending : FileStatus::Empty);
    // Taken after the run, so files the run wrote are not counted. It spans the whole temporary
    // folder, which takes in the game folder and the backups as well.
    const auto before = test::tree(h.tmp.path());
    h.app.clear();

    commands::Ctx ctx{h.app_state, h.app};
    const auto refused = test::parsed_reply(commands::install_car_file(ctx, 5, "car.json", false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_message(refused.error()), Message("backend.status.noFile"));
    EXPECT_EQ(test::tree(h.tmp.path()), before);  // nothing written, nothing recorded
    EXPECT_TRUE(h.app.events().empty());
  }
}

TEST(CarFiles, ACarFileTheTrashRefusesSaysItWentToTheBackupFolder) {
  SyncHarness h;
  test::ScopedDataHome data_home(h.tmp.path() / "xdg");
  // With a plain file at this path the Trash folder cannot be created, so moving anything to the
  // trash has to fail.
  write_file(h.tmp.path() / "xdg" / "Trash", "a file where the Trash folder belongs");
  h.settings([](Settings& s) { s.file_backup = "trash"; });
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(3, {{"id", 5},
                           {"folder_name", "five"},
                           {"files", {h.file("five", "decals.png", "d")}},
                           {"car_files", {h.file("five", "car.json", "{}", "car")}}});
  write_file(h.acc_cars() / "car.json", "{}");
  ASSERT_TRUE(h.run(false));
  NothingLost guard({h.acc_cars()}, h.tmp.path() / "backups");
  test::LogCapture log;

  commands::Ctx ctx{h.app_state, h.app};
  ASSERT_TRUE(commands::remove_car_file(ctx, "car.json", "acc", false));
  EXPECT_FALSE(fs::exists(h.acc_cars() / "car.json"));
  // The setting still says trash, but the message must name the place where the file really went.
  EXPECT_EQ(get_sync_item(h.sync(), 5)->car_files[0].status_message,
            Message("backend.status.movedToBackup"));
  // Two log lines are expected: one saying that the backup folder is used instead, and one with
  // the final status of the file.
  EXPECT_TRUE(log.contains("keeping it in the backup folder"));
  EXPECT_TRUE(log.contains("car.json: Moved to the backup folder"));
  EXPECT_TRUE(guard.check());
}

// No collection, livery or sync run is set up here, so the file can only be found by its name in
// the game folder.
TEST(CarFiles, UntrackedCarFilesAreRemovedByNameFromTheGameFolder) {
  SyncHarness h;
  commands::Ctx ctx{h.app_state, h.app};
  write_file(h.acc_cars() / "loose.json", "{}");
  NothingLost guard({h.acc_cars()}, h.tmp.path() / "backups");
  ASSERT_TRUE(commands::remove_car_file(ctx, "loose.json", "acc", false));
  EXPECT_FALSE(fs::exists(h.acc_cars() / "loose.json"));
  EXPECT_TRUE(guard.check());

  h.app.clear();
  const auto missing = commands::remove_car_file(ctx, "nothere.json", "acc", false);
  EXPECT_FALSE(missing);
  // The events were cleared just before, so this one comes from the failed removal: the garage is
  // told to refresh even when the file was not there.
  EXPECT_EQ(h.app.events("garage:changed").size(), 1u);

  const auto other = commands::remove_car_file(ctx, "x.json", "other", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(error_key(other.error()), "backend.error.noCarFiles");
  // This test sets no saved cars folder, unlike the next one, so there is no place to look for an
  // AC EVO car and the error is noProfile.
  const auto no_profile = commands::remove_car_file(ctx, "x.car", "ac_evo", false);
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(error_key(no_profile.error()), "backend.error.noProfile");
}

// Installs the same saved car twice, first with a wrong digest listed and then with the right one,
// to show that a mismatch leaves no trace and does not block a later install.
TEST(CarFiles, AcEvoSavedCarIsCheckedAgainstTheServiceDigest) {
  SyncHarness h;
  const fs::path saved = h.tmp.path() / "saved";
  h.settings([&](Settings& s) { s.ac_evo_saved_cars_folder = saved.string(); });
  const std::string name = "car_12345678-1234-1234-1234-123456789abc.carfinalstatewithconsumable";
  h.service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
  // Both variants serve the same bytes; only the listed MD5 differs. The wrong value still has the
  // form of an MD5, so it is the comparison that fails.
  auto livery = [&](bool good_md5) {
    json car = h.file("evo", name, "saved car bytes", "saved_car");
    if (!good_md5) car["checksums"]["md5"] = "0123456789abcdef0123456789abcdef";
    // The saved car is listed under "files" next to the texture and not under "car_files", and the
    // install command must still find it by name.
    return json{{"id", 71},
                {"folder_name", "evo"},
                {"game", "ac_evo"},
                {"files", {h.file("evo", "tex.png", "T"), car}}};
  };
  h.service.add_livery(30, livery(false));
  ASSERT_TRUE(h.run(false));
  commands::Ctx ctx{h.app_state, h.app};
  const fs::path installed = h.app_state.settings_path.parent_path() / kAcEvoInstalledFileName;

  const auto failed = test::parsed_reply(commands::install_car_file(ctx, 71, name, false));
  ASSERT_FALSE(failed);
  const Message m = to_message(failed.error());
  EXPECT_EQ(m.key, "backend.status.createFailed");
  // The reason is nested: the outer message says that creating failed, and its "error" parameter
  // carries the checksum message.
  EXPECT_EQ(m.params.at("error").message->key, "backend.error.checksum");
  EXPECT_FALSE(fs::exists(saved / name));
  EXPECT_TRUE(test::part_files(saved).empty());
  EXPECT_EQ(load_ac_evo_installed(installed).count(71), 0u);

  // Replaces the listing with the corrected digest. The second run is needed so that the sync
  // state picks it up before the install is tried again.
  h.service.set_liveries(30, json::array({livery(true)}));
  ASSERT_TRUE(h.run(false));
  const auto done = test::parsed_reply(commands::install_car_file(ctx, 71, name, false));
  ASSERT_TRUE(done) << error_key(done.error());
  EXPECT_EQ(read_file(saved / name), "saved car bytes");
  const auto records = load_ac_evo_installed(installed);
  // These records are keyed by livery id, here 71, and not by file name as the ACC ones are.
  ASSERT_EQ(records.count(71), 1u);
  ASSERT_TRUE(records.at(71).saved_car.has_value());
  EXPECT_EQ(records.at(71).saved_car->path, saved / name);
}

TEST(GenerateDds, WritesTheConfiguredLevelsAndRefusesDuringASync) {
  SyncHarness h;
  // Two levels for each source, so the two PNG files below must give four DDS files.
  h.settings([](Settings& s) { s.dds_variants = "0,2"; });
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(3, {{"id", 5},
                           {"folder_name", "five"},
                           {"files",
                            {h.file("five", "decals.png", test::png_bytes(16, 8, 1)),
                             h.file("five", "sponsors.png", test::png_bytes(8, 8, 2))}}});
  // The textures are made from the PNG files in the livery folder, so those must be downloaded
  // first. The check on decals_0.dds shows that the run itself made no texture.
  ASSERT_TRUE(h.run(true));
  const fs::path folder = h.acc_liveries() / "five";
  ASSERT_FALSE(fs::exists(folder / "decals_0.dds"));
  commands::Ctx ctx{h.app_state, h.app};

  auto reply = test::parsed_reply(commands::generate_dds(ctx, 5, false));
  ASSERT_TRUE(reply) << error_key(reply.error());
  std::vector<std::string> names;
  for (const auto& d : (*reply)["dds_files"]) {
    names.push_back(d["name"]);
    EXPECT_EQ(d["status"], "generated") << d["name"];
  }
  // The order is part of the check: by source first, then by level.
  EXPECT_EQ(names, (std::vector<std::string>{"decals_0.dds", "decals_2.dds", "sponsors_0.dds",
                                             "sponsors_2.dds"}));
  const auto level2 = read_dds_first_level(folder / "decals_2.dds");
  ASSERT_TRUE(level2);
  // Each level halves both sides, so level 2 of the 16 by 8 source is 16/4 = 4 wide and 8/4 = 2
  // high.
  EXPECT_EQ(level2->width, 4u);
  EXPECT_EQ(level2->height, 2u);
  EXPECT_EQ(read_dds_first_level(folder / "decals_0.dds")->width, 16u);

  // Everything up to date: nothing is written, the refreshed item comes back.
  const auto before = fs::last_write_time(folder / "decals_0.dds");
  reply = test::parsed_reply(commands::generate_dds(ctx, 5, false));
  ASSERT_TRUE(reply);
  for (const auto& d : (*reply)["dds_files"]) EXPECT_EQ(d["status"], "up_to_date");
  EXPECT_EQ(fs::last_write_time(folder / "decals_0.dds"), before);

  for (auto [id, key] :
       {std::pair<std::int64_t, const char*>{999, "backend.error.unknownLivery"}}) {
    const auto refused = test::parsed_reply(commands::generate_dds(ctx, id, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_key(refused.error()), key);
  }

  // During a sync the command refuses and changes nothing.
  test::Fault hold;
  // Keeps the request for this file open, so the run cannot finish while the command is tried.
  hold.hold = true;
  h.service.add_livery(3,
                       {{"id", 6}, {"folder_name", "six"}, {"files", {h.file("six", "a", "x")}}});
  h.service.set_fault("/files/six/a", hold);
  ASSERT_TRUE(start_sync_run(sync_services(h.app_state), h.app, true, false));
  // Makes sure the run has really reached the held download before the command is called, and
  // gives up after 20 seconds.
  ASSERT_TRUE(h.service.wait_in_flight(1, std::chrono::seconds(20)));
  // Livery 5 is not the one being downloaded, and the last argument is true here where the calls
  // above pass false; the command is refused all the same.
  const auto during = test::parsed_reply(commands::generate_dds(ctx, 5, true));
  ASSERT_FALSE(during);
  EXPECT_EQ(error_key(during.error()), "backend.error.waitForSync");
  EXPECT_EQ(fs::last_write_time(folder / "decals_0.dds"), before);
  h.service.clear_faults();
  // Must come before the wait, because the run cannot end while its download is held.
  h.service.release_holds();
  wait_for_sync_run(h.sync());
}

// A livery whose folder holds both sources, with entries for levels 0 and 1
// of each, all pending.
LiveryState two_source_livery(const fs::path& folder) {
  LiveryState item;
  item.id = 7;
  item.livery.id = 7;
  item.livery.game = Game::Acc;
  item.livery.folder_name = "seven";
  item.folder = folder;
  for (const char* source : {"decals", "sponsors"})
    for (std::uint8_t level : {0, 1}) {
      // The entries end up as decals_0, decals_1, sponsors_0, sponsors_1. The test below relies on
      // index 0 being decals_0.dds.
      DdsFile d;
      d.name = dds_file_name(source, Variant{level});
      d.source = dds_source_file_name(source);
      d.variant = level;
      d.local_path = folder / d.name;
      item.dds_files.push_back(std::move(d));
    }
  return item;
}

// While one source is made the next is read ahead; the outcome is that of
// generate_dds_from_png on each source in turn: the same files, statuses,
// errors and log lines, and a broken source fails only its own targets.
TEST(GenerateDds, EachSourceEndsAsItWouldAloneAlsoWhenTheNextIsReadAhead) {
  struct Case {
    const char* name;
    std::string decals, sponsors;  // empty: no file
    bool decals_unwritable;        // the folder of decals_0.dds is missing
    // What each source must do on its own. This is checked against the reference pass, so a row
    // whose input does not behave as planned stops the test.
    bool decals_fail, sponsors_fail;
  };
  // The two sources differ in size and content, so a mix-up between the current image and the one
  // read ahead would show in the bytes.
  const std::string decals_png = test::png_bytes(64, 40, 1);
  const std::string sponsors_png = test::png_bytes(48, 36, 2);
  const std::vector<Case> cases{
      {"both sources good", decals_png, sponsors_png, false, false, false},
      {"sponsors.png is not a PNG", decals_png, "not a PNG at all", false, false, true},
      {"sponsors.png is cut", decals_png, sponsors_png.substr(0, sponsors_png.size() / 2), false,
       false, true},
      {"sponsors.png is missing", decals_png, "", false, false, true},
      {"decals.png is not a PNG", "not a PNG at all", sponsors_png, false, true, false},
      {"decals_0.dds cannot be written", decals_png, sponsors_png, true, true, false},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " thread(s)");
      // Caps TBB for as long as this object lives, here one pass of the loop. With a limit of 1
      // there is no extra worker, so reading ahead must not depend on having one.
      tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
      // A fresh harness for each pass, since the log lines and events are compared in full at the
      // end.
      SyncHarness h;
      const fs::path folder = h.tmp.path() / "seven";
      fs::create_directories(folder);
      if (!c.decals.empty()) write_file(folder / "decals.png", c.decals);
      if (!c.sponsors.empty()) write_file(folder / "sponsors.png", c.sponsors);
      LiveryState item = two_source_livery(folder);
      // Only the path of the first entry changes, its name stays. decals_1.dds could still be
      // written, yet it is expected to fail too, because a source succeeds or fails as a whole.
      if (c.decals_unwritable) item.dds_files[0].local_path = folder / "missing" / "decals_0.dds";

      // Each source alone, as generate_dds_from_png makes it: the files, or
      // the error; then the files are removed again.
      std::map<std::string, std::string> want_files;
      std::map<std::string, Message> want_errors;  // by source
      for (const char* png : {"decals.png", "sponsors.png"}) {
        std::vector<DdsTarget> targets;
        for (const DdsFile& d : item.dds_files)
          if (d.source == png)
            targets.push_back({Variant{static_cast<std::uint8_t>(d.variant)}, d.local_path});
        const Status alone = generate_dds_from_png(folder / png, targets);
        if (!alone) want_errors[png] = to_message(alone.error());
        for (const DdsTarget& t : targets)
          if (fs::exists(t.path)) {
            want_files[t.path.filename().string()] = read_file(t.path);
            // Without this the files of the reference pass would still be there, and the
            // comparison below could pass on leftovers.
            fs::remove(t.path);
          }
      }
      ASSERT_EQ(want_errors.count("decals.png"), std::size_t(c.decals_fail));
      ASSERT_EQ(want_errors.count("sponsors.png"), std::size_t(c.sponsors_fail));

      // Works on the same item as the reference pass and fills in the status and message of each
      // entry.
      generate_livery_dds(h.sync(), h.app, item);
      std::vector<Message> want_lines;
      for (const char* png : {"decals.png", "sponsors.png"}) {
        // For each source all "generating" lines come first, then one failure line per target;
        // success adds none. With sponsors.png missing that makes 2 lines for decals, then 2 and 2
        // for sponsors, 6 in all.
        for (const DdsFile& d : item.dds_files)
          if (d.source == png)
            want_lines.push_back(
                Message("backend.sync.generatingDds").text("file", d.name).text("source", png));
        for (const DdsFile& d : item.dds_files)
          if (d.source == png && want_errors.count(png))
            want_lines.push_back(Message("backend.sync.ddsFailed")
                                     .text("file", d.name)
                                     .nested("error", want_errors[png]));
      }
      for (const DdsFile& d : item.dds_files) {
        SCOPED_TRACE(d.name);
        // Errors are kept by source, so both levels of a broken source must show the same message
        // and leave no file, while the other source is untouched by it.
        if (want_errors.count(d.source)) {
          EXPECT_EQ(d.status, DdsStatus::Failed);
          EXPECT_EQ(d.status_message, want_errors[d.source]);
          EXPECT_EQ(fs::exists(d.local_path), false);
        } else {
          EXPECT_EQ(d.status, DdsStatus::Generated);
          EXPECT_EQ(d.status_message, Message("backend.status.generated"));
          ASSERT_TRUE(want_files.count(d.name));
          EXPECT_EQ(read_file(d.local_path), want_files[d.name]);
        }
      }
      std::vector<Message> lines;
      {
        // The log is shared state guarded by this mutex, so it is held while the entries are read.
        std::lock_guard lock(h.sync().log_mu);
        for (const auto& e : h.sync().log) {
          // Each log entry wraps the real line: the livery's folder name as text, and the message
          // itself nested. The wrapper is taken off here to compare the inner lines.
          ASSERT_EQ(e.message.params.at("livery").text, "seven");
          lines.push_back(*e.message.params.at("message").message);
        }
      }
      EXPECT_EQ(lines, want_lines);
      // Published twice per source: generating, then the outcome.
      EXPECT_EQ(h.app.events("sync:item").size(), 4u);
      // A failed write must not leave a partial file behind either.
      EXPECT_TRUE(test::part_files(h.tmp.path()).empty());
    }
  }
}

// The first run closes the program only after a run that ended Done.
TEST(CloseAfterSync, AppReadyClosesAfterADoneRunAndOtherwiseStaysOpen) {
  struct Case {
    const char* name;
    // The first two are settings, the third stands for the command line switch, and the last makes
    // the only download fail.
    bool sync_on_start, close_after_sync, exit_switch, broken_file;
    bool closes;
  };
  const std::vector<Case> cases{
      {"syncOnStart and closeAfterSync, sync done", true, true, false, false, true},
      {"exit switch, check run done", false, false, true, false, true},
      {"syncOnStart and closeAfterSync, a livery failed", true, true, false, true, false},
      {"syncOnStart alone", true, false, false, false, false},
      {"closeAfterSync without syncOnStart", false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    h.settings([&](Settings& s) {
      s.sync_on_start = c.sync_on_start;
      s.close_after_sync = c.close_after_sync;
    });
    // The switch is part of the program's arguments and not of the settings, so it has to work
    // with both settings off, as in the second case.
    h.app_state.args.exit = c.exit_switch;
    h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
    h.service.add_livery(
        3, {{"id", 5}, {"folder_name", "five"}, {"files", {h.file("five", "a", "x")}}});
    if (c.broken_file) {
      test::Fault broken;
      // The server error makes the only file of the livery fail, so the run does not end as Done.
      broken.status = 500;
      h.service.set_fault("/files/five/a", broken);
    }
    commands::Ctx ctx{h.app_state, h.app};
    ASSERT_TRUE(commands::app_ready(ctx));
    // The exit code and the log are only meaningful once the run is over, so nothing is checked
    // before this.
    wait_for_sync_run(h.sync());
    const auto keys = h.log_keys();
    auto has = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
    if (c.closes) {
      // The exit code is optional: 0 means that closing was requested, no value means that the
      // program stays open. The closing notice must also be the last line of the log.
      EXPECT_EQ(h.app.exit_code(), 0);
      EXPECT_EQ(keys.back(), "backend.sync.closingIn");
      EXPECT_EQ(h.process().message.key, "backend.sync.closing");
    } else {
      EXPECT_FALSE(h.app.exit_code().has_value());
      EXPECT_FALSE(has("backend.sync.closingIn"));
    }
    // The "stays open" line is for a close that was asked for but called off by a failure. The
    // last two cases never get that far, so they must not log it.
    EXPECT_EQ(has("backend.sync.staysOpen"), c.broken_file);
  }
}

}  // namespace
}  // namespace vk
