// Restores under odd but real conditions: the local time zone moved since an item went to the
// Trash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "fixture.h"
#include "platform/trash.h"
#include "restore/restore.h"
#include "support/nothing_lost.h"
#include "trash/remove.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;

// Sets the local time zone for the scope (POSIX form: "XXX-9" is 9 hours east of UTC).
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The value is copied at once, because setenv may make the pointer from getenv invalid.
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~LocalZone() { set(old_ ? old_->c_str() : nullptr); }
  // Can be called again within the scope to move the zone. The remembered value is not touched, so
  // the destructor still puts back the one from before. The C library takes up the new TZ through
  // tzset.
  void set(const char* tz) {
    if (tz)
      ::setenv("TZ", tz, 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor unsets it again and does not
  // leave an empty value.
  std::optional<std::string> old_;
};

class OddRestore : public SafekeepWorld {
 protected:
  RestoreRoots roots() const { return restore_roots(areas(), {root() / "acc", root() / "ACE"}); }

  // Writes the file and removes it through safekeeping. The returned context leads to the run
  // folder that holds the entry.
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
    // A Trash item is a pair: the content under files and an info file of the same name under
    // info, which carries the original path and the date.
    write_file(trash() / "files" / name, content);
    write_file(trash() / "info" / (name + ".trashinfo"),
               "[Trash Info]\nPath=" + platform::trash_encode_path(file.string()) +
                   "\nDeletionDate=" + platform::trash_date_text(deleted) + "\n");
  }
};

// The date of a Trash item is local time without a zone, so after a move it reads as another
// moment than the entry's time. The restore must still find the right item among others of the
// same path.
TEST_F(OddRestore, TrashItemKeptUnderOneZoneRestoresNineHoursEast) {
  LocalZone zone("UTC0");
  const fs::path file = acc_cars() / "car.json";
  SafekeepContext run = keep(FileBackup::Trash, file, "right");
  const std::int64_t kept_at = read_manifest(run.run_folder)->entries.at(0).time;

  zone.set("XXX-9");  // the same item now reads 9 hours early
  auto items = platform::list_trash();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // The shift is 9 hours. Comparing with 8 leaves an hour of slack for the seconds between the
  // entry's time and the item's.
  EXPECT_LT((*items)[0].deleted, kept_at - 8 * 3600);
  // Deleted again a day later, and a much older deletion: neither is the one this entry kept.
  plant(file, "a-day-later", "later", kept_at + 86400);
  // Also within the 14 hours a zone can shift, but 13 hours off against 9, so the nearer item must
  // win.
  plant(file, "long-before", "before", kept_at - 13 * 3600);

  // Made before the restore, so that the check at the end can compare against the state from
  // before it.
  NothingLost guard({root() / "acc"}, backups());
  SafekeepContext own = context(FileBackup::Folder);
  auto r = restore_backup_run(backups(), run.run_folder.filename().string(), {0}, own, roots(),
                              kept_at + 100);
  ASSERT_TRUE(r);
  // The message is built only if the expectation fails, so at(0) is not reached on an empty list.
  EXPECT_TRUE(r->failed.empty()) << write_message_json(r->failed.at(0));
  ASSERT_EQ(r->restored.size(), 1u);
  EXPECT_EQ(read_file(file), "right");
  // The two planted items stay, and the one that was kept has left the Trash.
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
  struct Case {
    const char* name;
    std::vector<platform::TrashItem> items;
    std::optional<std::size_t> pick;
  };
  // Items up to 14 hours before or after t compete by distance, and the nearest wins: with 13
  // hours before, 9 before and 24 after, the pick is index 1. Only if none lies in that window
  // does the plain rule apply, which takes the earliest later deletion, so 30 hours wins over 40.
  // In the last case, subtracting the lowest 64-bit value from t would overflow.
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

}  // namespace
}  // namespace vk::test
