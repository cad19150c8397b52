/*
 * Exercises restoring kept files: a file is put away through a safekeeping context, which records
 * it as an entry in a run's manifest, and a restore then brings entries back by their index in
 * that manifest. The fixture holds the shared folders and the helpers that make a run, restore
 * from it and read or forge its manifest. Two properties are checked throughout: whatever stands
 * at a path is itself kept before it is displaced, and a refused entry leaves the disk as it was.
 * Hooks on flushes and on named steps let a test act in the middle of a restore, and must be
 * cleared again afterwards. The last tests go through the command layer, where a gate shared with
 * syncs, an event and the locking of liveries come into play.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "fixture.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/trash.h"
#include "restore/restore.h"
#include "safekeep/interrupted.h"
#include "safekeep/remove.h"
#include "settings/store.h"
#include "support/nothing_lost.h"
#include "support/parsed_reply.h"
#include "support/processes.h"
#include "support/recording_app.h"
#include "sync/state.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;

// Tests usually call keep() to empty a path into a run and then restore() with indices into that
// run's manifest. Tests that need entries keep() cannot produce write the manifest by hand with
// write_manifest_text().
class Restore : public SafekeepWorld {
 protected:
  // The bounds a restore must stay within: the known areas plus the two game folders. An entry
  // whose path lies outside them, such as one below root()/home, is refused.
  RestoreRoots roots() const { return restore_roots(areas(), {root() / "acc", root() / "ACE"}); }

  // A run made by keeping `files` (path -> content) with a context of `mode`.
  SafekeepContext keep(FileBackup mode, std::int64_t when,
                       const std::map<fs::path, std::string>& files) {
    // One context serves the whole call, so the files become entries of a single run. The map is
    // sorted by path, so entry indices follow path order and not the order in which a test lists
    // the files.
    SafekeepContext c = context(mode, when);
    for (const auto& [p, content] : files) {
      write_file(p, content);
      // Each file is written and at once removed again, so its path is empty when keep() returns.
      // A test that wants something in the way must write it afterwards. The check is an EXPECT
      // because an ASSERT cannot be used in a function that returns a value.
      Status st = remove_file_safekept(c, p, BackupAction::Removed);
      EXPECT_TRUE(st) << error_text(st.error());
    }
    return c;
  }

  // The old run is passed by its folder name alone, as a caller outside would do it. What the
  // restore displaces goes into a context of its own, named after `now`, and the same `now`
  // becomes the restored mark. The default lies after the 1800000000 most tests keep at, so the
  // new run sorts as the newer one.
  Result<RestoreResult> restore(const SafekeepContext& run,
                                const std::vector<std::uint64_t>& indices,
                                FileBackup mode = FileBackup::Folder,
                                std::int64_t now = 1900000000) {
    SafekeepContext own = context(mode, now);
    return restore_backup_run(backups(), run.run_folder().filename().string(), indices, own,
                              roots(), now);
  }

  // A manifest that cannot be read turns into an empty one, so a caller that indexes entries[0]
  // relies on the run still having its manifest.
  Manifest manifest_at(const fs::path& run) { return read_manifest(run).value_or(Manifest{}); }

  // The text goes to disk as it is, with no validation, which is what lets tests plant broken
  // JSON, forged paths and entries without members.
  void write_manifest_text(const fs::path& run, const std::string& text) {
    write_file(run / kManifestName, text);
  }

  // Strings are pasted in without JSON escaping, so paths must hold no quotes or backslashes.
  // `backup_member` is a whole member with its leading comma, such as ,"backup":"acc/cars/x.json",
  // or empty to leave the member out altogether.
  std::string entry_json(const fs::path& path, const std::string& area, const std::string& kept,
                         const std::string& backup_member) {
    return std::string(R"({"path":")") + path.string() + R"(","action":"removed","kept":")" + kept +
           R"(","area":")" + area + "\"" + backup_member + R"(,"time":1})";
  }
};

// Every path below a folder with its content ("/" for folders, "->" for links).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error code overload keeps a missing folder from throwing: the loop does not run and the
  // map stays empty. Links to folders are not descended into, which is the iterator's default, so
  // nothing behind a link shows up as content.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    // Links must be tested first. is_directory() and reading both follow a link, so a link to a
    // folder would otherwise be reported as "/" and a link to a file as that file's content.
    if (it->is_symlink())
      out[rel] = "->" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "/";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

// A failure is wrapped: the outer message says the restore failed and carries the cause as its
// "error" parameter. An empty string means the parameter is plain text and not a message; a
// missing parameter throws.
std::string cause_key(const Message& failed) {
  const auto& p = failed.params.at("error");
  return p.message ? p.message->key : "";
}

TEST_F(Restore, FolderEntryComesBackAndIsMarked) {
  const fs::path file = acc_liveries() / "L/decals.png";
  SafekeepContext run = keep(FileBackup::Folder, 1800000000, {{file, "old"}});
  auto r = restore(run, {0});
  ASSERT_TRUE(r) << error_text(r.error());
  ASSERT_EQ(r->restored.size(), 1u);
  EXPECT_TRUE(r->failed.empty());
  // The returned entry shows the mark as it was before this restore, so a first restore reports
  // none, while the manifest read two lines further on already carries the new time.
  EXPECT_FALSE(r->restored[0].restored);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(manifest_at(run.run_folder()).entries[0].restored, 1900000000);

  // A second restore of the same entry: its copy was moved back, so it is gone.
  auto again = restore(run, {0, 0});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->restored.empty());
  // Repeated indices are not merged: {0, 0} is worked through twice and gives two failures, each
  // with its own cause.
  ASSERT_EQ(again->failed.size(), 2u);
  EXPECT_EQ(again->failed[0].key, "backend.error.restoreFailed");
  EXPECT_EQ(cause_key(again->failed[0]), "backend.error.backupGone");
  EXPECT_EQ(read_file(file), "old");

  auto runs = list_backup_runs(backups());
  ASSERT_EQ(runs.size(), 1u);
  // The two flags answer different questions. `exists` looks at the original path, where the file
  // now is, and `available` at the kept copy, which has left the run.
  EXPECT_TRUE(runs[0].entries[0].exists);
  EXPECT_FALSE(runs[0].entries[0].available);
}

TEST_F(Restore, WhatStandsInTheWayIsKeptInANewRun) {
  const fs::path file = acc_cars() / "car.json";
  SafekeepContext run = keep(FileBackup::Folder, 1800000000, {{file, "kept version"}});
  write_file(file, "current version");
  // The guard is made once both versions are on disk, one in the run and one at the path, so its
  // check at the end covers the displaced one too.
  NothingLost guard({acc_cars()}, backups());
  auto r = restore(run, {0}, FileBackup::Folder, 1900000000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->restored.size(), 1u);
  EXPECT_EQ(read_file(file), "kept version");
  // Nothing here made this run explicitly. It appears because the restore had to put something
  // away, and it takes its name from the `now` given to restore(). Inside it the copy lies under
  // its area and then its relative path, acc/cars/car.json.
  const fs::path new_run = backups() / backup_run_name(1900000000);
  EXPECT_EQ(read_file(new_run / "acc/cars/car.json"), "current version");
  const Manifest m = manifest_at(new_run);
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].path, file.string());
  // Displacing is recorded as Replaced, unlike the Removed that keep() records, and the entry
  // names the real path so that it can be restored in turn.
  EXPECT_EQ(m.entries[0].action, BackupAction::Replaced);
  EXPECT_TRUE(guard.check());
  // Nothing is left under a temporary name beside it.
  for (const auto& f : fs::directory_iterator(acc_cars())) EXPECT_EQ(f.path(), file);
}

TEST_F(Restore, ContextsOfTheSameSecondKeepEveryVersionInRunsOfTheirOwn) {
  // Three syncs replace the same file within one second in which an earlier
  // (killed) process left a run folder behind: each run takes a name after
  // every run of that second that is there, so they sort in the order made.
  const fs::path file = acc_liveries() / "L/decals.png";
  // Only a "-3" folder exists for this second; the plain name, "-1" and "-2" are free. Filling the
  // gaps would sort new runs before the older one, so the names must go on from the highest
  // suffix, giving -4, -5 and -6 below.
  write_file(backups() / (backup_run_name(1800000000) + "-3") / "left-by-a-kill.png", "x");
  write_file(file, "v1");
  // A fresh guard is made before each replacement because the content at the path changes each
  // time: the first is made with v1 there, the second with v2 and the third with v3.
  NothingLost guard({acc_liveries()}, backups());
  SafekeepContext first = context(FileBackup::Folder, 1800000000);
  ASSERT_TRUE(remove_file_safekept(first, file, BackupAction::Replaced));
  write_file(file, "v2");
  NothingLost guard2({acc_liveries()}, backups());
  SafekeepContext second = context(FileBackup::Folder, 1800000000);
  ASSERT_TRUE(remove_file_safekept(second, file, BackupAction::Replaced));
  write_file(file, "v3");
  NothingLost guard3({acc_liveries()}, backups());
  SafekeepContext third = context(FileBackup::Folder, 1800000000);
  ASSERT_TRUE(remove_file_safekept(third, file, BackupAction::Replaced));
  write_file(file, "v4");

  EXPECT_EQ(first.run_folder(), backups() / (backup_run_name(1800000000) + "-4"));
  EXPECT_EQ(second.run_folder(), backups() / (backup_run_name(1800000000) + "-5"));
  EXPECT_EQ(third.run_folder(), backups() / (backup_run_name(1800000000) + "-6"));
  EXPECT_TRUE(guard.check());
  EXPECT_TRUE(guard2.check());
  EXPECT_TRUE(guard3.check());

  // Every run is listed, newest first (a run without a manifest is not).
  const auto runs = list_backup_runs(backups());
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].name, third.run_folder().filename().string());
  EXPECT_EQ(runs[1].name, second.run_folder().filename().string());
  EXPECT_EQ(runs[2].name, first.run_folder().filename().string());
  for (const auto& run : runs) {
    ASSERT_EQ(run.entries.size(), 1u);
    EXPECT_TRUE(run.entries[0].available);
  }

  // Each version comes back from its own run; what it displaces is kept.
  const std::vector<std::pair<const SafekeepContext*, std::string>> versions{
      {&second, "v2"}, {&first, "v1"}, {&third, "v3"}};
  // The restores run out of order on purpose, with `now` advancing by one each time. v2 displaces
  // v4, v1 then displaces v2, and v3 displaces v1, so a version that was restored a moment ago has
  // to be kept again.
  std::int64_t now = 1900000000;
  for (const auto& [run, content] : versions) {
    auto r = restore(*run, {0}, FileBackup::Folder, now++);
    ASSERT_TRUE(r) << error_text(r.error());
    ASSERT_EQ(r->restored.size(), 1u) << content;
    EXPECT_EQ(read_file(file), content);
  }
  EXPECT_TRUE(guard3.check());
}

TEST_F(Restore, AcrossFileSystemsTheKeptFileComesBackUnderAPartName) {
  // A rename cannot cross file systems, so with the backups on another one the kept file has to be
  // copied back. That path can only be tested where a second file system is at hand, hence the
  // skip.
  OtherFileSystem other(root());
  if (other.path().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path file = acc_liveries() / "L/decals.png";
  write_file(file, std::string(300000, 'k'));
  SafekeepContext run = make_safekeep_context(FileBackup::Folder, other.path(), areas(),
                                              read_livery_ref_for_test, 1800000000);
  ASSERT_TRUE(remove_file_safekept(run, file, BackupAction::Removed));
  write_file(file, "current");
  int flushes = 0;
  // The hook looks at the disk at the moment of a flush, a state that is gone once the restore
  // returns. It is told of flushes elsewhere as well, so it looks only at those in the file's own
  // folder.
  platform::set_flush_hook([&](const fs::path& p) -> Status {
    if (p.parent_path() == file.parent_path()) {
      ++flushes;
      // The copy is whole under its part name; the real name shows no partial file.
      EXPECT_NE(p, file);
      EXPECT_EQ(p.filename().string().rfind(".restore-part-", 0), 0u) << p;
      EXPECT_EQ(read_file(p), std::string(300000, 'k'));
      // "current" has already been moved aside and the copy has not yet taken its name, so the
      // path is empty at this point. symlink_status is used so that even a dangling link would
      // count as something there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    }
    return ok_status();
  });
  SafekeepContext own = make_safekeep_context(FileBackup::Folder, other.path(), areas(),
                                              read_livery_ref_for_test, 1900000000);
  auto r = restore_backup_run(other.path(), run.run_folder().filename().string(), {0}, own, roots(),
                              1900000000);
  // The hook captures locals by reference and is set for the whole process. It is cleared before
  // the first ASSERT, since a failing ASSERT leaves the test at once and would leave the hook
  // behind with dangling references.
  platform::set_flush_hook(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->restored.size(), 1u);
  // Without this the checks inside the hook could pass by never running, for example if the copy
  // were not flushed in the target folder at all.
  EXPECT_GE(flushes, 1);
  EXPECT_EQ(read_file(file), std::string(300000, 'k'));
  EXPECT_EQ(read_file(own.run_folder() / "acc/liveries/L/decals.png"), "current");
  // The loops look for leftovers on both sides: a part file beside the restored one, and an
  // unfinished ".pending" name in the backup folder.
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename(), "decals.png");
  for (const auto& e : fs::directory_iterator(other.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".pending")) << e.path();
}

// Kept links come back as the links they were, also when the backups lie on
// another file system and the kept copy is copied back.
TEST_F(Restore, KeptLinksComeBackAsLinks) {
  OtherFileSystem other(root());
  // The folder on the same file system is always tested and the other only when there is one, so
  // this test still does useful work where the one above is skipped.
  std::vector<fs::path> folders{backups()};
  if (!other.path().empty()) folders.push_back(other.path());
  const fs::path outside = root() / "outside";
  write_file(outside / "folder/inside.png", "not the livery's");
  write_file(outside / "file.png", "not the livery's either");
  const std::vector<std::pair<const char*, fs::path>> targets{
      {"a link to a folder", outside / "folder"},
      {"a link to a file", outside / "file.png"},
      {"a dangling link", outside / "nothing here"},
  };
  // The counter runs on across both loops. It gives each round a livery folder of its own (L0, L1
  // and so on) and seconds of its own for its two contexts, so rounds do not share paths or run
  // names.
  int n = 0;
  for (const fs::path& folder : folders) {
    for (const auto& [what, target] : targets) {
      SCOPED_TRACE(std::string(what) + " kept in " + folder.string());
      const fs::path link = acc_liveries() / ("L" + std::to_string(n)) / "skins";
      fs::create_directories(link.parent_path());
      fs::create_symlink(target, link);
      SafekeepContext run = make_safekeep_context(FileBackup::Folder, folder, areas(),
                                                  read_livery_ref_for_test, 1800000000 + n);
      ASSERT_TRUE(remove_file_safekept(run, link, BackupAction::Removed));
      // A plain exists() follows the link and would say false for the dangling one even if it were
      // still there. symlink_status asks about the link itself.
      ASSERT_FALSE(fs::exists(fs::symlink_status(link)));
      SafekeepContext own = make_safekeep_context(FileBackup::Folder, folder, areas(),
                                                  read_livery_ref_for_test, 1900000000 + n);
      auto r = restore_backup_run(folder, run.run_folder().filename().string(), {0}, own, roots(),
                                  1900000000);
      ASSERT_TRUE(r) << error_text(r.error());
      EXPECT_EQ(r->restored.size(), 1u);
      ASSERT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), target);
      // The targets must come through unchanged. Had the removal or the copy followed a link,
      // files of `outside` would be missing here or altered.
      EXPECT_EQ(tree(outside),
                (std::map<std::string, std::string>{{"file.png", "not the livery's either"},
                                                    {"folder", "/"},
                                                    {"folder/inside.png", "not the livery's"}}));
      ++n;
    }
  }
}

// A manifest that names one path twice: each version comes back in turn, and
// the one the second displaces (moved out of its run by the first) is kept too.
TEST_F(Restore, APathNamedTwiceKeepsEveryVersion) {
  const fs::path file = acc_cars() / "car.json";
  const fs::path run = backups() / "2026-01-01_00-00-00";
  write_file(run / "acc/cars/car.json", "first kept");
  write_file(run / "acc/cars/car (2).json", "second kept");
  write_manifest_text(
      run, R"({"schema":1,"started":1,"entries":[)" +
               entry_json(file, "acc/cars", "folder", R"(,"backup":"acc/cars/car.json")") + "," +
               entry_json(file, "acc/cars", "folder", R"(,"backup":"acc/cars/car (2).json")") +
               "]}");
  write_file(file, "in the way");
  for (const FileBackup mode : {FileBackup::Folder, FileBackup::Trash}) {
    SCOPED_TRACE(mode == FileBackup::Folder ? "kept in a run" : "kept in the Trash");
    SafekeepContext own = context(mode, mode == FileBackup::Folder ? 1900000000 : 1900000100);
    // Index 0 displaces "in the way" and puts "first kept" at the path; index 1 then displaces
    // "first kept" and puts "second kept" there. Two versions are thus put away, and one of them
    // came out of the very run being restored.
    auto r =
        restore_backup_run(backups(), run.filename().string(), {0, 1}, own, roots(), 1900000000);
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(r->restored.size(), 2u);
    EXPECT_EQ(read_file(file), "second kept");
    // Every other version is listed where a restore finds it.
    std::multiset<std::string> listed;
    // The hand-written run is skipped because its own entries name the same path. What remains are
    // the entries this restore made for what it displaced. A `backup` path is read only for
    // entries kept in a folder; Trash entries are merely counted, and their content is checked
    // below.
    for (const BackupRun& b : list_backup_runs(backups()))
      for (const BackupRunEntry& e : b.entries) {
        if (b.name == run.filename().string() || e.entry.path != file.string()) continue;
        listed.insert(e.entry.kept == KeptIn::Folder
                          ? read_file(backups() / b.name / *e.entry.backup)
                          : "in the Trash");
      }
    if (mode == FileBackup::Folder) {
      EXPECT_EQ(listed, (std::multiset<std::string>{"in the way", "first kept"}));
      // Put the run back as it was for the Trash round.
      fs::rename(file, run / "acc/cars/car (2).json");
      for (const BackupRun& b : list_backup_runs(backups()))
        if (b.name != run.filename().string()) fs::remove_all(backups() / b.name);
      write_file(run / "acc/cars/car.json", "first kept");
      write_file(file, "in the way");
    } else {
      // The listing can only say that two entries lie in the Trash, so the contents are read from
      // the Trash itself. Multisets are used because the order of items does not matter but
      // duplicates do.
      EXPECT_EQ(listed, (std::multiset<std::string>{"in the Trash", "in the Trash"}));
      std::multiset<std::string> trashed;
      const auto items = platform::list_trash();
      ASSERT_TRUE(items);
      for (const auto& item : *items) trashed.insert(read_file(item.file()));
      EXPECT_EQ(trashed, (std::multiset<std::string>{"in the way", "first kept"}));
    }
  }
}

TEST_F(Restore, TrashEntryIsPutBackAndWhatIsThereKeptFirst) {
  const fs::path file = evo_saved() / "car_1.carfinalstatewithconsumable";
  SafekeepContext run = keep(FileBackup::Trash, 1800000000, {{file, "trashed"}});
  auto listed = list_backup_runs(backups());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].entries[0].available);
  EXPECT_FALSE(listed[0].entries[0].exists);

  write_file(file, "standing there");
  // The guard watches the saved cars folder and the backups, and it is made after "standing there"
  // was written, so it accounts for the file that is about to be displaced.
  NothingLost guard({evo_saved()}, backups());
  auto r = restore(run, {0}, FileBackup::Trash, 1900000000);
  ASSERT_TRUE(r) << error_text(r.error());
  ASSERT_EQ(r->restored.size(), 1u) << (r->failed.empty() ? "" : translate(r->failed[0]));
  EXPECT_EQ(read_file(file), "trashed");
  EXPECT_TRUE(restored_garage_files(r->restored));
  // The one that stood there is in the Trash now, recorded under its real path in a new run.
  auto items = platform::list_trash();
  ASSERT_TRUE(items);
  // Exactly one item is expected: putting "trashed" back took it out of the Trash, and keeping
  // "standing there" added one. Two would mean the restored item was copied and not moved.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].original, file);
  EXPECT_EQ(read_file((*items)[0].file()), "standing there");
  EXPECT_EQ(manifest_at(backups() / backup_run_name(1900000000)).entries.at(0).path, file.string());
  EXPECT_TRUE(guard.check());
}

TEST_F(Restore, TrashEntryWithoutItsItemTouchesNothing) {
  const fs::path file = acc_cars() / "car.json";
  SafekeepContext run = keep(FileBackup::Trash, 1800000000, {{file, "trashed"}});
  fs::remove_all(trash());  // the user emptied the Trash
  write_file(file, "current");
  // The entry names its Trash item, which is gone.
  EXPECT_FALSE(list_backup_runs(backups()).at(0).entries.at(0).available);
  auto r = restore(run, {0});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->failed.size(), 1u);
  // Trash failures are nested one level deeper than folder ones: the cause is itself a wrapper,
  // trashRestore, and the actual reason sits in that message's own "error" parameter.
  const Message& cause = *r->failed[0].params.at("error").message;
  EXPECT_EQ(cause.key, "backend.error.trashRestore");
  EXPECT_EQ(cause.params.at("error").message->key, "backend.error.notInTrash");
  // The kept item has to be found before anything at the path is moved. Otherwise a restore that
  // cannot succeed would still displace the current file and leave a new run behind.
  EXPECT_EQ(read_file(file), "current");
  EXPECT_EQ(list_backup_dirs(backups()).size(), 1u);  // no new run
  EXPECT_FALSE(manifest_at(run.run_folder()).entries[0].restored);
}

TEST_F(Restore, ATrashEntryBringsBackTheVersionItKeptAndOnlyOnce) {
  // Two versions of one path in the Trash, kept by two runs.
  const fs::path file = acc_cars() / "car.json";
  SafekeepContext first = keep(FileBackup::Trash, 1800000000, {{file, "first"}});
  SafekeepContext second = keep(FileBackup::Trash, 1800000060, {{file, "second"}});
  ASSERT_TRUE(manifest_at(first.run_folder()).entries.at(0).trash_item);

  // The newer run is restored first. Both entries name the same path, so matching by path alone
  // could hand either run the other's content.
  for (const SafekeepContext* run : {&second, &first}) {
    const std::string want = run == &first ? "first" : "second";
    SCOPED_TRACE(want);
    auto r = restore(*run, {0});
    ASSERT_TRUE(r) << error_text(r.error());
    ASSERT_EQ(r->failed.size(), 0u);
    EXPECT_EQ(read_file(file), want);
    // Once back, the entry reads as not available, and a second restore of it
    // answers that it is not in the Trash rather than bringing back another
    // version of the path.
    for (const BackupRun& listed : list_backup_runs(backups())) {
      if (listed.name == run->run_folder().filename().string()) {
        EXPECT_FALSE(listed.entries.at(0).available);
      }
    }
    r = restore(*run, {0});
    ASSERT_TRUE(r) << error_text(r.error());
    ASSERT_EQ(r->failed.size(), 1u);
    const Message& cause = *r->failed[0].params.at("error").message;
    EXPECT_EQ(cause.params.at("error").message->key, "backend.error.notInTrash");
    EXPECT_EQ(read_file(file), want);
    // Clears the path for the next round. If the file stayed, the next restore would have to keep
    // it, and it would enter the Trash as another item of this path.
    fs::remove(file);
  }

  // A later version of the path, kept after both were put back, never takes a
  // name an older entry still names: those entries stay "not in the Trash".
  SafekeepContext third = keep(FileBackup::Trash, 1800000120, {{file, "third"}});
  for (const SafekeepContext* run : {&first, &second}) {
    auto r = restore(*run, {0});
    ASSERT_TRUE(r) << error_text(r.error());
    ASSERT_EQ(r->failed.size(), 1u);
    const Message& cause = *r->failed[0].params.at("error").message;
    EXPECT_EQ(cause.params.at("error").message->key, "backend.error.notInTrash");
    EXPECT_FALSE(fs::exists(file));
  }
  auto r = restore(third, {0});
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(r->failed.size(), 0u);
  EXPECT_EQ(read_file(file), "third");
}

// Another copy of the program restores a version of the same path while this
// restore has moved the current item aside: this restore fails, and what it
// displaced is kept and listed, with nothing left hidden beside the path.
TEST_F(Restore, AVersionRestoredMeanwhileByAnotherCopyLeavesWhatThisOneDisplacedKept) {
  const fs::path file = acc_cars() / "car.json";
  SafekeepContext run = keep(FileBackup::Folder, 1800000000, {{file, "kept"}});
  write_file(file, "current");
  int renames = 0;
  platform::set_step_hook([&](std::string_view step) {
    // The first rename moves the current item aside; before the second brings
    // the kept version back, the other copy's version lands at the path.
    if (step == "rename" && ++renames == 2) write_file(file, "theirs");
  });
  auto r = restore(run, {0});
  // The hook is cleared straight after the restore, before an ASSERT can leave the test while
  // `renames` and `file` are still captured by reference.
  platform::set_step_hook({});
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(read_file(file), "theirs");

  // Only entries a restore could really use are gathered: available ones with a backup path, for
  // this file. "kept" must still be in its old run because the rename that would have brought it
  // back failed, and "current" must have ended up in a listed run.
  std::set<std::string> kept;
  for (const BackupRun& listed : list_backup_runs(backups()))
    for (const BackupRunEntry& e : listed.entries)
      if (e.available && e.entry.backup && e.entry.path == file.string())
        kept.insert(read_file(backups() / listed.name / *e.entry.backup));
  EXPECT_EQ(kept, (std::set<std::string>{"kept", "current"}));
  // Both places are searched for names that begin with ".restore-". rfind with position 0 is a
  // prefix test: it gives 0 when the name begins that way and npos otherwise.
  for (const fs::path& folder : {file.parent_path(), backups()})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().rfind(".restore-", 0), std::string::npos)
          << entry.path();
}

TEST_F(Restore, ATrashEntryTakesOnlyAnItemOfATrashFolderThatNamesItsPath) {
  const fs::path victim = acc_cars() / "x.json";
  const fs::path other = acc_cars() / "y.json";
  // The items' deletion dates and the entries' times both come from this one value. The time check
  // is therefore met, and a refusal has to rest on where the item lies or which path it names.
  const std::int64_t now = platform::unix_now();
  // A folder laid out like a Trash that is none, and a real Trash item of another path.
  auto trash_like = [&](const fs::path& dir, const std::string& name, const fs::path& original) {
    write_file(dir / "files" / name, "planted");
    write_file(dir / "info" / (name + ".trashinfo"),
               "[Trash Info]\nPath=" + platform::trash_encode_path(original.string()) +
                   "\nDeletionDate=" + platform::trash_date_text(now) + "\n");
    return dir / "files" / name;
  };
  // Each of the two items is wrong in one respect only. `planted` names the right path but lies in
  // a folder that is no Trash, while `foreign` lies in the real Trash but names y.json.
  const fs::path planted = trash_like(root() / "elsewhere", "x.json", victim);
  const fs::path foreign = trash_like(trash(), "y.json", other);
  const fs::path run = backups() / "2026-01-01_00-00-00";
  auto trash_entry = [&](const fs::path& item) {
    return R"({"path":")" + victim.string() +
           R"(","action":"removed","kept":"trash","area":"acc/cars","trash_item":")" +
           item.string() + R"(","time":)" + std::to_string(now) + "}";
  };
  write_manifest_text(
      run, R"({"schema":1,"entries":[)" + trash_entry(planted) + "," + trash_entry(foreign) + "]}");
  write_file(victim, "current");
  auto listed = list_backup_runs(backups());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].entries[0].available);
  EXPECT_FALSE(listed[0].entries[1].available);
  auto r = restore_backup_run(backups(), run.filename().string(), {0, 1},
                              context(FileBackup::Folder, 1900000000), roots(), 1900000000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->failed.size(), 2u);
  for (const Message& m : r->failed)
    EXPECT_EQ(m.params.at("error").message->params.at("error").message->key,
              "backend.error.notInTrash");
  EXPECT_EQ(read_file(victim), "current");
  // Refusal must leave the items alone too: neither is consumed, and the foreign one is not put
  // back at its own path y.json either.
  EXPECT_EQ(read_file(planted), "planted");
  EXPECT_EQ(read_file(foreign), "planted");
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(Restore, ALiveryFolderReplacedByALinkIsRefusedAndNothingWrittenThere) {
  const fs::path file = acc_liveries() / "L/decals.png";
  SafekeepContext run = keep(FileBackup::Folder, 1800000000, {{file, "kept"}});
  for (const char* kind : {"folder", "file"}) {
    SCOPED_TRACE(kind);
    // The livery folder is now a link to a folder (or a file) elsewhere.
    const fs::path elsewhere = root() / "elsewhere" / kind;
    // The "file" round makes the parent a link to a regular file, so the way is blocked by
    // something that is no folder at all. Both kinds must end in the same refusal.
    if (std::string(kind) == "folder")
      fs::create_directories(elsewhere);
    else
      write_file(elsewhere, "a file of the user's");
    fs::remove_all(acc_liveries() / "L");
    fs::create_symlink(elsewhere, acc_liveries() / "L");
    const auto before = tree(root() / "elsewhere");
    // A new capture in each round means the message looked for below was logged by this round's
    // restore and is not left over from the one before.
    LogCapture log;
    auto r = restore(run, {0});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->restored.empty());
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(cause_key(r->failed[0]), "backend.error.backupUnknown");
    EXPECT_TRUE(log.contains("a folder on its way is a link"));
    EXPECT_EQ(tree(root() / "elsewhere"), before);
    EXPECT_TRUE(fs::is_symlink(acc_liveries() / "L"));
    // The kept copy stays in the run after a refusal, which is what makes the restore after the
    // loop possible.
    EXPECT_EQ(read_file(run.run_folder() / "acc/liveries/L/decals.png"), "kept");
  }

  // With a real folder there again, the same entry comes back.
  fs::remove(acc_liveries() / "L");
  // Only the link was taken away and nothing was made in its place, so the restore itself creates
  // the folder L on its way to the file.
  auto r = restore(run, {0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->restored.size(), 1u);
  EXPECT_EQ(read_file(file), "kept");
}

TEST_F(Restore, HostileEntriesAreRefusedWithNothingTouched) {
  const fs::path run = backups() / "2026-01-01_00-00-00";
  write_file(run / "acc/cars/x.json", "kept");
  write_file(root() / "outside.txt", "kept outside");
  const fs::path victim = acc_cars() / "x.json";
  // Each entry is wrong in one way. Entries 0 to 4 and the last name a kept copy that exists, so
  // only the path or area can be the reason for refusal; entries 5 to 8 have a valid path and a
  // bad or absent backup. The checks on availability below depend on this order.
  const std::vector<std::pair<const char*, std::string>> entries = {
      {"path outside its area",
       entry_json(root() / "etc/passwd", "acc/cars", "folder", R"(,"backup":"acc/cars/x.json")")},
      {"dot-dot in path", entry_json(acc_cars() / "../../../etc/x", "acc/cars", "folder",
                                     R"(,"backup":"acc/cars/x.json")")},
      {"relative path",
       entry_json("x.json", "acc/cars", "folder", R"(,"backup":"acc/cars/x.json")")},
      {"unknown area",
       entry_json(victim, "acc/everything", "folder", R"(,"backup":"acc/cars/x.json")")},
      {"other outside the game folders",
       entry_json(root() / "home/.bashrc", "other", "folder", R"(,"backup":"acc/cars/x.json")")},
      {"dot-dot in backup",
       entry_json(victim, "acc/cars", "folder", R"(,"backup":"../outside.txt")")},
      {"absolute backup", entry_json(victim, "acc/cars", "folder", R"(,"backup":"/etc/hostname")")},
      {"empty backup", entry_json(victim, "acc/cars", "folder", R"(,"backup":"")")},
      {"no backup", entry_json(victim, "acc/cars", "folder", "")},
      {"root of an area",
       entry_json(acc_cars(), "acc/cars", "folder", R"(,"backup":"acc/cars/x.json")")},
  };
  std::string text = R"({"schema":1,"started":1,"entries":[)";
  // The comma goes before each entry but the first, and an entry's place in the table is its index
  // in the manifest. That is why failures can be matched back to their names by position.
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i].second;
  text += "]}";
  write_manifest_text(run, text);
  write_file(victim, "current");
  NothingLost guard({root()}, backups());
  std::vector<std::uint64_t> all;
  for (std::size_t i = 0; i < entries.size(); ++i) all.push_back(i);
  SafekeepContext own = context(FileBackup::Folder, 1900000000);
  auto r = restore_backup_run(backups(), run.filename().string(), all, own, roots(), 1900000000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->restored.empty());
  ASSERT_EQ(r->failed.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(cause_key(r->failed[i]), "backend.error.backupUnknown") << entries[i].first;
  EXPECT_EQ(read_file(victim), "current");
  EXPECT_EQ(read_file(run / "acc/cars/x.json"), "kept");
  // A context was passed in, yet its folder must not appear: a run comes into being only when
  // something is kept, and here nothing was displaced.
  EXPECT_FALSE(fs::exists(backups() / backup_run_name(1900000000)));
  EXPECT_TRUE(guard.check());

  // The listing agrees for the kept copies it can judge.
  auto listed = list_backup_runs(backups());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].entries[5].available);  // ".." although the named file exists
  EXPECT_FALSE(listed[0].entries[6].available);
  // The listing looks at the kept copy and not at whether the path is allowed, so entry 0 reads as
  // available although the restore above refused it. `available` is no promise that a restore will
  // succeed.
  EXPECT_TRUE(listed[0].entries[0].available);
}

TEST_F(Restore, WholeCommandFailures) {
  LogCapture log;
  write_manifest_text(backups() / "2026-01-01_00-00-00", "{\"entries\": [}");
  fs::create_directories(backups() / "2026-01-01_00-00-01");
  SafekeepContext own = context(FileBackup::Folder);
  struct Case {
    std::string run;
    const char* key;
  };
  // These fail as a whole, unlike a bad entry, which only adds to `failed`. The first two are
  // proper run names with a broken or absent manifest. The other two are no run names, so they are
  // refused as unknown, including the one that climbs out of the backup folder.
  for (const Case& c : std::vector<Case>{{"2026-01-01_00-00-00", "backend.error.noManifest"},
                                         {"2026-01-01_00-00-01", "backend.error.noManifest"},
                                         {"../2026-01-01_00-00-00", "backend.error.unknownBackup"},
                                         {"latest", "backend.error.unknownBackup"}}) {
    auto r = restore_backup_run(backups(), c.run, {}, own, roots(), 1);
    ASSERT_FALSE(r) << c.run;
    EXPECT_TRUE(r.error().is_key(c.key)) << c.run << " " << error_text(r.error());
  }
  EXPECT_TRUE(
      log.contains("Ignoring the manifest of " + (backups() / "2026-01-01_00-00-00").string()));
  EXPECT_TRUE(list_backup_runs(backups()).empty());
}

TEST_F(Restore, ListingShapeAndOrder) {
  // A backup folder that does not exist yet is an ordinary state and lists as an empty array, not
  // as an error.
  EXPECT_EQ(backup_runs_text(list_backup_runs(root() / "no such folder")).str(), "[]");
  write_manifest_text(backups() / "2026-01-02_03-04-05", "{}");
  write_manifest_text(backups() / "2026-01-02_03-04-06", "{}");
  fs::create_directories(backups() / "2026-01-02_03-04-07");  // no manifest
  write_manifest_text(backups() / "old runs", "{}");
  write_file(backups() / "2026-01-02_03-04-08", "a file named like a run");
  write_manifest_text(backups() / "2026-01-02_03-04-09", "{\"entries\": 1}");
  LogCapture log;
  const auto runs = list_backup_runs(backups());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].name, "2026-01-02_03-04-06");
  EXPECT_EQ(runs[1].name, "2026-01-02_03-04-05");
  // Of the six things planted, only the manifest whose entries are a number gives a warning. The
  // folder without a manifest, the one not named like a run and the plain file are passed over
  // silently. An empty object counts as a valid manifest with start 0 and no entries.
  EXPECT_EQ(log.count(log::Level::Warn), 1u);
  EXPECT_EQ(backup_runs_text(runs).str(),
            R"([{"name":"2026-01-02_03-04-06","started":0,"entries":[]},)"
            R"({"name":"2026-01-02_03-04-05","started":0,"entries":[]}])");

  const fs::path file = acc_liveries() / "L/x.png";
  write_file(acc_liveries() / "L/velmora.toml",
             "[livery]\nid = 9\ntitle = \"T\"\ngame = \"ac_evo\"\n");
  // 1800000000 falls in January 2027, after the two runs of 2026 planted above, so this run is
  // listed first and index [0] below picks it.
  SafekeepContext run = keep(FileBackup::Folder, 1800000000, {{file, "x"}});
  const auto with_entry = list_backup_runs(backups());
  // ordered_json keeps members in the order they were written; the plain json type would sort them
  // by name and hide a change in the output's order. The "livery" member is there because the
  // folder holds a velmora.toml the reference is read from.
  const auto j = nlohmann::ordered_json::parse(backup_runs_text(with_entry).str())[0]["entries"][0];
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "path", "dir", "action", "kept", "area",
                                            "backup", "time", "livery", "exists", "available"}));
  EXPECT_EQ(j["livery"]["game"], "ac_evo");
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["exists"], false);
}

TEST_F(Restore, IndicesBeyondTheListAndEmptyRequests) {
  const fs::path file = acc_cars() / "a.json";
  SafekeepContext run = keep(FileBackup::Folder, 1800000000, {{file, "a"}});
  const std::string before = read_file(run.run_folder() / kManifestName);
  auto empty = restore(run, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(restore_result_to_json(*empty).dump(), R"({"restored":[],"failed":[]})");
  // The run has one entry, so 0 is the only valid index. Those beyond the end are dropped without
  // a failure, and the result is empty on both sides.
  auto beyond = restore(run, {1, 99});
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->restored.empty());
  EXPECT_TRUE(beyond->failed.empty());
  // Compared as text, so even a rewrite that changed only the formatting would show. A request
  // that restores nothing leaves the manifest alone.
  EXPECT_EQ(read_file(run.run_folder() / kManifestName), before);
}

TEST_F(Restore, RestoredEntriesCarryTheEarlierMark) {
  const fs::path file = acc_cars() / "a.json";
  SafekeepContext run = keep(FileBackup::Folder, 1800000000, {{file, "a"}});
  // Plants an earlier mark directly in the manifest, as if the entry had been restored before
  // while its kept copy is still in the run.
  ASSERT_TRUE(update_manifest(run.run_folder(), [](Manifest& m, bool) {
    m.entries[0].restored = 5;
    return true;
  }));
  auto r = restore(run, {0}, FileBackup::Folder, 1900000000);
  ASSERT_TRUE(r);
  // The caller gets the mark as it stood before, 5, so it can tell that the entry had come back
  // once already, while the manifest moves on to the new time.
  EXPECT_EQ(r->restored.at(0).restored, 5);
  EXPECT_EQ(manifest_at(run.run_folder()).entries[0].restored, 1900000000);
}

TEST_F(Restore, TheRestoredRunSurvivesThePruningOfTheRestoresOwnRun) {
  const fs::path file = acc_cars() / "a.json";
  SafekeepContext oldest = keep(FileBackup::Folder, 1700000000, {{file, "oldest"}});
  // Adds 24 folders a minute apart, all newer than the one being restored. With it that makes 25,
  // so the run in use is the first that pruning would take.
  for (int i = 1; i < 25; ++i)
    write_file(backups() / backup_run_name(1700000000 + 60 * i) / "x", "x");
  // Something has to stand at the path, as the restore makes a run of its own only when it
  // displaces a file, and it is that new run which sets off the pruning.
  write_file(file, "in the way");
  auto r = restore(oldest, {0}, FileBackup::Folder, 1900000000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->restored.size(), 1u);
  EXPECT_TRUE(fs::exists(oldest.run_folder() / kManifestName));
  EXPECT_EQ(manifest_at(oldest.run_folder()).entries[0].restored, 1900000000);
  // The restore's run makes 26 folders in all. The 20 newest stay and the run being restored is
  // spared on top, which gives 21. Folders without a manifest count here, unlike in
  // list_backup_runs().
  EXPECT_EQ(list_backup_dirs(backups()).size(), 21u);  // 20 newest and the pinned one
}

// Another copy of the program prunes the run while this restore works on it:
// the file comes back, the restore says so, and the run is not made anew as a
// manifest whose kept copies are gone (it would count among the runs kept and
// list versions nothing holds).
TEST_F(Restore, ARunPrunedMeanwhileByAnotherCopyIsNotMadeAnew) {
  struct Case {
    FileBackup mode;
    std::string_view pruned_before;  // the step before which the run goes
  };
  // The moment differs because the content lies in different places. A Trash entry's run holds no
  // copy, so it can vanish before the first rename. A folder entry's copy lies in the run itself
  // and must have been moved out first, so the run goes just before the manifest is marked.
  for (const Case& c : {Case{FileBackup::Trash, "rename"}, Case{FileBackup::Folder, "manifest"}}) {
    SCOPED_TRACE(std::string(c.pruned_before));
    const fs::path file = evo_saved() / "car_1.carfinalstatewithconsumable";
    SafekeepContext run = keep(c.mode, 1800000000, {{file, "kept"}});
    platform::set_step_hook([&](std::string_view step) {
      if (step == c.pruned_before) fs::remove_all(run.run_folder());
    });
    auto r = restore(run, {0}, c.mode);
    platform::set_step_hook({});
    ASSERT_TRUE(r) << error_text(r.error());
    // Losing the run costs only the mark: the file is back, so it counts as restored and not as
    // failed.
    EXPECT_EQ(r->restored.size(), 1u);
    EXPECT_TRUE(r->failed.empty());
    EXPECT_EQ(read_file(file), "kept");
    EXPECT_FALSE(fs::exists(run.run_folder()));
    EXPECT_TRUE(list_backup_runs(backups()).empty());
    fs::remove(file);
  }
}

TEST_F(Restore, FolderEntryOfAWholeLiveryFolder) {
  const fs::path livery = evo_liveries() / "Evo";
  write_file(livery / "a.png", "a");
  write_file(livery / "sub/b.png", "b");
  SafekeepContext run = context(FileBackup::Folder, 1800000000);
  // The folder is kept as one entry and not one per file, so index 0 stands for the whole livery.
  ASSERT_TRUE(remove_dir_safekept(run, livery));
  write_file(livery / "new.png", "new");
  NothingLost guard({evo_liveries()}, backups());
  auto r = restore(run, {0}, FileBackup::Folder, 1900000000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->restored.size(), 1u);
  EXPECT_EQ(read_file(livery / "sub/b.png"), "b");
  // The folder is exchanged as a whole and not merged: new.png, which the kept version did not
  // have, must not be left among the restored files. It moves to the new run with the folder that
  // held it.
  EXPECT_FALSE(fs::exists(livery / "new.png"));
  EXPECT_EQ(read_file(backups() / backup_run_name(1900000000) / "ac-evo/liveries/Evo/new.png"),
            "new");
  EXPECT_FALSE(restored_garage_files(r->restored));
  EXPECT_TRUE(guard.check());
}

TEST(TrashMatch, ExactBytesAndTimeBound) {
  struct Case {
    const char* name;
    std::string entry;
    std::int64_t time;
    std::string item;
    std::int64_t deleted;
    std::int64_t slack;
    bool match;
  };
  // An item matches when its path is byte for byte the same and it was deleted no more than 60 s,
  // plus the slack, before the entry's time. For time 1000 without slack the limit is 940; for
  // 10000 with 3600 of slack it is 10000 - 3660 = 6340, so 6339 fails. Being later is no obstacle,
  // as the case of a day shows.
  const std::vector<Case> cases = {
      {"same path, a day later", "/a/B.json", 1000, "/a/B.json", 1000 + 86400, 0, true},
      {"exactly 60 s before", "/a/B.json", 1000, "/a/B.json", 940, 0, true},
      {"61 s before", "/a/B.json", 1000, "/a/B.json", 939, 0, false},
      {"letter case differs", "/a/B.json", 1000, "/a/b.json", 1000, 0, false},
      {"trailing slash counts", "/a/B", 1000, "/a/B/", 1000, 0, false},
      {"backslash is a name byte", "/a\\B", 1000, "/a/B", 1000, 0, false},
      {"an hour of shift allowed with slack", "/a/B.json", 10000, "/a/B.json", 10000 - 3660, 3600,
       true},
      {"not more", "/a/B.json", 10000, "/a/B.json", 10000 - 3661, 3600, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_trash_item(c.entry, c.time, c.item, c.deleted, c.slack), c.match) << c.name;
}

TEST_F(Restore, TheEarliestMatchingTrashItemComesBack) {
  const fs::path file = acc_cars() / "a.json";
  SafekeepContext run = keep(FileBackup::Trash, 1800000000, {{file, "right"}});
  // The planted dates are offsets from the time the manifest recorded, since that is the time a
  // Trash item is compared with.
  const std::int64_t kept_at = manifest_at(run.run_folder()).entries[0].time;
  // Two more items of the same path: one deleted a day later, one long before.
  auto plant = [&](const std::string& name, const std::string& content, std::int64_t deleted) {
    write_file(trash() / "files" / name, content);
    write_file(trash() / "info" / (name + ".trashinfo"),
               "[Trash Info]\nPath=" + platform::trash_encode_path(file.string()) +
                   "\nDeletionDate=" + platform::trash_date_text(deleted) + "\n");
  };
  // "later" meets the time bound, so only being further away rules it out. "before" is 7200 s
  // early, beyond even the 3660 s allowed with an hour of slack. Neither may be taken in place of
  // "right".
  plant("later", "later", kept_at + 86400);
  plant("before", "before", kept_at - 7200);
  auto r = restore(run, {0});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->restored.size(), 1u);
  EXPECT_EQ(read_file(file), "right");
}

TEST_F(Restore, LockingRestoredLiveries) {
  const fs::path livery = acc_liveries() / "Legacy";
  write_file(livery / "velmora.txt", "");
  auto entry = [](const fs::path& path, const fs::path& folder) {
    Entry e;
    e.path = path.string();
    e.area = kAreaAccLiveries;
    e.livery = LiveryRef{folder.string(), 0, "", Game::Acc};
    return e;
  };
  const Entry with_folder = entry(livery / "decals.png", livery);
  // This livery's folder was never created, and the entry below it has no livery reference at all.
  // Locking has to pass over both without a warning and without making the folder.
  const Entry gone = entry(acc_liveries() / "Gone", acc_liveries() / "Gone");
  Entry none;
  none.path = (acc_cars() / "car.json").string();
  none.area = kAreaAccCars;
  LogCapture log;
  // The two entries that cannot be locked come first, so a loop that stopped at one of them would
  // leave the real livery unlocked and fail below.
  lock_restored_liveries({gone, none, with_folder}, roots());
  EXPECT_EQ(log.count(log::Level::Warn), 0u);
  auto meta = read_livery_meta(livery);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->downloaded);
  EXPECT_EQ(meta->locked, true);
  EXPECT_EQ(meta->schema, 1u);
  EXPECT_FALSE(meta->livery);
  // Locking moves the folder from the older marker to the new form: velmora.txt is gone, and the
  // metadata now says downloaded and locked.
  EXPECT_FALSE(fs::exists(livery / "velmora.txt"));
  EXPECT_FALSE(fs::exists(acc_liveries() / "Gone"));
}

TEST(GarageEvent, OnlyCarFilesAndSavedCars) {
  auto entry = [](const char* area) {
    Entry e;
    e.area = area;
    return e;
  };
  // One entry of a matching area is enough for true, wherever it stands in the list. Area names
  // are compared exactly, so "acc/Cars" does not count as "acc/cars".
  EXPECT_FALSE(
      restored_garage_files({entry("acc/liveries"), entry("ac-evo/liveries"), entry("other")}));
  EXPECT_FALSE(restored_garage_files({entry("acc/Cars")}));
  EXPECT_TRUE(restored_garage_files(
      {entry("acc/liveries"), entry("ac-evo/saved-cars"), entry("acc/cars")}));
}

// The commands, through the application state as the dispatcher passes it.
class BackupCommands : public Restore {
 protected:
  void SetUp() override {
    // The base fixture is set up first because all the folders written into the settings below
    // come from it.
    Restore::SetUp();
    Settings s = default_settings();
    s.livery_folder = acc_liveries().string();
    s.acc_cars_folder = acc_cars().string();
    s.acc_documents_folder = (root() / "acc").string();
    s.ac_evo_folder = (root() / "ACE").string();
    s.ac_evo_livery_folder = evo_liveries().string();
    s.ac_evo_saved_cars_folder = evo_saved().string();
    s.file_backup = "folder";
    s.backup_folder = backups().string();
    state_.settings_path = root() / "settings.ini";
    // The store gets the settings directly together with an empty document, so these tests do not
    // depend on a settings file being on disk.
    state_.settings = std::make_shared<SettingsStore>(state_.settings_path, IniDocument{}, s);
    state_.sync_state = std::make_shared<SyncState>();
  }
  AppState state_;
  test::RecordingApp app_;
};

TEST_F(BackupCommands, RestoreRefusesDuringARunAndEmitsGarageChanged) {
  const fs::path file = acc_cars() / "car.json";
  SafekeepContext run = keep(FileBackup::Folder, 1800000000, {{file, "car"}});
  commands::Ctx ctx{state_, app_};

  // Takes the gate as a running sync would. A restore and a sync must not move the same files at
  // once, so the command has to refuse while it is held.
  ASSERT_TRUE(state_.sync_state->gate.try_start_run());
  auto refused = commands::restore_backup(ctx, run.run_folder().filename().string(), {0}, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_key("backend.error.waitForSync"));
  EXPECT_FALSE(fs::exists(file));
  // The test has to give the gate back itself; while it is held, the second restore below would be
  // refused as well.
  state_.sync_state->gate.end_run();

  auto listed = test::parsed_reply(commands::get_backups(ctx));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["entries"][0]["available"], true);

  auto done = commands::restore_backup(ctx, run.run_folder().filename().string(), {0}, true);
  ASSERT_TRUE(done) << error_text(done.error());
  EXPECT_EQ((*done)["restored"].size(), 1u);
  EXPECT_EQ(read_file(file), "car");
  // The count covers the whole test so far, so it also shows that the refused restore and the
  // listing sent no event. The one there is comes from restoring an entry of the car area.
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "garage:changed");
  EXPECT_EQ(app_.events()[0].text, "null");
  // The gate is free again: a run may start.
  EXPECT_TRUE(state_.sync_state->gate.try_start_run());
  state_.sync_state->gate.end_run();
}

// A locking restore writes velmora.toml only into the livery folder that leads
// the entry's path, whatever the manifest's livery reference names.
TEST_F(BackupCommands, LockingWritesOnlyTheLiveryFolderOfTheEntry) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(acc_liveries() / "Another");
  struct Case {
    const char* what;
    std::string livery;  // the folder the entry's livery reference names
    fs::path written;    // where a velmora.toml would land
    bool locks;
  };
  // Each case gets a livery folder of its own, so metadata written for one case cannot be mistaken
  // for the result of another.
  auto folder_of = [&](int i) { return acc_liveries() / ("L" + std::to_string(i)); };
  // The folder a livery reference names comes from the manifest and so can be anything. Only the
  // first case, where it equals the livery folder on the entry's own path, may lock. The climbing
  // case begins with that folder as text, so comparing prefixes would not be enough.
  const std::vector<Case> cases{
      {"its own livery folder", folder_of(0).string(), folder_of(0), true},
      {"a folder outside every game folder", outside.string(), outside, false},
      {"another livery folder", (acc_liveries() / "Another").string(), acc_liveries() / "Another",
       false},
      {"the liveries folder itself", acc_liveries().string(), acc_liveries(), false},
      {"its own folder, climbing out", (folder_of(4) / "../../../../outside").string(), outside,
       false},
      {"a folder inside its own", (folder_of(5) / "sub").string(), folder_of(5) / "sub", false},
  };
  const fs::path run = backups() / "2026-01-01_00-00-00";
  std::string text = R"({"schema":1,"started":1,"entries":[)";
  std::vector<std::uint64_t> all;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = folder_of(static_cast<int>(i)) / "decals.png";
    const std::string backup = "acc/liveries/L" + std::to_string(i) + "/decals.png";
    write_file(run / backup, "kept");
    // Creates the livery folder and a "sub" in it, so the folder named by the last case really
    // exists and its refusal cannot be put down to a missing folder.
    fs::create_directories(folder_of(static_cast<int>(i)) / "sub");
    text += std::string(i ? "," : "") + R"({"path":")" + file.string() +
            R"(","action":"removed","kept":"folder","area":"acc/liveries","backup":")" + backup +
            R"(","time":1,"livery":{"folder":")" + cases[i].livery + R"(","id":7}})";
    all.push_back(i);
  }
  write_manifest_text(run, text + "]}");
  commands::Ctx ctx{state_, app_};
  auto done = commands::restore_backup(ctx, run.filename().string(), all, true);
  ASSERT_TRUE(done) << error_text(done.error());
  // All the files come back, whatever their livery reference says. A reference that does not fit
  // only stops the locking and does not turn the restore into a failure.
  EXPECT_EQ((*done)["restored"].size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto meta = read_livery_meta(c.written);
    if (c.locks) {
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->locked, true);
    } else {
      // Looks for the file itself and not just for unreadable metadata, so even a damaged or
      // partly written velmora.toml in the wrong folder would be noticed.
      EXPECT_FALSE(fs::exists(c.written / "velmora.toml"));
    }
  }
}

}  // namespace
}  // namespace vk::test
