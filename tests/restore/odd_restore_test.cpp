// Restores under odd but real conditions: the local time zone moved since an item went to the
// Trash; a game folder setting changed since a run kept its entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "commands/commands.h"
#include "fixture.h"
#include "platform/trash.h"
#include "restore/restore.h"
#include "safekeep/remove.h"
#include "settings/store.h"
#include "support/nothing_lost.h"
#include "support/parsed_reply.h"
#include "sync/state.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;

// Sets the local time zone for the scope (POSIX form: "XXX-9" is 9 hours east of UTC).
class LocalZone {
 public:
  // Copies the old value into a string, because the pointer from getenv may stop being valid once
  // setenv changes the variable.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~LocalZone() { set(old_ ? old_->c_str() : nullptr); }
  // Changes the whole process, not just this thread. Null removes the variable, and tzset makes
  // the C library's local time functions pick up the new value.
  void set(const char* tz) {
    if (tz)
      ::setenv("TZ", tz, 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty optional means TZ was not set at all, so the destructor unsets it rather than leaving an
  // empty string behind.
  std::optional<std::string> old_;
};

class OddRestore : public SafekeepWorld {
 protected:
  RestoreRoots roots() const { return restore_roots(areas(), {root() / "acc", root() / "ACE"}); }

  // Writes the file and at once removes it through safekeeping. The returned context is how the
  // caller finds the run, through run_folder().
  SafekeepContext keep(FileBackup mode, const fs::path& file, const std::string& content) {
    SafekeepContext c = context(mode);
    write_file(file, content);
    Status st = remove_file_safekept(c, file, BackupAction::Removed);
    EXPECT_TRUE(st) << error_text(st.error());
    return c;
  }

  // An item of `file` in the Trash, deleted at `deleted` as the current zone writes it.
  void plant(const fs::path& file, const std::string& name, const std::string& content,
             std::int64_t deleted) {
    // A Trash item is a pair sharing one name: the content under files and a .trashinfo under
    // info. DeletionDate is local time without a zone, so its meaning shifts with TZ.
    write_file(trash() / "files" / name, content);
    write_file(trash() / "info" / (name + ".trashinfo"),
               "[Trash Info]\nPath=" + platform::trash_encode_path(file.string()) +
                   "\nDeletionDate=" + platform::trash_date_text(deleted) + "\n");
  }
};

TEST_F(OddRestore, TrashItemKeptUnderOneZoneRestoresNineHoursEast) {
  LocalZone zone("UTC0");
  const fs::path file = acc_cars() / "car.json";
  SafekeepContext run = keep(FileBackup::Trash, file, "right");
  // Taken from the manifest, so it is the time the restore has to match against the Trash dates.
  const std::int64_t kept_at = read_manifest(run.run_folder())->entries.at(0).time;

  zone.set("XXX-9");  // the same item now reads 9 hours early
  auto items = platform::list_trash();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // A date written as 12:00 under UTC is read as 12:00 at UTC+9, which is 03:00 UTC. The bound of
  // 8 hours leaves an hour of slack around the expected 9.
  EXPECT_LT((*items)[0].deleted, kept_at - 8 * 3600);
  // Deleted again a day later, and a much older deletion: neither is the one this entry kept.
  plant(file, "a-day-later", "later", kept_at + 86400);
  // 13 hours early is still a possible zone shift, so this item competes with the real one and
  // loses only because 9 hours is closer.
  plant(file, "long-before", "before", kept_at - 13 * 3600);

  NothingLost guard({root() / "acc"}, backups());
  SafekeepContext own = context(FileBackup::Folder);
  auto r = restore_backup_run(backups(), run.run_folder().filename().string(), {0}, own, roots(),
                              kept_at + 100);
  ASSERT_TRUE(r);
  // The at(0) is safe with an empty list: gtest evaluates the streamed message only when the
  // expectation fails.
  EXPECT_TRUE(r->failed.empty()) << write_message_json(r->failed.at(0));
  ASSERT_EQ(r->restored.size(), 1u);
  EXPECT_EQ(read_file(file), "right");
  // One real item plus two planted ones, less the one restored.
  EXPECT_EQ(platform::list_trash()->size(), 2u);
  EXPECT_TRUE(guard.check());
}

TEST(TrashPick, WithinTheZoneShiftTheClosestWins) {
  const std::string path = "/a/car.json";
  auto item = [&](std::int64_t deleted, const std::string& original = "/a/car.json") {
    platform::TrashItem t;
    t.original = original;
    t.deleted = deleted;
    return t;
  };
  const std::int64_t t = 1'800'000'000;
  const std::int64_t h = 3600;
  // The expected pick is an index into items, or nullopt when no item may be taken.
  struct Case {
    const char* name;
    std::vector<platform::TrashItem> items;
    std::optional<std::size_t> pick;
  };
  // Items within 14 hours either way compete on distance: at -13h, -9h and +24h the second wins.
  // Only when none is that near does the plain rule take the earliest later deletion, so +40h and
  // +30h give 30h. An item 14 hours and 61 seconds early fits neither. The minimum int64 case
  // matters because subtracting t from it directly would be signed overflow.
  const Case cases[] = {
      {"nothing in the Trash", {}, std::nullopt},
      {"another path only", {item(t, "/a/other.json")}, std::nullopt},
      {"the same zone", {item(t + 1)}, 0},
      {"moved 14 hours east", {item(t - 14 * h)}, 0},
      {"moved 14 hours west", {item(t + 14 * h)}, 0},
      {"more than the widest shift before", {item(t - 14 * h - 61)}, std::nullopt},
      {"a day later, by the plain rule", {item(t + 24 * h)}, 0},
      {"the closest of several", {item(t - 13 * h), item(t - 9 * h), item(t + 24 * h)}, 1},
      {"equals: the first listed", {item(t - 2 * h), item(t + 2 * h)}, 0},
      {"the window before the plain rule", {item(t + 30 * h), item(t - 5 * h)}, 1},
      {"the plain rule: the earliest", {item(t + 40 * h), item(t + 30 * h)}, 1},
      {"extreme times do not overflow",
       {item(std::numeric_limits<std::int64_t>::min()), item(t)},
       1},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_trash_item(path, t, c.items), c.pick) << c.name;
}

// Does nothing and keeps no record of calls; it exists so that a commands::Ctx can be built
// without a real application.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view, JsonText) override {}
  Status open_path(const fs::path&) override { return {}; }
  Status open_url(const std::string&) override { return {}; }
  void restart() override {}
  void exit(int) override {}
  std::optional<fs::path> log_dir() const override { return std::nullopt; }
};

// After the ACC documents folder setting changed, the entries kept under the old one lie
// outside the current roots: the listing says so, and the restore refuses them untouched.
TEST_F(OddRestore, EntriesOutsideTheCurrentRootsReadAsNotAvailable) {
  const fs::path old_docs = root() / "acc";
  const fs::path file = old_docs / "Customs/Cars/car.json";
  const fs::path livery = old_docs / "Customs/Liveries/L1/decals.png";
  SafekeepContext run = context(FileBackup::Folder);
  write_file(file, "car");
  write_file(livery, "png");
  // Both removals share one context, so the test expects one run with two entries, addressed below
  // as 0 and 1.
  ASSERT_TRUE(remove_file_safekept(run, file, BackupAction::Removed));
  ASSERT_TRUE(remove_file_safekept(run, livery, BackupAction::Removed));

  Settings s = default_settings();
  s.acc_documents_folder = old_docs.string();
  s.ac_evo_folder = (root() / "ACE").string();
  s.file_backup = "folder";
  s.backup_folder = backups().string();
  AppState state;
  state.settings_path = root() / "settings.ini";
  state.settings = std::make_shared<SettingsStore>(state.settings_path, IniDocument{}, s,
                                                   KeyProtection{root() / "key", false});
  state.sync_state = std::make_shared<SyncState>();
  RecordingApp app;
  commands::Ctx ctx{state, app};
  // Asks for a fresh listing on each call, so a settings change shows up in the next result.
  // EXPECT is used since gtest's ASSERT macros cannot return from a function with a value.
  auto available = [&] {
    std::vector<bool> out;
    auto listed = test::parsed_reply(commands::get_backups(ctx));
    EXPECT_TRUE(listed);
    for (const auto& e : (*listed)[0]["entries"]) out.push_back(e["available"].get<bool>());
    return out;
  };
  EXPECT_EQ(available(), (std::vector<bool>{true, true}));

  {
    // The inner block releases the lock before the next command runs; a command taking the same
    // mutex would otherwise deadlock.
    std::unique_lock lock(state.settings->settings_mutex);
    state.settings->settings.acc_documents_folder = (root() / "acc-new").string();
  }
  EXPECT_EQ(available(), (std::vector<bool>{false, false}));

  NothingLost guard({root()}, backups());
  const auto before = read_file(run.run_folder() / kManifestName);
  // The command as a whole succeeds; each refused entry is reported in failed with its own error.
  auto refused = commands::restore_backup(ctx, run.run_folder().filename().string(), {0, 1}, false);
  ASSERT_TRUE(refused) << error_text(refused.error());
  EXPECT_TRUE((*refused)["restored"].empty());
  ASSERT_EQ((*refused)["failed"].size(), 2u);
  for (const auto& f : (*refused)["failed"])
    EXPECT_EQ(f["params"]["error"]["key"], "backend.error.backupUnknown");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(livery));
  // A refusal must leave the manifest byte for byte as it was, or the entries could not be offered
  // again later.
  EXPECT_EQ(read_file(run.run_folder() / kManifestName), before);
  EXPECT_TRUE(guard.check());

  // Back to the old folder, both are offered and come back again.
  {
    std::unique_lock lock(state.settings->settings_mutex);
    state.settings->settings.acc_documents_folder = old_docs.string();
  }
  // The same manifest reads as available again, so availability follows the current settings and
  // is not fixed when the entry is kept.
  EXPECT_EQ(available(), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace vk::test
