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
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/trash.h"
#include "restore/restore.h"
#include "safekeep/remove.h"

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
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = case_name(info.param);
                           for (char& ch : name)
                             if (ch == ' ' || ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace vk::test
