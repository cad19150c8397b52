/*
 * Checks that removing a file or folder first keeps it where the mode says: nowhere, in the trash,
 * or in a backup run folder. A test writes its items, makes a SafekeepContext for one mode,
 * removes through that context, and then compares the disk with the manifest in the context's run
 * folder. The context is the shared state: removals made through the same one land in one run
 * folder and one manifest, so the tests for repeated, colliding and threaded removals reuse it.
 * Later tests put the backups on a second file system, where keeping means copy, flush and only
 * then delete.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/own_names.h"
#include "platform/process.h"
#include "platform/trash.h"
#include "safekeep/remove.h"
#include "support/nothing_lost.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;

// Resumes the search behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty string is found at each position and the loop
// would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

// After C++ unescaping, the title line reads "Blue \"Racer\"" with its backslashes, so the TOML
// value itself contains quotes and tests the escaping on its way through.
const char* kMeta =
    "schema = 1\ndownloaded = true\n\n[livery]\nid = 4711\ntitle = \"Blue \\\"Racer\\\"\"\ngame = "
    "\"acc\"\n";

class Removal : public SafekeepWorld {
 protected:
  // ASSERT cannot be used in a function that returns a value, so a missing manifest is recorded as
  // a failure and an empty one is returned. Callers that index entries check the size first or use
  // at(), which throws instead of reading out of bounds.
  Manifest manifest_of(const SafekeepContext& c) {
    auto m = read_manifest(c.run_folder());
    EXPECT_TRUE(m) << "no manifest in " << c.run_folder();
    return m.value_or(Manifest{});
  }
};

TEST_F(Removal, FolderModeKeepsALiveryFileUnderItsAreaAndMatchesTheGoldenManifest) {
  const fs::path livery = acc_liveries() / "Some Livery";
  write_file(livery / "decals.png", "old decals");
  write_file(livery / "velmora.toml", kMeta);
  // Built after the files are written and before the removal, so it starts from the state that
  // must survive; check() at the end compares against that.
  NothingLost guard({acc_liveries()}, backups());
  // The run folder's name comes from this start time: 1767322245 is 96645 seconds into 2026 in
  // UTC, one day plus 2 h 50 min 45 s, hence 2026-01-02_02-50-45 below.
  SafekeepContext c = context(FileBackup::Folder, 1767322245);
  const std::int64_t before = platform::unix_now();
  ASSERT_TRUE(remove_file_safekept(c, livery / "decals.png", BackupAction::Replaced));
  const std::int64_t after = platform::unix_now();

  EXPECT_FALSE(fs::exists(livery / "decals.png"));
  EXPECT_EQ(c.run_folder(), backups() / "2026-01-02_02-50-45");
  EXPECT_EQ(read_file(c.run_folder() / "acc/liveries/Some Livery/decals.png"), "old decals");
  const Manifest m = manifest_of(c);
  ASSERT_EQ(m.entries.size(), 1u);
  // The entry carries the wall clock at the moment of removal, not the start time given to the
  // context, so it can only be bracketed by two readings.
  EXPECT_GE(m.entries[0].time, before);
  EXPECT_LE(m.entries[0].time, after);
  // The golden text has placeholders for what differs between runs: the temporary root, the
  // entry's time and this process's tag. Filling in the time from the manifest itself is sound
  // because the bracket above has already checked it.
  std::string golden = read_file(fs::path(VK_SAFEKEEP_GOLDEN) / "manifest_folder.json");
  golden = replace_all(golden, "{root}", root().string());
  golden = replace_all(golden, "{time}", std::to_string(m.entries[0].time));
  golden = replace_all(golden, "{tag}", platform::tag_text(platform::own_tag()));
  EXPECT_EQ(read_file(c.run_folder() / kManifestName), golden);
  EXPECT_TRUE(guard.check());
}

// With nothing to keep, neither the backups folder nor the trash may even be created. A missing
// item is still reported as an error and not taken for an already finished removal.
TEST_F(Removal, ModeNoneDeletesAndTouchesNoBackup) {
  write_file(acc_cars() / "a.json", "a");
  fs::create_directories(acc_liveries() / "L/sub");
  write_file(acc_liveries() / "L/sub/x.png", "x");
  SafekeepContext c = context(FileBackup::None);
  EXPECT_TRUE(remove_file_safekept(c, acc_cars() / "a.json", BackupAction::Removed));
  EXPECT_TRUE(remove_dir_safekept(c, acc_liveries() / "L"));
  EXPECT_FALSE(fs::exists(acc_cars() / "a.json"));
  EXPECT_FALSE(fs::exists(acc_liveries() / "L"));
  EXPECT_FALSE(fs::exists(backups()));
  EXPECT_FALSE(fs::exists(trash()));
  EXPECT_STREQ(removal_status(c), "backend.status.deleted");
  Status missing = remove_dir_safekept(c, acc_liveries() / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_message(missing.error()).key, "backend.error.io");
}

// The failure must also leave no manifest behind, since an entry would promise a kept item that
// does not exist.
TEST_F(Removal, MissingItemIsAnIoErrorInEveryKeepingMode) {
  for (FileBackup mode : {FileBackup::Trash, FileBackup::Folder}) {
    SafekeepContext c = context(mode);
    Status f = remove_file_safekept(c, acc_cars() / "gone.json", BackupAction::Removed);
    Status d = remove_dir_safekept(c, acc_liveries() / "gone");
    ASSERT_FALSE(f);
    ASSERT_FALSE(d);
    EXPECT_EQ(f.error().kind, ErrorKind::Io);
    EXPECT_EQ(d.error().kind, ErrorKind::Io);
    EXPECT_FALSE(fs::exists(c.run_folder() / kManifestName));
  }
}

TEST_F(Removal, TrashModeFileGoesToTheTrashWithItsInfoAndARecord) {
  // The blank and the percent sign are there for the info file's path encoding, checked below.
  const fs::path file = acc_liveries() / "Some Livery" / "decal 100%.png";
  write_file(file, "decal");
  NothingLost guard({acc_liveries()}, backups());
  SafekeepContext c = context(FileBackup::Trash);
  const std::int64_t before = platform::unix_now();
  ASSERT_TRUE(remove_file_safekept(c, file, BackupAction::Removed));
  EXPECT_FALSE(fs::exists(file));
  auto items = platform::list_trash();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const platform::TrashItem& item = (*items)[0];
  // Its name is its own followed by this process's tag and a random tail, so
  // no later item ever takes a name an entry records.
  const auto own = platform::parse_own_name(item.name);
  ASSERT_TRUE(own) << item.name;
  EXPECT_EQ(own->stem, "decal 100%.png");
  EXPECT_EQ(own->tag, platform::own_tag());
  EXPECT_EQ(read_file(item.file()), "decal");
  const std::string info = read_file(item.info());
  // rfind with position 0 can match only at the start, so a result of 0 means that info begins
  // with this text. The date that follows is left open.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + platform::trash_encode_path(file.string()) +
                           "\nDeletionDate=",
                       0),
            0u)
      << info;
  // Spelled out by hand, so that a mistake in trash_encode_path cannot hide in the comparison
  // above: the blank becomes %20 and the percent sign %25.
  EXPECT_NE(info.find("decal%20100%25.png"), std::string::npos);
  EXPECT_EQ((*items)[0].original, file);
  // The deletion time has been through the date text of the info file; one second of slack is
  // allowed for it.
  EXPECT_GE((*items)[0].deleted, before - 1);

  // Debian's trash-cli reads the same Trash.
  const std::string listed =
      run_output("XDG_DATA_HOME='" + (root() / "xdg").string() + "' trash-list 2>&1");
  EXPECT_NE(listed.find(file.string()), std::string::npos) << listed;
  // The first ten characters are the day, as in 2026-01-02. The time is left out because the two
  // texts need not join day and time alike.
  EXPECT_NE(listed.find(platform::trash_date_text((*items)[0].deleted).substr(0, 10)),
            std::string::npos)
      << listed;

  const Manifest m = manifest_of(c);
  // Even though the file went to the trash, the run folder gets a manifest. Its entry points to
  // the item by trash_item and has no backup path, the reverse of Folder mode.
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].kept, KeptIn::Trash);
  EXPECT_FALSE(m.entries[0].backup);
  EXPECT_EQ(m.entries[0].trash_item, item.file().string());
  EXPECT_EQ(m.entries[0].livery->folder, (acc_liveries() / "Some Livery").string());
  EXPECT_EQ(fs::directory_iterator(c.run_folder())->path().filename(), kManifestName);
  EXPECT_TRUE(guard.check());
}

TEST_F(Removal, TrashRefusingAFileKeepsItInTheRunFolder) {
  // A plain file at the trash's path makes it impossible to create the trash folder there, which
  // forces the refusal without needing special permissions.
  write_file(trash(), "a file where the Trash folder belongs");
  write_file(acc_cars() / "car.json", "car");
  NothingLost guard({acc_cars()}, backups());
  LogCapture log;
  SafekeepContext c = context(FileBackup::Trash);
  ASSERT_TRUE(remove_file_safekept(c, acc_cars() / "car.json", BackupAction::Removed));
  EXPECT_FALSE(fs::exists(acc_cars() / "car.json"));
  EXPECT_EQ(read_file(c.run_folder() / "acc/cars/car.json"), "car");
  // The removal itself succeeds, so the log is where the fallback shows, apart from the entry's
  // kept value.
  EXPECT_TRUE(
      log.contains("Could not move " + (acc_cars() / "car.json").string() + " to the recycle bin"));
  const Manifest m = manifest_of(c);
  ASSERT_EQ(m.entries.size(), 1u);
  // The entry must name the place that really holds the file, not the mode asked for; a restore
  // would otherwise look in the trash. A car file belongs to no livery, so that field stays empty.
  EXPECT_EQ(m.entries[0].kept, KeptIn::Folder);
  EXPECT_FALSE(m.entries[0].livery);
  EXPECT_TRUE(guard.check());
}

// Unlike a single file, a folder does not fall back to the run folder: the removal fails, the
// content stays and no run folder is made.
TEST_F(Removal, TrashRefusingAFolderLeavesItInPlace) {
  write_file(trash(), "not a folder");
  write_file(acc_liveries() / "L/a.png", "a");
  SafekeepContext c = context(FileBackup::Trash);
  Status st = remove_dir_safekept(c, acc_liveries() / "L");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_key("backend.error.trash"));
  EXPECT_EQ(read_file(acc_liveries() / "L/a.png"), "a");
  EXPECT_FALSE(fs::exists(c.run_folder()));
}

// Maps a path to its place in the run folder. Inside an area the path relative to the area's root
// is appended to the area's name; outside, just the last name is kept, under "other".
TEST_F(Removal, FolderModeDestinations) {
  struct Case {
    const char* name;
    fs::path path;
    bool dir;
    std::string backup;
    std::string area;
    std::optional<std::string> livery_folder;
  };
  // In the last case the text of the path starts below the liveries root, so area and livery are
  // taken from it, yet its ".." parts would climb out of the backup area. The destination
  // therefore falls back to other/x.json. A file directly in the liveries folder counts as its own
  // livery folder.
  const std::vector<Case> cases = {
      {"outside every area", root() / "elsewhere/notes.txt", false, "other/notes.txt", "other",
       std::nullopt},
      {"car file", acc_cars() / "car.json", false, "acc/cars/car.json", "acc/cars", std::nullopt},
      {"saved car", evo_saved() / "x_1.carfinalstatewithconsumable", false,
       "ac-evo/saved-cars/x_1.carfinalstatewithconsumable", "ac-evo/saved-cars", std::nullopt},
      {"file directly in the liveries folder", acc_liveries() / "loose.png", false,
       "acc/liveries/loose.png", "acc/liveries", (acc_liveries() / "loose.png").string()},
      {"AC EVO livery folder", evo_liveries() / "Evo One", true, "ac-evo/liveries/Evo One",
       "ac-evo/liveries", (evo_liveries() / "Evo One").string()},
      {"dot-dot below an area root", acc_liveries() / "L/../../Cars/x.json", false, "other/x.json",
       "acc/liveries", (acc_liveries() / "L").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A run folder of its own per case keeps one case's names and entries from affecting the next,
    // so each manifest must hold exactly one entry.
    TempDir scratch;
    if (c.dir)
      write_file(c.path / "inner.png", "inner");
    else
      write_file(c.path, c.name);
    SafekeepContext ctx = context(FileBackup::Folder);
    ctx.set_run_folder(scratch / "run");
    Status st = c.dir ? remove_dir_safekept(ctx, c.path)
                      : remove_file_safekept(ctx, c.path, BackupAction::Removed);
    ASSERT_TRUE(st) << error_text(st.error());
    EXPECT_TRUE(fs::exists(ctx.run_folder() / c.backup));
    auto m = read_manifest(ctx.run_folder());
    ASSERT_TRUE(m);
    ASSERT_EQ(m->entries.size(), 1u);
    const Entry& e = m->entries[0];
    EXPECT_EQ(e.backup, c.backup);
    EXPECT_EQ(e.area, c.area);
    EXPECT_EQ(e.dir, c.dir);
    // Fatal on purpose: the dereference of c.livery_folder below relies on both sides having a
    // value or neither.
    ASSERT_EQ(e.livery.has_value(), c.livery_folder.has_value());
    if (e.livery) {
      EXPECT_EQ(e.livery->folder, *c.livery_folder);
      // No metadata file was written, so the reference carries the defaults. The game is then Acc
      // even for the AC EVO livery folder; it is not derived from the area.
      EXPECT_EQ(e.livery->id, 0);
      EXPECT_EQ(e.livery->title, "");
      EXPECT_EQ(e.livery->game, Game::Acc);
    }
  }
}

TEST_F(Removal, SavedCarsLandUnderOtherWithoutTheirArea) {
  write_file(evo_saved() / "s.carfinalstatewithconsumable", "s");
  // The last argument leaves out the saved cars area, hence three areas. The same file that goes
  // to ac-evo/saved-cars when the area is known is then treated like one from outside.
  SafekeepContext c = context(FileBackup::Folder, std::nullopt, false);
  ASSERT_EQ(c.areas.size(), 3u);
  ASSERT_TRUE(remove_file_safekept(c, evo_saved() / "s.carfinalstatewithconsumable",
                                   BackupAction::Removed));
  EXPECT_EQ(manifest_of(c).entries.at(0).backup, "other/s.carfinalstatewithconsumable");
  EXPECT_EQ(manifest_of(c).entries.at(0).area, "other");
}

// The first version is what was there before the run began; v2 appeared during it. The second
// removal still succeeds and deletes v2, but neither overwrites the copy nor adds an entry.
TEST_F(Removal, SamePathTwiceKeepsTheFirstVersionOnly) {
  const fs::path file = acc_liveries() / "L/decals.png";
  SafekeepContext c = context(FileBackup::Folder);
  write_file(file, "v1");
  ASSERT_TRUE(remove_file_safekept(c, file, BackupAction::Replaced));
  write_file(file, "v2");
  ASSERT_TRUE(remove_file_safekept(c, file, BackupAction::Replaced));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(c.run_folder() / "acc/liveries/L/decals.png"), "v1");
  EXPECT_EQ(manifest_of(c).entries.size(), 1u);
}

// Under "other" the parent folders are dropped, so one/readme.txt and two/readme.txt want the same
// place. Since the source paths differ, the later one gets a number, before the extension for a
// file and at the end for a folder.
TEST_F(Removal, DifferentPathsCollidingUnderOtherEachKeepTheirOwnName) {
  SafekeepContext c = context(FileBackup::Folder);
  const fs::path a = root() / "one/readme.txt";
  const fs::path b = root() / "two/readme.txt";
  const fs::path d1 = root() / "one/pack";
  const fs::path d2 = root() / "two/pack";
  write_file(a, "first");
  write_file(b, "second");
  write_file(d1 / "x", "x1");
  write_file(d2 / "x", "x2");
  write_file(d2 / "y", "y2");
  NothingLost guard({root() / "one", root() / "two"}, backups());
  ASSERT_TRUE(remove_file_safekept(c, a, BackupAction::Removed));
  ASSERT_TRUE(remove_file_safekept(c, b, BackupAction::Removed));
  ASSERT_TRUE(remove_dir_safekept(c, d1));
  ASSERT_TRUE(remove_dir_safekept(c, d2));
  EXPECT_EQ(read_file(c.run_folder() / "other/readme.txt"), "first");
  EXPECT_EQ(read_file(c.run_folder() / "other/readme (2).txt"), "second");
  EXPECT_EQ(read_file(c.run_folder() / "other/pack/x"), "x1");
  // Had the second pack been merged into the first, y would be here and x2 would have been lost to
  // x1.
  EXPECT_FALSE(fs::exists(c.run_folder() / "other/pack/y"));
  EXPECT_EQ(read_file(c.run_folder() / "other/pack (2)/y"), "y2");
  const Manifest m = manifest_of(c);
  ASSERT_EQ(m.entries.size(), 4u);
  // Entries follow the order of removal, so index 1 is the second file and index 3 the second
  // folder. The manifest must record the numbered name, or a restore would put back the wrong
  // content.
  EXPECT_EQ(m.entries[1].path, b.string());
  EXPECT_EQ(m.entries[1].backup, "other/readme (2).txt");
  EXPECT_EQ(m.entries[3].backup, "other/pack (2)");
  EXPECT_TRUE(guard.check());
}

// The folder counterpart of removing a path twice: names already kept win, so a2 is dropped, while
// b.png is new and joins the copy. One entry covers both removals.
TEST_F(Removal, FolderKeptTwiceInOneRunMergesWithoutOverwriting) {
  const fs::path livery = evo_liveries() / "Evo";
  SafekeepContext c = context(FileBackup::Folder);
  write_file(livery / "a.png", "a1");
  ASSERT_TRUE(remove_dir_safekept(c, livery));
  write_file(livery / "a.png", "a2");
  write_file(livery / "b.png", "b2");
  ASSERT_TRUE(remove_dir_safekept(c, livery));
  EXPECT_FALSE(fs::exists(livery));
  EXPECT_EQ(read_file(c.run_folder() / "ac-evo/liveries/Evo/a.png"), "a1");
  EXPECT_EQ(read_file(c.run_folder() / "ac-evo/liveries/Evo/b.png"), "b2");
  EXPECT_EQ(manifest_of(c).entries.size(), 1u);
}

TEST_F(Removal, BackupsRootThatIsAFileRefusesAndLeavesTheItem) {
  write_file(backups(), "a file where the backups folder belongs");
  write_file(acc_cars() / "car.json", "car");
  SafekeepContext c = context(FileBackup::Folder);
  Status st = remove_file_safekept(c, acc_cars() / "car.json", BackupAction::Removed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_key("backend.error.backupFolder"));
  EXPECT_EQ(read_file(acc_cars() / "car.json"), "car");
  // Asked directly, the destination lookup fails as well, and its message names the area folder it
  // could not make rather than the backups root.
  auto d = backup_destination(c, acc_cars() / "car.json");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message.params.at("folder").text, (c.run_folder() / "acc/cars").string());
}

// The destination wins over the source for a name both have. Merging a folder kept twice needs
// this, so that the earlier version survives.
TEST_F(Removal, CopyDirRecursiveKeepsWhatIsThereAndCopiesLinksAsLinks) {
  write_file(root() / "src/a", "new a");
  write_file(root() / "src/sub/b", "b");
  fs::create_symlink("/etc/hostname", root() / "src/link");
  write_file(root() / "dst/a", "old a");
  ASSERT_TRUE(copy_dir_recursive(root() / "src", root() / "dst"));
  EXPECT_EQ(read_file(root() / "dst/a"), "old a");
  EXPECT_EQ(read_file(root() / "dst/sub/b"), "b");
  EXPECT_TRUE(fs::is_symlink(root() / "dst/link"));
  // Compares the link's own text, so the test holds whether or not the target exists on this
  // machine.
  EXPECT_EQ(fs::read_symlink(root() / "dst/link"), "/etc/hostname");
}

TEST_F(Removal, BlockingCopiesShareTheRunAndThePruning) {
  // 22 old runs plus the new one make 23, and 20 remain, so the three surplus ones are pruned. The
  // old names come from times 1000 to 1021 and the new one from 2000000000, which sorts it last
  // and keeps it out of the pruning.
  for (int i = 0; i < 22; ++i) write_file(backups() / backup_run_name(1000 + i) / "x", "x");
  SafekeepContext c = context(FileBackup::Folder, 2000000000);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to a slot of its own and the vector never moves
  // its elements under them.
  std::vector<Status> results(6);
  for (int i = 0; i < 6; ++i) {
    write_file(acc_cars() / ("c" + std::to_string(i) + ".json"), "c");
    // The index is captured by value because the loop changes it while the threads run; the rest
    // outlives them through the joins below.
    threads.emplace_back([&, i] {
      results[i] = remove_file_safekept_blocking(acc_cars() / ("c" + std::to_string(i) + ".json"),
                                                 c, BackupAction::Removed);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r);
  EXPECT_TRUE(c.pruned->load());
  EXPECT_EQ(list_backup_dirs(backups()).size(), 20u);
  const Manifest m = manifest_of(c);
  // Six threads update the same manifest. A missing entry would mean that two of them read it and
  // then wrote over each other.
  EXPECT_EQ(m.entries.size(), 6u);
  for (const auto& e : m.entries) EXPECT_EQ(e.action, BackupAction::Removed);
}

TEST_F(Removal, BlockingTurnsAnExceptionIntoARawMessage) {
  SafekeepContext c = context(FileBackup::Folder);
  // The file lies inside a livery folder, so keeping it calls the reader. The blocking variant
  // must catch what it throws and hand it back as a Status with the exception's text.
  c.read_livery = [](const fs::path&, LiveryRef&) { throw std::runtime_error("reader exploded"); };
  write_file(acc_liveries() / "L/x.png", "x");
  Status st = remove_file_safekept_blocking(acc_liveries() / "L/x.png", c, BackupAction::Removed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_key("backend.raw"));
  EXPECT_EQ(st.error().message.params.at("text").text, "reader exploded");
}

// Holds the process-wide flush hook for one scope, so a failed ASSERT that leaves the test early
// cannot leave it set. Do not nest two: the destructor clears the hook and does not restore an
// earlier one.
class FlushHook {
 public:
  explicit FlushHook(std::function<Status(const fs::path&)> hook) {
    platform::set_flush_hook(std::move(hook));
  }
  ~FlushHook() { platform::set_flush_hook(nullptr); }
};

// A rename cannot cross file systems, so the item is copied, flushed and then deleted. The hook
// runs at the flush, the one moment at which both the order and the copy can be observed.
TEST_F(Removal, AcrossFileSystemsTheCopyIsFlushedBeforeTheOriginalGoes) {
  OtherFileSystem other(root());
  if (other.path().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path file = acc_liveries() / "L/decals.png";
  const fs::path livery = evo_liveries() / "Evo";
  auto make_context = [&] {
    return make_safekeep_context(FileBackup::Folder, other.path(), areas(),
                                 read_livery_ref_for_test);
  };

  // Every flush sees the original still in place and the copy complete.
  std::vector<std::string> trace;
  {
    write_file(file, "old decals");
    write_file(livery / "a.png", "a");
    write_file(livery / "sub/b.png", "b");
    SafekeepContext c = make_context();
    // Declared after the context it captures by reference, so it is cleared before the context is
    // destroyed.
    FlushHook hook([&](const fs::path& p) -> Status {
      // Each copy is built under a hidden part name of the run folder.
      const bool file_copy = fs::is_regular_file(fs::symlink_status(p));
      EXPECT_EQ(p.parent_path(), c.run_folder());
      EXPECT_TRUE(p.filename().string().starts_with(".keeping-")) << p;
      trace.push_back(file_copy ? "file" : "folder");
      EXPECT_TRUE(fs::exists(file_copy ? file : livery)) << "the original went first";
      // For a folder, the nested sub/b.png is read: if it is complete at the flush, the copy went
      // below the top level before the original was touched.
      EXPECT_EQ(read_file(file_copy ? p : p / "sub/b.png"), file_copy ? "old decals" : "b");
      return ok_status();
    });
    ASSERT_TRUE(remove_file_safekept(c, file, BackupAction::Replaced));
    ASSERT_TRUE(remove_dir_safekept(c, livery));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(livery));
    EXPECT_EQ(read_file(c.run_folder() / "acc/liveries/L/decals.png"), "old decals");
    EXPECT_EQ(read_file(c.run_folder() / "ac-evo/liveries/Evo/sub/b.png"), "b");
    EXPECT_EQ(manifest_of(c).entries.size(), 2u);
  }
  // The folder holds two files, yet the hook runs once for it: the flush is requested per kept
  // item, not per file inside.
  EXPECT_EQ(trace, (std::vector<std::string>{"file", "folder"}));

  // A flush that fails: the original stays, no copy and no entry for it.
  {
    write_file(file, "newer decals");
    NothingLost guard({acc_liveries()}, other.path());
    SafekeepContext c = make_context();
    // Fails the flush with an I/O error after the copy was made. The copy may not be on disk for
    // good, so the original must stay and the copy must not get its final name.
    FlushHook hook([](const fs::path& p) -> Status { return AppError::io_path(EIO, p); });
    Status st = remove_file_safekept(c, file, BackupAction::Replaced);
    ASSERT_FALSE(st);
    EXPECT_EQ(to_message(st.error()).key, "backend.error.io");
    EXPECT_EQ(read_file(file), "newer decals");
    EXPECT_FALSE(fs::exists(c.run_folder() / "acc/liveries/L/decals.png"));
    EXPECT_FALSE(read_manifest(c.run_folder()).has_value());
    EXPECT_TRUE(guard.check());
  }

  // And without a hook the real flush works on the tmpfs.
  write_file(file, "last decals");
  SafekeepContext c = make_context();
  ASSERT_TRUE(remove_file_safekept(c, file, BackupAction::Replaced));
  EXPECT_EQ(read_file(c.run_folder() / "acc/liveries/L/decals.png"), "last decals");
}

TEST_F(Removal, ARunFolderNameIsTakenOnlyWhenTheFolderIsMade) {
  // Two runs within one second, the first keeping nothing: the second keeps
  // into the plain name, and "-2" stands only beside a run that exists.
  const std::string name = backup_run_name(1800000000);
  {
    SafekeepContext first = context(FileBackup::Folder, 1800000000);
    EXPECT_FALSE(first.run_folder_made());
  }
  SafekeepContext idle = context(FileBackup::Folder, 1800000000);  // still alive, keeps nothing
  SafekeepContext second = context(FileBackup::Folder, 1800000000);
  write_file(acc_liveries() / "L/a.png", "a");
  ASSERT_TRUE(remove_file_safekept(second, acc_liveries() / "L/a.png", BackupAction::Removed));
  EXPECT_EQ(second.run_folder(), backups() / name);
  // Trash mode needs a run folder too, for its manifest, so it competes for names like Folder
  // mode. The plain name is now taken by `second`, which leads to "-2".
  SafekeepContext third = context(FileBackup::Trash, 1800000000);
  write_file(acc_liveries() / "L/b.png", "b");
  ASSERT_TRUE(remove_file_safekept(third, acc_liveries() / "L/b.png", BackupAction::Removed));
  EXPECT_EQ(third.run_folder(), backups() / (name + "-2"));
  EXPECT_FALSE(idle.run_folder_made());
  std::set<std::string> runs;
  for (const auto& e : fs::directory_iterator(backups()))
    if (e.path() != manifests_lock_path(backups())) runs.insert(e.path().filename().string());
  EXPECT_EQ(runs, (std::set<std::string>{name, name + "-2"}));

  // The plain name pruned while its second lasts (many runs within it): a new
  // run never takes it back, as it would sort before "-2" and be the next to
  // be pruned while it is written.
  const std::string later = backup_run_name(1800000100);
  // Only "-2" is on disk and the plain name is free. The next run must still go past the highest
  // number, to "-3".
  fs::create_directories(backups() / (later + "-2"));  // another process's
  SafekeepContext fourth = context(FileBackup::Folder, 1800000100);
  write_file(acc_liveries() / "L/c.png", "c");
  ASSERT_TRUE(remove_file_safekept(fourth, acc_liveries() / "L/c.png", BackupAction::Removed));
  EXPECT_EQ(fourth.run_folder(), backups() / (later + "-3"));
}

// Makes a FIFO, a socket or a character device at `p`; false where refused.
bool make_special(const fs::path& p, const std::string& kind) {
  if (kind == "fifo") return ::mkfifo(p.c_str(), 0644) == 0;
  if (kind == "socket") return ::mknod(p.c_str(), S_IFSOCK | 0644, 0) == 0;
  return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;  // like /dev/null
}

TEST_F(Removal, AcrossFileSystemsFifosSocketsAndDevicesAreMadeAnewNeverOpened) {
  OtherFileSystem other(root());
  if (other.path().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  struct Case {
    std::string kind;
    mode_t type;
  };
  for (const Case& c :
       {Case{"fifo", S_IFIFO}, Case{"socket", S_IFSOCK}, Case{"chardev", S_IFCHR}}) {
    SCOPED_TRACE(c.kind);
    const fs::path livery = acc_liveries() / ("L-" + c.kind);
    write_file(livery / "decals.png", "decals");
    const fs::path special = livery / "sub" / c.kind;
    fs::create_directories(special.parent_path());
    if (!make_special(special, c.kind)) {
      std::printf("cannot make a %s here: skipped\n", c.kind.c_str());
      continue;
    }
    const fs::path single = acc_liveries() / ("single-" + c.kind);
    // The same kind has just been made on this file system, so a refusal here is a real failure
    // and no reason to skip.
    ASSERT_TRUE(make_special(single, c.kind));
    // A backups root per kind gives each pass its own manifest, which is why two entries are
    // expected at the end and not a growing number.
    SafekeepContext ctx = make_safekeep_context(FileBackup::Folder, other.path() / c.kind, areas(),
                                                read_livery_ref_for_test);
    // The removals answer: a copy that opened the FIFO would wait for a writer.
    auto done = std::async(std::launch::async, [&] {
      Status dir = remove_dir_safekept(ctx, livery);
      Status file = remove_file_safekept(ctx, single, BackupAction::Removed);
      return std::make_pair(dir, file);
    });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Opening a FIFO for writing lets a reader stuck in open continue, and closing it again
      // gives that reader end of file. O_NONBLOCK makes the open fail at once where nobody is
      // reading. Without this, wait() and the destructor of `done` would hang the test.
      for (const fs::path& p : {special, single}) {  // let a blocked open go
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      done.wait();
      FAIL() << "the removal waited on the " << c.kind;
    }
    const auto [dir, file] = done.get();
    ASSERT_TRUE(dir) << error_text(dir.error());
    ASSERT_TRUE(file) << error_text(file.error());
    const fs::path run = ctx.run_folder();
    EXPECT_EQ(read_file(run / "acc/liveries" / livery.filename() / "decals.png"), "decals");
    for (const fs::path& kept : {run / "acc/liveries" / livery.filename() / "sub" / c.kind,
                                 run / "acc/liveries" / single.filename()}) {
      struct stat st {};
      // lstat looks at the kept item itself without opening it or following a link; S_IFMT masks
      // off the permission bits so that just the type is compared.
      ASSERT_EQ(::lstat(kept.c_str(), &st), 0) << kept;
      EXPECT_EQ(st.st_mode & S_IFMT, c.type) << kept;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(livery)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(single)));
    EXPECT_EQ(manifest_of(ctx).entries.size(), 2u);
  }
}

// The text follows from the context's mode alone: nothing has been removed here, and no run folder
// is needed.
TEST_F(Removal, RemovalStatusByMode) {
  EXPECT_STREQ(removal_status(context(FileBackup::Trash)), "backend.status.movedToTrash");
  EXPECT_STREQ(removal_status(context(FileBackup::Folder)), "backend.status.movedToBackup");
}

}  // namespace
}  // namespace vk::test
