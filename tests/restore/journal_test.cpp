// Restores that a killed process left half-done, as the next restore or sync
// finds them on the disk: the journal in the backups folder, the hidden aside
// and part names beside the path. Each state is laid out as the restore leaves
// it at one of its kill points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/process.h"
#include "platform/trash.h"
#include "restore/restore.h"
#include "safekeep/interrupted.h"
#include "safekeep/remove.h"
#include "support/process_tags.h"
#include "support/processes.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;
using platform::ProcessTag;

// A process that has ended; one that lives (the first process of the system);
// and a stranger that got the id of a process that made a name and ended.
ProcessTag gone_tag() {
  return ended_tag();
}
ProcessTag living_tag() {
  return tag_of(1);
}
ProcessTag stranger_tag() {
  return reused_tag(platform::own_tag());
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class Journal : public SafekeepWorld {
 protected:
  RestoreRoots roots() const { return restore_roots(areas(), {root() / "acc", root() / "ACE"}); }

  struct Killed {
    fs::path journal, aside, part;
  };

  // What a restore of `file` by the process `tag` leaves behind once its
  // journal is written: the journal naming the hidden aside and part names.
  Killed killed_restore(const fs::path& file, const ProcessTag& tag, int n,
                        const fs::path& backups_folder = {}) {
    const std::string t = platform::tag_text(tag) + "-" + std::to_string(n);
    Killed k{(backups_folder.empty() ? backups() : backups_folder) / (".restore-" + t + ".pending"),
             file.parent_path() / (".restore-aside-" + t + "-" + file.filename().string()),
             file.parent_path() / (".restore-part-" + t + "-" + file.filename().string())};
    write_file(k.journal, file.string() + '\0' + k.aside.string() + '\0' + k.part.string() + '\0');
    return k;
  }

  // Every version of `file`: what stands there and each kept copy that a listed
  // entry of its path can still bring back.
  std::multiset<std::string> versions_of(const fs::path& file, const fs::path& folder = {}) {
    const fs::path runs = folder.empty() ? backups() : folder;
    std::multiset<std::string> out;
    if (fs::is_regular_file(file)) out.insert(read_file(file));
    for (const BackupRun& run : list_backup_runs(runs))
      for (const BackupRunEntry& e : run.entries)
        if (e.entry.path == file.string() && e.available && e.entry.backup)
          out.insert(read_file(runs / run.name / *e.entry.backup));
    return out;
  }

  // Run folders of the backups folder that hold nothing.
  std::vector<fs::path> empty_runs(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const fs::path& run : list_backup_dirs(folder))
      if (fs::is_empty(run)) out.push_back(run);
    return out;
  }
};

TEST_F(Journal, ARestoreKilledHalfWayIsSettledOnceItsProcessIsGone) {
  enum class Owner { Gone, Stranger, OwnIdle, Living };
  // Where the restore was killed: just before it moved the current item aside,
  // while it copied the kept one back under the part name, just before the kept
  // one came back, just before the displaced one was kept, just before the
  // journal went.
  enum class Stage { BeforeAside, CopyingBack, BeforeBringBack, AfterBringBack, AfterKeep };
  struct Case {
    std::string name;
    Owner owner;
    Stage stage;
  };
  const std::vector<Case> cases{
      {"killed before moving the current item aside", Owner::Gone, Stage::BeforeAside},
      {"killed while copying back", Owner::Gone, Stage::CopyingBack},
      {"killed before anything came back", Owner::Gone, Stage::BeforeBringBack},
      {"killed after the item came back", Owner::Gone, Stage::AfterBringBack},
      {"killed before its journal went", Owner::Gone, Stage::AfterKeep},
      {"its process id now names a stranger", Owner::Stranger, Stage::AfterBringBack},
      {"this process's own, no restore works on it", Owner::OwnIdle, Stage::CopyingBack},
      {"the restoring process still runs", Owner::Living, Stage::CopyingBack},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = acc_liveries() / ("L" + std::to_string(n++)) / "decals.png";
    const ProcessTag tag = c.owner == Owner::Gone       ? gone_tag()
                           : c.owner == Owner::Stranger ? stranger_tag()
                           : c.owner == Owner::OwnIdle  ? platform::own_tag()
                                                        : living_tag();
    const Killed k = killed_restore(file, tag, 7);
    const bool came_back = c.stage == Stage::AfterBringBack || c.stage == Stage::AfterKeep;
    if (c.stage == Stage::BeforeAside) write_file(file, "what the user had");
    if (c.stage != Stage::BeforeAside && c.stage != Stage::AfterKeep)
      write_file(k.aside, "what the user had");
    if (c.stage == Stage::CopyingBack) write_file(k.part, "half a kept fi");
    if (came_back) write_file(file, "the kept file");
    SafekeepContext own = context(FileBackup::Folder, 1900000000 + n);
    finish_interrupted_restores(own);
    if (c.owner == Owner::Living) {
      EXPECT_TRUE(fs::exists(k.journal));
      EXPECT_EQ(read_file(k.aside), "what the user had");
      EXPECT_TRUE(fs::exists(k.part));
      continue;
    }
    for (const auto& e : fs::directory_iterator(backups()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".pending")) << e.path();
    EXPECT_FALSE(fs::exists(k.aside));
    EXPECT_FALSE(fs::exists(k.part));
    // Kept, if at all, in a run of its own, not in the caller's.
    EXPECT_FALSE(own.run_folder_made());
    if (c.stage == Stage::AfterBringBack) {
      EXPECT_EQ(read_file(file), "the kept file");
      EXPECT_EQ(versions_of(file),
                (std::multiset<std::string>{"the kept file", "what the user had"}));
    } else {
      EXPECT_EQ(versions_of(file),
                (std::multiset<std::string>{came_back ? "the kept file" : "what the user had"}));
    }
  }
}

// A journal this process is still working on is left alone, however the
// settling spells the backups folder.
TEST_F(Journal, AJournalARestoreOfThisProcessWorksOnIsLeftAlone) {
  const fs::path file = acc_cars() / "car.json";
  const RestoreIntent intent = restore_intent(file);
  auto journal = RestoreJournal::begin(backups(), intent);
  ASSERT_TRUE(journal);
  write_file(intent.aside, "displaced");
  write_file(intent.part, "half a co");
  write_file(file, "someone else's");
  for (const fs::path& spelt : {backups(), root() / "acc" / ".." / "backups"}) {
    SCOPED_TRACE(spelt);
    finish_interrupted_restores(
        make_safekeep_context(FileBackup::Folder, spelt, areas(), read_livery_ref_for_test));
    EXPECT_EQ(read_file(intent.aside), "displaced");
    EXPECT_EQ(read_file(intent.part), "half a co");
    EXPECT_EQ(read_file(file), "someone else's");
  }
  EXPECT_TRUE(list_backup_dirs(backups()).empty());
  journal->done();
  for (const auto& e : fs::directory_iterator(backups()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path();
}

// Kept by the settling and then displaced again by the caller in the same run
// (the sync downloading a newer version, or a restore of an older one): every
// version stays somewhere a listing shows.
TEST_F(Journal, AVersionASettlingBroughtBackIsKeptWhenItsPathIsDisplacedAgain) {
  for (const bool by_restore : {false, true}) {
    SCOPED_TRACE(by_restore ? "a restore of an older version" : "a sync replacing the file");
    const fs::path file = acc_liveries() / (by_restore ? "R" : "S") / "decals.png";
    SafekeepContext older = context(FileBackup::Folder, 1700000000 + (by_restore ? 1 : 0));
    write_file(file, "an older version");
    ASSERT_TRUE(remove_file_safekept(older, file, BackupAction::Replaced));
    SafekeepContext run = context(FileBackup::Folder, 1800000000 + (by_restore ? 1 : 0));
    write_file(file, "the kept version");
    ASSERT_TRUE(remove_file_safekept(run, file, BackupAction::Replaced));
    write_file(file, "what the user had");

    // Killed after the kept version was renamed back and before what it
    // displaced was kept: the kept copy is out of its run.
    const Killed k = killed_restore(file, gone_tag(), 1);
    fs::rename(file, k.aside);
    fs::rename(run.run_folder() / "acc/liveries" / file.parent_path().filename() / "decals.png",
               file);

    SafekeepContext next = context(FileBackup::Folder, 1900000000 + (by_restore ? 1 : 0));
    if (by_restore) {
      auto r = restore_backup_run(backups(), older.run_folder().filename().string(), {0}, next,
                                  roots(), 1900000000);
      ASSERT_TRUE(r) << error_text(r.error());
      EXPECT_EQ(r->restored.size(), 1u);
      EXPECT_EQ(read_file(file), "an older version");
    } else {
      finish_interrupted_restores(next);
      ASSERT_TRUE(remove_file_safekept(next, file, BackupAction::Replaced));
      write_file(file, "downloaded");
    }
    const std::multiset<std::string> versions = versions_of(file);
    for (const char* v : {"the kept version", "what the user had"})
      EXPECT_EQ(versions.count(v), 1u) << v;
    EXPECT_FALSE(fs::exists(k.aside));
    EXPECT_FALSE(fs::exists(k.journal));
  }
}

// The oldest of 20 runs is restored while a killed restore's journal waits: the
// settling keeps an item, yet no run is pruned before the restore pins its own.
TEST_F(Journal, RestoringTheOldestOfTwentyRunsWithAJournalPending) {
  const fs::path file = acc_cars() / "car.json";
  SafekeepContext oldest = context(FileBackup::Folder, 1700000000);
  write_file(file, "the oldest version");
  ASSERT_TRUE(remove_file_safekept(oldest, file, BackupAction::Removed));
  for (int i = 1; i < 20; ++i)
    write_file(backups() / backup_run_name(1700000000 + 60 * i) / kManifestName, "{}");
  ASSERT_EQ(list_backup_dirs(backups()).size(), 20u);

  const fs::path other = acc_cars() / "other.json";
  const Killed k = killed_restore(other, gone_tag(), 3);
  write_file(k.aside, "displaced by the killed restore");
  write_file(other, "brought back by the killed restore");
  write_file(file, "in the way");

  SafekeepContext own = context(FileBackup::Folder, 1900000000);
  auto r = restore_backup_run(backups(), oldest.run_folder().filename().string(), {0}, own, roots(),
                              1900000000);
  ASSERT_TRUE(r) << error_text(r.error());
  ASSERT_EQ(r->restored.size(), 1u);
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(read_file(file), "the oldest version");
  ASSERT_TRUE(fs::exists(oldest.run_folder() / kManifestName));
  EXPECT_EQ(read_manifest(oldest.run_folder())->entries.at(0).restored, 1900000000);
  EXPECT_EQ(versions_of(file).count("in the way"), 1u);
  EXPECT_EQ(versions_of(other), (std::multiset<std::string>{"brought back by the killed restore",
                                                            "displaced by the killed restore"}));
}

// Journals the client did not write, or cannot prove it may act on, are left
// as they are and logged; whatever they name stays untouched. None holds the
// caller: each answers at once.
TEST_F(Journal, JournalsThatCannotBeReadOrTrustedAreLeftUntouched) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(acc_liveries() / "L");
  struct Case {
    std::string name;
    // Lays out the journal (and what it names); gives the aside it names, if any.
    std::function<std::optional<fs::path>(const fs::path& journal)> make;
  };
  auto intent = [](const fs::path& path, const fs::path& aside, const fs::path& part) {
    return path.string() + '\0' + aside.string() + '\0' + part.string() + '\0';
  };
  // An aside of our pattern beside `path`, holding the user's file.
  auto aside_of = [&](const fs::path& path, const ProcessTag& tag) {
    const fs::path aside = path.parent_path() / (".restore-aside-" + platform::tag_text(tag) +
                                                 "-0-" + path.filename().string());
    write_file(aside, "the user's file");
    return aside;
  };
  auto part_of = [](const fs::path& path, const ProcessTag& tag) {
    return path.parent_path() /
           (".restore-part-" + platform::tag_text(tag) + "-0-" + path.filename().string());
  };
  const ProcessTag gone = gone_tag();
  const std::vector<Case> cases{
      {"a FIFO",
       [](const fs::path& j) -> std::optional<fs::path> {
         EXPECT_EQ(::mkfifo(j.c_str(), 0644), 0);
         return std::nullopt;
       }},
      {"a link to /dev/zero",
       [](const fs::path& j) -> std::optional<fs::path> {
         fs::create_symlink("/dev/zero", j);
         return std::nullopt;
       }},
      {"a folder",
       [](const fs::path& j) -> std::optional<fs::path> {
         fs::create_directories(j / "inside");
         return std::nullopt;
       }},
      {"cut short, its aside there",
       [&](const fs::path& j) -> std::optional<fs::path> {
         const fs::path path = acc_liveries() / "L/cut.png";
         const fs::path aside = aside_of(path, gone);
         write_file(j, path.string() + '\0' + aside.string());
         return aside;
       }},
      {"a path outside every game folder",
       [&](const fs::path& j) -> std::optional<fs::path> {
         const fs::path path = elsewhere / "outside.png";
         const fs::path aside = aside_of(path, gone);
         write_file(j, intent(path, aside, part_of(path, gone)));
         return aside;
       }},
      {"a path climbing out with ..",
       [&](const fs::path& j) -> std::optional<fs::path> {
         const fs::path path = acc_liveries() / "L/../../../../elsewhere/climbed.png";
         const fs::path aside = aside_of(elsewhere / "climbed.png", gone);
         write_file(j, intent(path, path.parent_path() / aside.filename(), part_of(path, gone)));
         return aside;
       }},
      {"a folder on the way is a link out",
       [&](const fs::path& j) -> std::optional<fs::path> {
         fs::create_directories(elsewhere / "target");
         fs::create_symlink(elsewhere / "target", acc_liveries() / "Linked");
         const fs::path path = acc_liveries() / "Linked/linked.png";
         const fs::path aside = aside_of(elsewhere / "target/linked.png", gone);
         write_file(j, intent(path, path.parent_path() / aside.filename(), part_of(path, gone)));
         return aside;
       }},
      {"an aside of another pattern",
       [&](const fs::path& j) -> std::optional<fs::path> {
         const fs::path path = acc_liveries() / "L/foreign.png";
         const fs::path aside = acc_liveries() / "L/foreign.png.bak";
         write_file(aside, "the user's file");
         write_file(j, intent(path, aside, part_of(path, gone)));
         return aside;
       }},
      {"an aside away from the path",
       [&](const fs::path& j) -> std::optional<fs::path> {
         const fs::path path = acc_liveries() / "L/away.png";
         const fs::path aside = aside_of(acc_cars() / "away.png", gone);
         write_file(j, intent(path, aside, part_of(path, gone)));
         return aside;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path journal = backups() / (".restore-" + platform::tag_text(gone) + "-" +
                                          std::to_string(n++) + ".pending");
    fs::create_directories(backups());
    const std::optional<fs::path> aside = c.make(journal);
    const auto kind = fs::symlink_status(journal).type();
    LogCapture log;
    auto settled = std::async(std::launch::async, [&] {
      finish_interrupted_restores(context(FileBackup::Folder, 1900000000));
    });
    if (settled.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the settling waits on the journal";
      const int fd = ::open(journal.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    settled.wait();
    EXPECT_EQ(fs::symlink_status(journal).type(), kind);
    if (aside) {
      EXPECT_EQ(read_file(*aside), "the user's file");
    }
    EXPECT_TRUE(log.contains("Leaving the restore journal " + journal.string()));
    for (const fs::path& put_back :
         {elsewhere / "outside.png", elsewhere / "climbed.png", elsewhere / "target/linked.png",
          acc_liveries() / "L/cut.png", acc_liveries() / "L/foreign.png",
          acc_liveries() / "L/away.png"})
      EXPECT_FALSE(exists_no_follow(put_back)) << put_back;
    std::error_code ec;
    fs::remove_all(journal, ec);
  }
}

// A restore that brought a kept copy back by link + unlink and was killed
// between the two leaves the copy and the path as one file; the settling then
// drops the copy's name. Only a name where a kept copy of ours lies: in a run
// folder below the backups folder, or a Trash item of the path, with no link
// on the way. A journal naming anything else (a run folder swapped for a link,
// a name outside) leaves that name alone, though it is one file with the path.
TEST_F(Journal, ASecondNameIsDroppedOnlyWhereAKeptCopyOfOursLies) {
  const ProcessTag gone = gone_tag();
  struct Case {
    std::string what;
    // Lays out a name for the file at `path` (a second name of it, made with
    // `second`); gives the name the journal records as its source.
    std::function<fs::path(const fs::path& elsewhere, const fs::path& path)> make;
    bool dropped;
  };
  auto second = [](const fs::path& path, const fs::path& name) {
    fs::create_directories(name.parent_path());
    fs::create_hard_link(path, name);
    return name;
  };
  // A Trash item of `original` in the Trash (XDG_DATA_HOME is per case), its
  // info written there.
  auto trash_item = [&](const fs::path& path, const fs::path& original) {
    const fs::path trash = platform::home_trash_dir();
    const std::string name = own_form("decals.png", gone);
    write_file(trash / "info" / (name + ".trashinfo"),
               "[Trash Info]\nPath=" + platform::trash_encode_path(original.string()) +
                   "\nDeletionDate=" + platform::trash_date_text(platform::unix_now()) + "\n");
    return second(path, trash / "files" / name);
  };
  const std::string run = "2026-01-01_00-00-00";
  const std::vector<Case> cases{
      {"a kept copy in a run folder",
       [&](const fs::path&, const fs::path& path) {
         return second(path, backups() / run / "acc/liveries/decals.png");
       },
       true},
      {"a Trash item of the path",
       [&](const fs::path&, const fs::path& path) { return trash_item(path, path); }, true},
      {"a run folder that is a link out",
       [&](const fs::path& elsewhere, const fs::path& path) {
         second(path, elsewhere / "run/acc/liveries/decals.png");
         fs::create_directories(backups());
         fs::create_directory_symlink(elsewhere / "run", backups() / (run + "-2"));
         return backups() / (run + "-2") / "acc/liveries/decals.png";
       },
       false},
      {"a folder in the run that is a link out",
       [&](const fs::path& elsewhere, const fs::path& path) {
         second(path, elsewhere / "liveries/decals.png");
         fs::create_directories(backups() / (run + "-3") / "acc");
         fs::create_directory_symlink(elsewhere / "liveries",
                                      backups() / (run + "-3") / "acc/liveries");
         return backups() / (run + "-3") / "acc/liveries/decals.png";
       },
       false},
      {"below the backups folder, in no run folder",
       [&](const fs::path&, const fs::path& path) {
         return second(path, backups() / "kept/decals.png");
       },
       false},
      {"outside the backups folder",
       [&](const fs::path& elsewhere, const fs::path& path) {
         return second(path, elsewhere / "decals.png");
       },
       false},
      {"climbing out of the backups folder with ..",
       [&](const fs::path& elsewhere, const fs::path& path) {
         second(path, elsewhere / "climbed.png");
         return backups() / run / ".." / ".." / elsewhere.filename() / "climbed.png";
       },
       false},
      {"a Trash item of another path",
       [&](const fs::path&, const fs::path& path) {
         return trash_item(path, path.parent_path() / "other.png");
       },
       false},
      {"a Trash item whose files/ is a link out",
       [&](const fs::path& elsewhere, const fs::path& path) {
         fs::create_directories(elsewhere / "files");
         fs::create_directories(platform::home_trash_dir());
         fs::create_directory_symlink(elsewhere / "files", platform::home_trash_dir() / "files");
         return trash_item(path, path);
       },
       false},
      {"a Trash item in a trash folder that is a link out",
       [&](const fs::path& elsewhere, const fs::path& path) {
         fs::create_directories(elsewhere / "Trash");
         fs::create_directories(platform::home_trash_dir().parent_path());
         fs::create_directory_symlink(elsewhere / "Trash", platform::home_trash_dir());
         return trash_item(path, path);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string row = std::to_string(n++);
    ::setenv("XDG_DATA_HOME", (root() / ("xdg-" + row)).c_str(), 1);
    const fs::path elsewhere = root() / ("elsewhere-" + row);
    fs::create_directories(elsewhere);
    const fs::path path = acc_liveries() / ("S" + row) / "decals.png";
    write_file(path, "the restored file");
    const fs::path source = c.make(elsewhere, path);
    ASSERT_TRUE(platform::one_file(source, path));
    const std::string t = platform::tag_text(gone) + "-" + row;
    const fs::path journal = backups() / (".restore-" + t + ".pending");
    const fs::path dir = path.parent_path();
    write_file(journal, path.string() + '\0' +
                            (dir / (".restore-aside-" + t + "-decals.png")).string() + '\0' +
                            (dir / (".restore-part-" + t + "-decals.png")).string() + '\0' +
                            source.string() + '\0');
    finish_interrupted_restores(context(FileBackup::Folder, 1900000000));
    EXPECT_EQ(read_file(path), "the restored file");
    EXPECT_NE(exists_no_follow(source), c.dropped);
    if (!c.dropped) {
      EXPECT_TRUE(platform::one_file(source, path));
    }
    EXPECT_FALSE(exists_no_follow(journal));
  }
}

// Part files of journals whose writer was killed go; anything else stays.
TEST_F(Journal, PartFilesOfUnfinishedJournalsOfGoneProcessesAreRemoved) {
  const std::string gone = platform::tag_text(gone_tag());
  const std::string living = platform::tag_text(living_tag());
  const std::string own = platform::tag_text(platform::own_tag());
  struct Case {
    std::string name;
    bool folder;
    bool removed;
  };
  const std::vector<Case> cases{
      {".restore-" + gone + "-3.pending.part", false, true},
      {".restore-" + gone + "-4.pending.part-" + gone + "-Xy12Zq", false, true},
      {".restore-" + own + "-5.pending.part", false, true},
      {".restore-" + living + "-6.pending.part", false, false},
      {".restore-" + gone + "-7.pending.part", true, false},
      {".restore-" + gone + "-8.pending.partial", false, false},
      {"notes.pending.part", false, false},
  };
  for (const Case& c : cases) {
    if (c.folder)
      fs::create_directories(backups() / c.name);
    else
      write_file(backups() / c.name, "half a jour");
  }
  finish_interrupted_restores(context(FileBackup::Folder, 1900000000));
  for (const Case& c : cases) EXPECT_NE(fs::exists(backups() / c.name), c.removed) << c.name;
}

// Two settlings at once (two copies of the client) settle each journal once,
// and neither leaves a run folder of its own empty. The backups lie on another
// file system, so a keep copies and flushes; the first flush waits for a second
// settling to reach a flush of its own, which holds both inside one keep.
TEST_F(Journal, TwoSettlingsAtOnceSettleEachJournalOnce) {
  OtherFileSystem other(root());
  if (other.path().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path folder = other.path();
  constexpr int kJournals = 4;
  const ProcessTag gone = gone_tag();
  for (int i = 0; i < kJournals; ++i) {
    const fs::path file = acc_cars() / ("car" + std::to_string(i) + ".json");
    const Killed k = killed_restore(file, gone, i, folder);
    write_file(k.aside, "displaced " + std::to_string(i));
    write_file(file, "brought back " + std::to_string(i));
  }
  std::mutex mu;
  std::condition_variable cv;
  int flushes = 0;
  platform::set_flush_hook([&](const fs::path&) -> Status {
    std::unique_lock lock(mu);
    ++flushes;
    cv.notify_all();
    if (flushes == 1)
      cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return flushes > 1; });
    return ok_status();
  });
  auto settling = [&] {
    return make_safekeep_context(FileBackup::Folder, folder, areas(), read_livery_ref_for_test,
                                 1900000000);
  };
  std::thread second([&] { finish_interrupted_restores(settling()); });
  finish_interrupted_restores(settling());
  second.join();
  platform::set_flush_hook(nullptr);
  for (int i = 0; i < kJournals; ++i) {
    const fs::path file = acc_cars() / ("car" + std::to_string(i) + ".json");
    EXPECT_EQ(versions_of(file, folder),
              (std::multiset<std::string>{"brought back " + std::to_string(i),
                                          "displaced " + std::to_string(i)}));
  }
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path();
  for (const auto& e : fs::directory_iterator(acc_cars()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path();
  EXPECT_EQ(empty_runs(folder), std::vector<fs::path>{});
}

TEST_F(Journal, HiddenNamesStayWithinTheNameLimitAndUnique) {
  // What follows "<tag>-<n>-" in a hidden name.
  auto tail_of = [](const std::string& hidden) {
    const std::string tag = platform::tag_text(platform::own_tag()) + "-";
    std::size_t at = hidden.find(tag) + tag.size();
    while (at < hidden.size() && hidden[at] >= '0' && hidden[at] <= '9') ++at;
    return hidden.substr(at + 1);
  };
  std::string wide;  // two bytes a character
  while (wide.size() + 2 <= 250) wide += "\xc3\xa9";
  for (const std::string& name :
       {std::string("decals.png"), std::string(251, 'a') + ".png", wide}) {
    SCOPED_TRACE(name.size());
    const fs::path path = acc_liveries() / "L" / name;
    const RestoreIntent a = restore_intent(path);
    const RestoreIntent b = restore_intent(path);
    for (const fs::path* p : {&a.aside, &a.part, &b.aside, &b.part}) {
      const std::string hidden = p->filename().string();
      EXPECT_LE(hidden.size(), kMaxNameBytes) << hidden;
      EXPECT_EQ(p->parent_path(), path.parent_path());
      // The name's head, cut after a whole character.
      const std::string tail = tail_of(hidden);
      EXPECT_TRUE(name.starts_with(tail)) << hidden;
      EXPECT_GE(tail.size(), std::min<std::size_t>(name.size(), 150)) << hidden;
      EXPECT_NE(static_cast<unsigned char>(tail.back()) & 0xC0, 0xC0) << hidden;
    }
    EXPECT_NE(a.aside, b.aside);
    EXPECT_NE(a.part, b.part);
    EXPECT_NE(a.aside, a.part);
  }
}

// A file whose name nearly fills the limit comes back over the one in its way,
// on one file system (an aside) and across two (an aside and a part).
TEST_F(Journal, FilesWithLongNamesAreRestored) {
  OtherFileSystem other(root());
  std::vector<fs::path> backup_folders{backups()};
  if (!other.path().empty()) backup_folders.push_back(other.path());
  int n = 0;
  for (const fs::path& folder : backup_folders) {
    SCOPED_TRACE(folder);
    const fs::path file =
        acc_liveries() / ("L" + std::to_string(n)) / (std::string(246, 'n') + ".png");
    SafekeepContext run = make_safekeep_context(FileBackup::Folder, folder, areas(),
                                                read_livery_ref_for_test, 1800000000 + n);
    write_file(file, "kept");
    ASSERT_TRUE(remove_file_safekept(run, file, BackupAction::Replaced));
    write_file(file, "in the way");
    SafekeepContext own = make_safekeep_context(FileBackup::Folder, folder, areas(),
                                                read_livery_ref_for_test, 1900000000 + n);
    auto r = restore_backup_run(folder, run.run_folder().filename().string(), {0}, own, roots(),
                                1900000000);
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_TRUE(r->failed.empty()) << translate(r->failed.at(0));
    EXPECT_EQ(read_file(file), "kept");
    EXPECT_EQ(read_file(own.run_folder() / "acc/liveries" / file.parent_path().filename() /
                        file.filename()),
              "in the way");
    for (const auto& e : fs::directory_iterator(file.parent_path())) EXPECT_EQ(e.path(), file);
    ++n;
  }
}

}  // namespace
}  // namespace vk::test
