// A keep killed at each of its steps in turn: a child process keeps one file
// or folder and kills itself just before its n-th file-changing step, for n
// from 1 until the keep runs to its end. After every kill the item is at its
// place or listed with a kept copy that holds it, no kept copy shares the live
// file's inode, an entry whose copy is missing reads as not available and a
// restore of it harms nothing, and the next run leaves neither Trash info
// files without their item nor unlisted copies in a run folder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Runs `op` in a child process that is killed just before its n-th step.
// Gives whether the kill came (false: the operation ran to its end).
bool killed_before_step(int n, const std::function<void()>& op) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int count = 0;
    platform::set_step_hook([&](std::string_view) {
      if (++count == n) ::raise(SIGKILL);
    });
    op();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The item as text: a file's bytes, or a folder's files with their bytes.
std::string content_of(const fs::path& p) {
  if (platform::entry_kind_or_none(p, false) == platform::EntryKind::File) return read_file(p);
  if (!fs::is_directory(fs::symlink_status(p))) return "<none>";
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) files[e.path().lexically_relative(p).string()] = read_file(e.path());
  std::string out;
  for (const auto& [name, bytes] : files) out += name + "=" + bytes + ";";
  return out;
}

// A disk image through ntfs-3g, mounted for one test; not mounted where the
// tools or loop devices are missing.
struct NtfsImage {
  fs::path at;
  bool mounted = false;
  explicit NtfsImage(const fs::path& dir) : at(dir / "ntfs") {
    const fs::path image = dir / "ntfs.img";
    fs::create_directories(at);
    const std::string cmd = "truncate -s 32M '" + image.string() + "' && mkntfs -q -F -Q '" +
                            image.string() + "' >/dev/null 2>&1 && ntfs-3g -o loop '" +
                            image.string() + "' '" + at.string() + "' >/dev/null 2>&1";
    mounted = std::system(cmd.c_str()) == 0;
  }
  ~NtfsImage() {
    if (mounted) {
      int rc = std::system(("umount '" + at.string() + "' >/dev/null 2>&1").c_str());
      (void)rc;
    }
  }
};

enum class Place { SameFs, OtherFs, Ntfs };

struct Case {
  FileBackup mode;
  bool dir;
  Place place;
};

std::string case_name(const Case& c) {
  return std::string(c.mode == FileBackup::Trash ? "trash" : "folder") +
         (c.dir ? " folder" : " file") +
         (c.place == Place::SameFs    ? " on one file system"
          : c.place == Place::OtherFs ? " into another file system"
                                      : " on ntfs-3g");
}

// A case's name as a test name gives it: no blanks or dashes.
std::string param_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = case_name(info.param);
  for (char& ch : name)
    if (ch == ' ' || ch == '-') ch = '_';
  return name;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << case_name(c);
}

class KeepKilled : public SafekeepWorld, public ::testing::WithParamInterface<Case> {
 protected:
  // Where the game area and the backups folder lie for `place`; empty when
  // that cannot be had here.
  bool arrange(Place place) {
    game_ = acc_liveries();
    backups_ = backups();
    if (place == Place::OtherFs) {
      other_ = std::make_unique<OtherFileSystem>(root());
      if (other_->path().empty()) return false;
      backups_ = other_->path() / "backups";
    } else if (place == Place::Ntfs) {
      ntfs_ = std::make_unique<NtfsImage>(root());
      if (!ntfs_->mounted) return false;
      game_ = ntfs_->at / "Liveries";
      backups_ = ntfs_->at / "backups";
      fs::create_directories(game_);
    }
    return true;
  }

  SafekeepContext keep_context(FileBackup mode) const {
    return make_safekeep_context(mode, backups_,
                                 safekeep_areas(game_, acc_cars(), evo_liveries(), evo_saved()),
                                 read_livery_ref_for_test);
  }

  // The trash folders an item of the game area can go to.
  std::vector<fs::path> trash_dirs() const {
    std::vector<fs::path> out{trash()};
    if (ntfs_ && ntfs_->mounted)
      out.push_back(ntfs_->at / (".Trash-" + std::to_string(::getuid())));
    return out;
  }

  // Checks what a kill left; `label` names the kill point.
  void check_after_kill(const fs::path& item, const std::string& want, const std::string& label) {
    SCOPED_TRACE(label);
    const bool at_place = content_of(item) == want;
    if (at_place && platform::entry_kind_or_none(item, false) == platform::EntryKind::File) {
      struct stat st {};
      ASSERT_EQ(::lstat(item.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u) << "the live file shares its inode with a kept copy";
    }
    bool kept = false;
    const auto trash_items = platform::list_trash(item);
    for (const BackupRun& run : list_backup_runs(backups_)) {
      for (const BackupRunEntry& r : run.entries) {
        if (r.entry.path != item.string()) continue;
        if (!r.available) {
          EXPECT_TRUE(at_place) << "an entry without its copy, and the item is gone";
          // Restoring it does no harm.
          const RestoreRoots roots = restore_roots(keep_context(FileBackup::Folder).areas, {});
          auto restored = restore_backup_run(backups_, run.name, {r.index},
                                             keep_context(FileBackup::Folder), roots, 1);
          ASSERT_TRUE(restored) << error_text(restored.error());
          EXPECT_TRUE(restored->restored.empty());
          EXPECT_EQ(content_of(item), want) << "a restore of an unavailable entry changed the item";
          continue;
        }
        if (r.entry.kept == KeptIn::Folder) {
          EXPECT_EQ(content_of(backups_ / run.name / *r.entry.backup), want);
          kept = true;
        } else {
          ASSERT_TRUE(trash_items);
          for (const auto& t : *trash_items)
            if (t.original == item && content_of(t.file()) == want) kept = true;
          EXPECT_TRUE(kept) << "a Trash entry listed as available without its item";
        }
      }
    }
    EXPECT_TRUE(at_place || kept) << "the item is neither at its place nor listed";
  }

  // What the next run finds after it settled what a killed keep left.
  void check_after_next_run(const std::string& label) {
    SCOPED_TRACE(label);
    settle_kept_leftovers(keep_context(FileBackup::Folder));
    for (const fs::path& dir : trash_dirs()) {
      std::error_code ec;
      for (const auto& info : fs::directory_iterator(dir / "info", ec)) {
        const std::string name = info.path().filename().string();
        EXPECT_TRUE(fs::exists(fs::symlink_status(
            dir / "files" / name.substr(0, name.size() - std::string(".trashinfo").size()))))
            << "an info file without its item: " << info.path();
      }
    }
    std::error_code ec;
    for (const auto& run : fs::directory_iterator(backups_, ec)) {
      if (!is_backup_dir_name(run.path().filename().string())) continue;
      const auto m = read_manifest(run.path());
      for (const auto& e : fs::recursive_directory_iterator(run.path())) {
        if (e.is_directory() || e.path().filename() == kManifestName) continue;
        const std::string rel = e.path().lexically_relative(run.path()).string();
        bool listed = false;
        for (const Entry& entry : m ? m->entries : std::vector<Entry>{})
          if (entry.backup && (rel == *entry.backup || rel.starts_with(*entry.backup + "/")))
            listed = true;
        EXPECT_TRUE(listed) << "an unlisted copy in the run folder: " << rel;
      }
    }
  }

  void sweep(const Case& c) {
    SCOPED_TRACE(case_name(c));
    if (!arrange(c.place)) GTEST_SKIP() << "cannot arrange " << case_name(c) << " here";
    const fs::path target = c.dir ? game_ / "Blue Racer" : game_ / "Blue Racer" / "decals.png";
    bool finished = false;
    for (int n = 1; n < 40 && !finished; ++n) {
      std::error_code ec;
      fs::remove_all(target, ec);
      fs::remove_all(backups_, ec);
      for (const fs::path& dir : trash_dirs()) fs::remove_all(dir, ec);
      if (c.dir) {
        write_file(target / "a.png", "a");
        write_file(target / "sub/b.png", "b");
      } else {
        write_file(target, "decals " + std::to_string(n));
      }
      const std::string want = content_of(target);
      finished = !killed_before_step(n, [&] {
        const SafekeepContext context = keep_context(c.mode);
        Status st = c.dir ? remove_dir_safekept(context, target)
                          : remove_file_safekept(context, target, BackupAction::Replaced);
        if (!st) ::_exit(3);
      });
      const std::string label = "killed before step " + std::to_string(n);
      check_after_kill(target, want, finished ? "ran to its end" : label);
      if (finished) {
        EXPECT_NE(content_of(target), want) << "the keep ended with the item in place";
      }
      check_after_next_run(label);
      if (HasFailure()) return;
    }
    EXPECT_TRUE(finished) << "the keep never ended";
  }

  fs::path game_, backups_;
  std::unique_ptr<OtherFileSystem> other_;
  std::unique_ptr<NtfsImage> ntfs_;
};

// On ntfs-3g, which refuses the no-replace flag of a rename, the keep must
// not fall back to a hard link and an unlink: a kill between the two would
// leave the live file and its kept copy as one file.
TEST_P(KeepKilled, AtEveryStepTheItemStaysOrIsListedAndTheNextRunLeavesNoLeftovers) {
  sweep(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Keeps, KeepKilled,
                         ::testing::Values(Case{FileBackup::Folder, false, Place::SameFs},
                                           Case{FileBackup::Folder, true, Place::SameFs},
                                           Case{FileBackup::Folder, false, Place::OtherFs},
                                           Case{FileBackup::Folder, true, Place::OtherFs},
                                           Case{FileBackup::Folder, false, Place::Ntfs},
                                           Case{FileBackup::Trash, false, Place::SameFs},
                                           Case{FileBackup::Trash, true, Place::SameFs},
                                           Case{FileBackup::Trash, false, Place::Ntfs}),
                         param_name);

// A restore killed at each of its steps in turn, then the next run's
// recovery and a restore of another version: every version is at the path or
// kept and listed with its bytes, and no two names share one file.
// On ntfs-3g, which refuses the no-replace flag of a rename, a move by link +
// unlink that stops between the two leaves the live file and a kept copy (or
// an aside) as one file: a program writing the one would change the other.
class RestoreKilled : public KeepKilled {
 protected:
  // Every regular file below `dir` that has another name too.
  static void expect_single_names(const fs::path& dir, const std::string& label) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_nlink, 1u) << label << ": " << it->path() << " shares its file";
      }
    }
  }

  // The bytes of every version the listing offers back for `item`, as the
  // restore would find them.
  std::vector<std::string> offered(const fs::path& item) const {
    std::vector<std::string> out;
    for (const BackupRun& run : list_backup_runs(backups_))
      for (const BackupRunEntry& r : run.entries) {
        if (r.entry.path != item.string() || !r.available) continue;
        if (r.entry.kept == KeptIn::Folder && r.entry.backup)
          out.push_back(content_of(backups_ / run.name / *r.entry.backup));
        else if (auto t = named_trash_item(r.entry))
          out.push_back(content_of(t->file()));
      }
    return out;
  }

  void sweep_restore(FileBackup mode) {
    const fs::path target = game_ / "Blue Racer" / "decals.png";
    const RestoreRoots roots = restore_roots(keep_context(mode).areas, {});
    bool finished = false;
    for (int n = 1; n < 60 && !finished; ++n) {
      const std::string label = "killed before step " + std::to_string(n);
      SCOPED_TRACE(label);
      std::error_code ec;
      fs::remove_all(target.parent_path(), ec);
      fs::remove_all(backups_, ec);
      for (const fs::path& dir : trash_dirs()) fs::remove_all(dir, ec);
      // Two kept versions, each in a run of its own, and the user's edit
      // standing at the path.
      std::vector<std::string> run_names;
      for (const char* bytes : {"the first kept version", "the second kept version"}) {
        write_file(target, bytes);
        ASSERT_TRUE(remove_file_safekept(keep_context(mode), target, BackupAction::Replaced));
        for (const BackupRun& run : list_backup_runs(backups_))
          if (std::find(run_names.begin(), run_names.end(), run.name) == run_names.end())
            run_names.push_back(run.name);
      }
      ASSERT_EQ(run_names.size(), 2u);
      write_file(target, "the user's edit");

      finished = !killed_before_step(n, [&] {
        auto r = restore_backup_run(backups_, run_names[0], {0}, keep_context(mode), roots,
                                    platform::unix_now());
        if (!r || r->restored.size() != 1) ::_exit(3);
      });
      // The next run settles what the kill left as it restores the other
      // version: in the same second, so Trash items of the path may share
      // their deletion time and are told apart by their names alone.
      auto second = restore_backup_run(backups_, run_names[1], {0}, keep_context(mode), roots,
                                       platform::unix_now());
      ASSERT_TRUE(second) << error_text(second.error());
      EXPECT_EQ(second->restored.size(), 1u);
      EXPECT_EQ(content_of(target), "the second kept version");

      for (const std::string want :
           {"the first kept version", "the second kept version", "the user's edit"}) {
        const auto kept = offered(target);
        EXPECT_TRUE(content_of(target) == want ||
                    std::find(kept.begin(), kept.end(), want) != kept.end())
            << "lost " << want;
      }
      expect_single_names(target.parent_path(), label);
      expect_single_names(backups_, label);
      for (const fs::path& dir : trash_dirs()) expect_single_names(dir, label);
      for (const auto& e : fs::directory_iterator(target.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".restore-"))
            << "left behind: " << e.path();
      if (HasFailure()) return;
    }
    EXPECT_TRUE(finished) << "the restore never ended";
  }
};

TEST_P(RestoreKilled, AtEveryStepEveryVersionStaysAndNoTwoNamesShareAFile) {
  const Case c = GetParam();
  SCOPED_TRACE(case_name(c));
  if (!arrange(c.place)) GTEST_SKIP() << "cannot arrange " << case_name(c) << " here";
  sweep_restore(c.mode);
}

INSTANTIATE_TEST_SUITE_P(Restores, RestoreKilled,
                         ::testing::Values(Case{FileBackup::Folder, false, Place::SameFs},
                                           Case{FileBackup::Folder, false, Place::Ntfs},
                                           Case{FileBackup::Trash, false, Place::SameFs},
                                           Case{FileBackup::Trash, false, Place::Ntfs}),
                         param_name);

// A Trash item whose path now lies on another file system than the Trash that
// holds it (the folder was moved, or another tool trashed it) comes back as a
// copy built under the restore's hidden part name. A restore killed at each
// step, then the next run: the version is at its place or still in the Trash
// and listed, the user's edit it displaced stays, and no part or aside is left.
TEST_F(RestoreKilled, APutBackAcrossFileSystemsKilledAtEveryStepLeavesNoPart) {
  other_ = std::make_unique<OtherFileSystem>(root());
  if (other_->path().empty()) GTEST_SKIP() << "no tmpfs on another file system";
  game_ = other_->path() / "Liveries";
  backups_ = backups();
  const fs::path target = game_ / "Blue Racer" / "decals.png";
  const SafekeepContext context = keep_context(FileBackup::Trash);
  const RestoreRoots roots = restore_roots(context.areas, {});
  bool finished = false;
  for (int n = 1; n < 60 && !finished; ++n) {
    const std::string label = "killed before step " + std::to_string(n);
    SCOPED_TRACE(label);
    std::error_code ec;
    fs::remove_all(game_, ec);
    fs::remove_all(backups_, ec);
    fs::remove_all(trash(), ec);
    fs::remove_all(other_->path() / (".Trash-" + std::to_string(::getuid())), ec);
    // The kept version in the home Trash, and a run that lists it.
    const platform::TrashItem item{target, platform::unix_now(), trash(), "decals.png"};
    write_file(item.file(), "the kept version");
    write_file(item.info(), "[Trash Info]\nPath=" + platform::trash_encode_path(target.string()) +
                                "\nDeletionDate=" + platform::trash_date_text(item.deleted) + "\n");
    Manifest m;
    m.schema = 1;
    Entry e = build_kept_record(context, target, false, BackupAction::Replaced, KeptIn::Trash,
                                std::nullopt);
    e.trash_item = item.file().string();
    e.time = item.deleted;
    m.entries.push_back(e);
    const std::string run = "2026-01-01_00-00-00";
    ASSERT_TRUE(write_manifest(backups_ / run, m));
    write_file(target, "the user's edit");

    finished = !killed_before_step(n, [&] {
      auto r = restore_backup_run(backups_, run, {0}, keep_context(FileBackup::Trash), roots,
                                  platform::unix_now());
      if (!r || r->restored.size() != 1) ::_exit(3);
    });
    finish_interrupted_restores(context, roots.other_roots);
    settle_kept_leftovers(context);

    for (const std::string want : {"the kept version", "the user's edit"}) {
      const auto kept = offered(target);
      EXPECT_TRUE(content_of(target) == want ||
                  std::find(kept.begin(), kept.end(), want) != kept.end())
          << "lost " << want;
    }
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".restore-"))
          << "left behind: " << entry.path();
    if (HasFailure()) return;
  }
  EXPECT_TRUE(finished) << "the restore never ended";
}

// The tag of another process that lives: the first process of the system.
std::optional<platform::ProcessTag> live_stranger_tag() {
  const platform::ProcessTag tag = tag_of(1);
  if (tag.pid != 1 || platform::tag_gone(tag)) return std::nullopt;
  return tag;
}

class NextRun : public SafekeepWorld {
 protected:
  // An info file in the home Trash naming `original`, deleted at `when`, whose
  // item is not there; gives the item's place.
  fs::path orphan_info(const std::string& name, const fs::path& original, std::int64_t when) {
    write_file(trash() / "info" / (name + ".trashinfo"),
               "[Trash Info]\nPath=" + platform::trash_encode_path(original.string()) +
                   "\nDeletionDate=" + platform::trash_date_text(when) + "\n");
    fs::create_directories(trash() / "files");
    return trash() / "files" / name;
  }

  // A run folder made by `maker` whose entries name the Trash items given.
  fs::path run_of(const std::string& name, const std::string& maker,
                  const std::vector<std::pair<fs::path, fs::path>>& trashed, std::int64_t when) {
    Manifest m;
    m.schema = 1;
    m.made_by = maker;
    for (const auto& [path, item] : trashed) {
      Entry e;
      e.path = path.string();
      e.kept = KeptIn::Trash;
      e.area = kAreaAccCars;
      e.time = when;
      e.trash_item = item.string();
      m.entries.push_back(e);
    }
    EXPECT_TRUE(write_manifest(backups() / name, m));
    return backups() / name;
  }
};

TEST_F(NextRun, TakesBackOnlyWhatProvablyIsOurs) {
  const auto stranger = live_stranger_tag();
  if (!stranger) GTEST_SKIP() << "no first process to borrow a live tag from";
  const platform::ProcessTag ended = ended_tag();
  const std::string dead = platform::tag_text(ended);
  const std::string alive = platform::tag_text(*stranger);
  const std::int64_t now = platform::unix_now();
  const fs::path car = acc_cars() / "car.json";
  const fs::path other_car = acc_cars() / "other.json";
  // The name a keep of `car` by `tag` gives its item in the Trash.
  auto item_name = [](const platform::ProcessTag& tag, const char* tail) {
    return own_form("car.json", tag, tail);
  };

  // Ours: a run of a process that is gone names an item that never arrived.
  const fs::path ours = orphan_info(item_name(ended, "Ours01"), car, now);
  // Not ours: the info names another path than the entry.
  const fs::path mismatch = orphan_info(item_name(ended, "Mism02"), other_car, now);
  // Not ours: a day away from the entry's time.
  const fs::path stale = orphan_info(item_name(ended, "Stal03"), car, now - 86400);
  // Ours: made, not yet written, right after the entry.
  const fs::path empty = orphan_info(item_name(ended, "Empt05"), car, now);
  write_file(trash() / "info" / (empty.filename().string() + ".trashinfo"), "");
  // Not ours: empty, but made long after the entry.
  const fs::path late = orphan_info(item_name(ended, "Late06"), car, now);
  const fs::path late_info = trash() / "info" / (late.filename().string() + ".trashinfo");
  write_file(late_info, "");
  const auto an_hour_later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time(late_info, an_hour_later);
  // Not ours, though an entry of a gone process names them: names our keeps
  // never give an item of the entry's path. Another program's item of the
  // same path on its way into the Trash, under a plain name or one that looks
  // like ours, keeps its info.
  const fs::path plain = orphan_info("car.json", car, now);
  const fs::path numbered = orphan_info("car.json_2", car, now);
  const fs::path other_stem = orphan_info(own_form("other.json", ended, "Oth007"), car, now);
  const fs::path no_tail = orphan_info("car.json-" + dead, car, now);
  // Not ours: named by a keep that still runs, in a run whose maker is gone.
  const fs::path keeping = orphan_info(item_name(*stranger, "Live08"), car, now);
  run_of("2026-01-01_00-00-00", dead,
         {{car, ours},
          {car, mismatch},
          {car, stale},
          {car, empty},
          {car, late},
          {car, plain},
          {car, numbered},
          {car, other_stem},
          {car, no_tail},
          {car, keeping}},
         now);
  // Not ours: the run's maker still runs (a second client keeping now).
  const fs::path busy = orphan_info(item_name(*stranger, "Busy04"), car, now);
  run_of("2026-01-01_00-00-01", alive, {{car, busy}}, now);
  // Not ours: another program's info named by no manifest.
  const fs::path foreign = orphan_info("notes.txt", acc_cars() / "notes.txt", now);

  // Parts of copies in a run folder: of a process that is gone, of one that
  // runs, and a name we never make.
  const fs::path run = backups() / "2026-01-01_00-00-00";
  write_file(run / (".keeping-" + dead + "-1"), "half a copy");
  write_file(run / (".keeping-" + dead + "-2/sub/a.png"), "half a folder");
  write_file(run / (".keeping-" + alive + "-1"), "a copy on its way");
  write_file(run / ".keeping-somebody-1", "not ours");

  settle_kept_leftovers(context(FileBackup::Trash));

  auto info_of = [&](const fs::path& item) {
    return trash() / "info" / (item.filename().string() + ".trashinfo");
  };
  EXPECT_FALSE(fs::exists(info_of(ours)));
  EXPECT_FALSE(fs::exists(info_of(empty)));
  for (const fs::path& kept :
       {mismatch, stale, busy, foreign, late, plain, numbered, other_stem, no_tail, keeping})
    EXPECT_TRUE(fs::exists(info_of(kept))) << kept;
  EXPECT_FALSE(fs::exists(run / (".keeping-" + dead + "-1")));
  EXPECT_FALSE(fs::exists(run / (".keeping-" + dead + "-2")));
  EXPECT_TRUE(fs::exists(run / (".keeping-" + alive + "-1")));
  EXPECT_TRUE(fs::exists(run / ".keeping-somebody-1"));
  EXPECT_TRUE(fs::exists(run / kManifestName));
}

}  // namespace
}  // namespace vk::test
