// The commands around a sync: installing and removing car files, generating
// DDS textures for a livery, and closing the program after the first run.
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "dds/dds_file.h"
#include "livery_store/installed.h"
#include "support/nothing_lost.h"
#include "support/parsed_reply.h"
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

std::string error_key(const AppError& e) {
  return to_message(e).key;
}

// The statuses of a car file in the "sync:item" events so far.
std::vector<std::string> car_statuses(SyncHarness& h, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : h.app.events("sync:item"))
    for (const auto& f : e.payload["car_files"])
      if (f["name"] == name) out.push_back(f["status"].get<std::string>());
  return out;
}

TEST(CarFiles, InstallReinstallAndRemoveAnAccCarFileInTrashMode) {
  SyncHarness h;
  test::ScopedDataHome data_home(h.tmp.path() / "xdg");
  h.settings([](Settings& s) { s.file_backup = "trash"; });
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(3, {{"id", 5},
                           {"folder_name", "five"},
                           {"files", {h.file("five", "decals.png", "d")}},
                           {"car_files", {h.file("five", "car.json", "{\"v\":1}", "car")}}});
  ASSERT_TRUE(h.run(false));
  commands::Ctx ctx{h.app_state, h.app};
  const fs::path car = h.acc_cars() / "car.json";
  const fs::path record_file = h.app_state.settings_path.parent_path() / kAccCarFilesFileName;
  h.app.clear();

  auto reply = test::parsed_reply(commands::install_car_file(ctx, 5, "car.json", false));
  ASSERT_TRUE(reply) << error_key(reply.error());
  EXPECT_EQ((*reply)["car_files"][0]["status"], "created");
  EXPECT_EQ(read_file(car), "{\"v\":1}");
  EXPECT_EQ(car_statuses(h, "car.json"), (std::vector<std::string>{"creating", "created"}));
  EXPECT_EQ(h.app.events("garage:changed").size(), 1u);
  auto records = load_acc_car_files(record_file);
  ASSERT_EQ(records.count("car.json"), 1u);
  EXPECT_EQ(records["car.json"].path, car);
  EXPECT_EQ(records["car.json"].md5, test::md5_hex("{\"v\":1}"));

  // Installing again keeps the file that stands there, as replaced.
  write_file(car, "{\"v\":1,\"mine\":true}");
  NothingLost guard({h.acc_cars()}, h.tmp.path() / "backups");
  reply = test::parsed_reply(commands::install_car_file(ctx, 5, "car.json", false));
  ASSERT_TRUE(reply) << error_key(reply.error());
  EXPECT_EQ((*reply)["car_files"][0]["status"], "updated");
  EXPECT_EQ(read_file(car), "{\"v\":1}");
  EXPECT_TRUE(guard.check());

  // Removing it in trash mode, and the names that are refused.
  h.app.clear();
  NothingLost guard2({h.acc_cars()}, h.tmp.path() / "backups");
  auto removed = commands::remove_car_file(ctx, "car.json", "acc", false);
  ASSERT_TRUE(removed) << error_key(removed.error());
  EXPECT_TRUE(removed->is_null());
  EXPECT_FALSE(fs::exists(car));
  const LiveryState item = get_sync_item(h.sync(), 5).value();
  EXPECT_EQ(item.car_files[0].status, FileStatus::Removed);
  EXPECT_EQ(item.car_files[0].status_message, Message("backend.status.movedToTrash"));
  EXPECT_EQ(load_acc_car_files(record_file).count("car.json"), 0u);
  EXPECT_EQ(h.app.events("sync:item").size(), 1u);
  EXPECT_EQ(h.app.events("garage:changed").size(), 1u);
  EXPECT_TRUE(guard2.check());

  for (const char* bad : {"../x.json", "", ".", "..", "a/b.json", "a\\b.json", "C:x.json"}) {
    const auto refused = commands::remove_car_file(ctx, bad, "acc", false);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(error_key(refused.error()), "backend.error.invalidCarFile") << bad;
  }
  const auto unknown = test::parsed_reply(commands::install_car_file(ctx, 5, "Car.json", false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(to_message(unknown.error()),
            Message("backend.error.unknownCarFile").text("file", "Car.json"));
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
    car["url"] = "";
    h.service.add_livery(3, {{"id", 5},
                             {"folder_name", "five"},
                             {"files", {h.file("five", "decals.png", "d")}},
                             {"car_files", {car}}});
    if (present) write_file(h.acc_cars() / "car.json", "the user's");
    ASSERT_TRUE(h.run(false));
    ASSERT_EQ(get_sync_item(h.sync(), 5)->car_files[0].status,
              present ? FileStatus::RemovalPending : FileStatus::Empty);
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
  EXPECT_EQ(get_sync_item(h.sync(), 5)->car_files[0].status_message,
            Message("backend.status.movedToBackup"));
  EXPECT_TRUE(log.contains("keeping it in the backup folder"));
  EXPECT_TRUE(log.contains("car.json: Moved to the backup folder"));
  EXPECT_TRUE(guard.check());
}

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
  EXPECT_EQ(h.app.events("garage:changed").size(), 1u);

  const auto other = commands::remove_car_file(ctx, "x.json", "other", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(error_key(other.error()), "backend.error.noCarFiles");
  const auto no_profile = commands::remove_car_file(ctx, "x.car", "ac_evo", false);
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(error_key(no_profile.error()), "backend.error.noProfile");
}

TEST(CarFiles, AcEvoSavedCarIsCheckedAgainstTheServiceDigest) {
  SyncHarness h;
  const fs::path saved = h.tmp.path() / "saved";
  h.settings([&](Settings& s) { s.ac_evo_saved_cars_folder = saved.string(); });
  const std::string name = "car_12345678-1234-1234-1234-123456789abc.carfinalstatewithconsumable";
  h.service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
  auto livery = [&](bool good_md5) {
    json car = h.file("evo", name, "saved car bytes", "saved_car");
    if (!good_md5) car["checksums"]["md5"] = "0123456789abcdef0123456789abcdef";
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
  EXPECT_EQ(m.params.at("error").message->key, "backend.error.checksum");
  EXPECT_FALSE(fs::exists(saved / name));
  EXPECT_TRUE(test::part_files(saved).empty());
  EXPECT_EQ(load_ac_evo_installed(installed).count(71), 0u);

  h.service.set_liveries(30, json::array({livery(true)}));
  ASSERT_TRUE(h.run(false));
  const auto done = test::parsed_reply(commands::install_car_file(ctx, 71, name, false));
  ASSERT_TRUE(done) << error_key(done.error());
  EXPECT_EQ(read_file(saved / name), "saved car bytes");
  const auto records = load_ac_evo_installed(installed);
  ASSERT_EQ(records.count(71), 1u);
  ASSERT_TRUE(records.at(71).saved_car.has_value());
  EXPECT_EQ(records.at(71).saved_car->path, saved / name);
}

TEST(GenerateDds, WritesTheConfiguredLevelsAndRefusesDuringASync) {
  SyncHarness h;
  h.settings([](Settings& s) { s.dds_variants = "0,2"; });
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  h.service.add_livery(3, {{"id", 5},
                           {"folder_name", "five"},
                           {"files",
                            {h.file("five", "decals.png", test::png_bytes(16, 8, 1)),
                             h.file("five", "sponsors.png", test::png_bytes(8, 8, 2))}}});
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
  EXPECT_EQ(names, (std::vector<std::string>{"decals_0.dds", "decals_2.dds", "sponsors_0.dds",
                                             "sponsors_2.dds"}));
  const auto level2 = read_dds_first_level(folder / "decals_2.dds");
  ASSERT_TRUE(level2);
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
  hold.hold = true;
  h.service.add_livery(3,
                       {{"id", 6}, {"folder_name", "six"}, {"files", {h.file("six", "a", "x")}}});
  h.service.set_fault("/files/six/a", hold);
  ASSERT_TRUE(start_sync_run(sync_services(h.app_state), h.app, true, false));
  ASSERT_TRUE(h.service.wait_in_flight(1, std::chrono::seconds(20)));
  const auto during = test::parsed_reply(commands::generate_dds(ctx, 5, true));
  ASSERT_FALSE(during);
  EXPECT_EQ(error_key(during.error()), "backend.error.waitForSync");
  EXPECT_EQ(fs::last_write_time(folder / "decals_0.dds"), before);
  h.service.clear_faults();
  h.service.release_holds();
  wait_for_sync_run(h.sync());
}

// The first run closes the program only after a run that ended Done.
TEST(CloseAfterSync, AppReadyClosesAfterADoneRunAndOtherwiseStaysOpen) {
  struct Case {
    const char* name;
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
    h.app_state.args.exit = c.exit_switch;
    h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
    h.service.add_livery(
        3, {{"id", 5}, {"folder_name", "five"}, {"files", {h.file("five", "a", "x")}}});
    if (c.broken_file) {
      test::Fault broken;
      broken.status = 500;
      h.service.set_fault("/files/five/a", broken);
    }
    commands::Ctx ctx{h.app_state, h.app};
    ASSERT_TRUE(commands::app_ready(ctx));
    wait_for_sync_run(h.sync());
    const auto keys = h.log_keys();
    auto has = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
    if (c.closes) {
      EXPECT_EQ(h.app.exit_code(), 0);
      EXPECT_EQ(keys.back(), "backend.sync.closingIn");
      EXPECT_EQ(h.process().message.key, "backend.sync.closing");
    } else {
      EXPECT_FALSE(h.app.exit_code().has_value());
      EXPECT_FALSE(has("backend.sync.closingIn"));
    }
    EXPECT_EQ(has("backend.sync.staysOpen"), c.broken_file);
  }
}

}  // namespace
}  // namespace vk
