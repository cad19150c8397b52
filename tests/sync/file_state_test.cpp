// File, DDS and livery states of the evaluation, against real files.
#include <gtest/gtest.h>

#include <thread>

#include "livery_store/md5_memo.h"
#include "support/temp_dir.h"
#include "sync/detail/file_state.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Builds a file as the service would list it, with id and name alike and the MD5 of the given
// content. An empty url means that the service lists the file but offers no download. Comparing
// this content with what a test writes to disk decides the expected state.
File record(const std::string& id, const std::string& content, const std::string& url = "u") {
  File f;
  f.id = id;
  f.name = id;
  f.url = url;
  f.checksums.md5 = md5_hex(content);
  return f;
}

TEST(FileStates, OneFileAgainstTheDisk) {
  TempDir tmp;
  Md5Memo memo;
  write_file(tmp / "same.png", "abc");
  write_file(tmp / "other.png", "xyz");
  // Used below as if it were a folder. A path that goes through a regular file cannot exist, so
  // the evaluation has to call the file new and not report an error.
  write_file(tmp / "parent_is_file", "f");
  // Something exists at this path but cannot be read as a file, so the result is Failed and
  // neither New nor UpdatePending.
  fs::create_directories(tmp / "a_folder");

  File upper = record("same.png", "abc");
  // Turns the hex letters to upper case and leaves the digits, so this case passes only if digests
  // are compared without regard to case.
  for (auto& c : upper.checksums.md5) c = static_cast<char>(std::toupper(c));
  File no_md5 = record("same.png", "abc");
  // Without a digest nothing proves that the disk is current, so the file counts as pending
  // although its content is the same.
  no_md5.checksums.md5.clear();

  struct Case {
    const char* what;
    File file;
    fs::path path;
    FileStatus status;
    const char* key;
  } cases[] = {
      {"same content", record("same.png", "abc"), tmp / "same.png", FileStatus::Unchanged,
       "backend.status.unchanged"},
      {"md5 in upper case", upper, tmp / "same.png", FileStatus::Unchanged,
       "backend.status.unchanged"},
      {"other content", record("other.png", "abc"), tmp / "other.png", FileStatus::UpdatePending,
       "backend.status.updatePending"},
      {"empty md5", no_md5, tmp / "same.png", FileStatus::UpdatePending,
       "backend.status.updatePending"},
      {"missing", record("new.png", "n"), tmp / "new.png", FileStatus::New,
       "backend.status.fileNew"},
      {"parent is a file", record("x", "n"), tmp / "parent_is_file" / "x", FileStatus::New,
       "backend.status.fileNew"},
      {"no url, present", record("same.png", "abc", ""), tmp / "same.png",
       FileStatus::RemovalPending, "backend.status.removalPending"},
      {"no url, absent", record("gone.png", "", ""), tmp / "gone.png", FileStatus::Empty,
       "backend.status.noFile"},
      {"a folder in its place", record("a_folder", "abc"), tmp / "a_folder", FileStatus::Failed,
       "backend.error.io"},
  };
  for (const auto& c : cases) {
    const FileState s = evaluate_livery_file(c.file.id, c.file, c.path, memo);
    EXPECT_EQ(s.status, c.status) << c.what;
    EXPECT_EQ(s.status_message.key, c.key) << c.what;
    // The local path is filled in for every case, also when the file is absent or the evaluation
    // failed.
    EXPECT_EQ(s.local_path, c.path) << c.what;
    // A plain evaluation leaves this flag unset, even for UpdatePending. It is
    // mark_changed_in_game that sets it, as the ChangedInGame test shows.
    EXPECT_FALSE(s.update_available) << c.what;
  }
}

TEST(FileStates, IdWithPathSeparatorIsLeftOut) {
  TempDir tmp;
  Md5Memo memo;
  // Four of the five ids are dropped: two contain a slash, one a backslash and one is empty. The
  // backslash counts on every platform, also where it is an ordinary character in a name.
  std::vector<File> files{record("ok.png", "a"), record("../x.png", "a"), record("a/b", "a"),
                          record("a\\b", "a"), record("", "a")};
  const auto states = evaluate_file_list(files, tmp.path(), memo);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].name, "ok.png");
}

TEST(FileStates, ChangedInGame) {
  TempDir tmp;
  Md5Memo memo;
  write_file(tmp / "car.json", "mine");
  const File service = record("car.json", "service v2");
  // mark_changed_in_game alters the state it is given, so each step below starts from a fresh one.
  // That one is UpdatePending, as "mine" differs from "service v2".
  auto pending = [&] { return evaluate_livery_file("car.json", service, tmp / "car.json", memo); };

  FileState untouched = pending();
  // The installed digest equals the one on disk, so the user changed nothing and the normal update
  // may go ahead.
  mark_changed_in_game(untouched, InstalledFile{tmp / "car.json", md5_hex("mine")}, memo);
  EXPECT_EQ(untouched.status, FileStatus::UpdatePending);

  FileState changed = pending();
  // Three different contents: the disk has "mine", the record "installed" and the service "service
  // v2". Disk against record gives Modified, record against service gives the available update.
  mark_changed_in_game(changed, InstalledFile{tmp / "car.json", md5_hex("installed")}, memo);
  EXPECT_EQ(changed.status, FileStatus::Modified);
  EXPECT_TRUE(changed.update_available);
  EXPECT_EQ(changed.status_message.key, "backend.status.changedInGame");

  FileState same_version = pending();
  // The user changed the file, but the version installed is the one the service still has, so
  // there is nothing newer to offer.
  mark_changed_in_game(same_version, InstalledFile{tmp / "car.json", md5_hex("service v2")}, memo);
  EXPECT_EQ(same_version.status, FileStatus::Modified);
  EXPECT_FALSE(same_version.update_available);

  FileState never_installed = pending();
  // With no record the file cannot be shown to be the client's own, so it is treated as changed by
  // the user, with the service's version offered as an update.
  mark_changed_in_game(never_installed, std::nullopt, memo);
  EXPECT_EQ(never_installed.status, FileStatus::Modified);
  EXPECT_TRUE(never_installed.update_available);
}

TEST(FileStates, LocalDdsNames) {
  struct Case {
    const char* name;
    // Empty means the name must be rejected. The accepted levels here are 0 to 2: a sign is
    // allowed, so "+1" gives 1 and "-0" gives 0, while "-1", 3 and a space after the digit are
    // refused.
    std::optional<int> level;
  } cases[] = {{"decals_01.dds", 1},  {"decals_+1.dds", 1}, {"decals_-0.dds", 0},
               {"sponsors_2.dds", 2}, {"decals_3.dds", {}}, {"decals_.dds", {}},
               {"decals_x.dds", {}},  {"decals_1.png", {}}, {"other_1.dds", {}},
               {"decals_-1.dds", {}}, {"decals_1 .dds", {}}};
  for (const auto& c : cases) {
    const auto parsed = parse_local_dds_name(c.name);
    if (c.level) {
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(parsed->second, *c.level) << c.name;
    } else {
      EXPECT_FALSE(parsed) << c.name;
    }
  }
}

TEST(FileStates, Summary) {
  auto with = [](std::vector<FileStatus> statuses, bool dds_pending = false) {
    LiveryState item;
    for (auto s : statuses) {
      FileState f;
      f.name = "f";
      f.status = s;
      item.livery_files.push_back(f);
    }
    // A default DdsFile is enough to count as pending work. Its fields play no part in this test.
    if (dds_pending) item.dds_files.push_back(DdsFile{});
    return summarize_livery_status(item);
  };
  using S = FileStatus;
  // One file already in place turns a new livery into an update. LiveryStatus::New needs all of
  // its files to be new, as in the next line.
  EXPECT_EQ(with({S::New, S::Unchanged}).first, LiveryStatus::UpdatePending);
  EXPECT_EQ(with({S::New, S::New}).first, LiveryStatus::New);
  EXPECT_EQ(with({S::Unchanged, S::RemovalPending}).first, LiveryStatus::UpdatePending);
  // A single failed file outweighs the pending work of the others.
  EXPECT_EQ(with({S::Unchanged, S::Failed, S::New}).second.key, "backend.status.evaluationFailed");
  EXPECT_EQ(with({}).second.key, "backend.status.noChanges");
  // Modified and Local files are left alone by a sync, so they do not make the livery pending.
  EXPECT_EQ(with({S::Unchanged, S::Modified, S::Local}).first, LiveryStatus::Unchanged);
  // The files alone would give no changes, so the message comes from the DDS entry.
  EXPECT_EQ(with({S::Unchanged}, true).second.key, "backend.status.ddsPending");
}

// The test framework builds a new fixture for each test, so every test starts with an empty folder
// and an empty memo.
class AccEvaluation : public ::testing::Test {
 protected:
  TempDir tmp;
  Md5Memo memo;
  // Initialised from tmp, so it has to stay declared after it: members are built in the order of
  // their declaration.
  AccFolders acc{tmp / "docs", tmp / "liveries", tmp / "cars"};

  LiveryState item(const std::string& folder, std::vector<File> files) {
    LiveryState s;
    s.id = 1;
    s.livery.id = 1;
    s.livery.folder_name = folder;
    s.livery.files = std::move(files);
    return s;
  }
  // By default no DDS levels are chosen, PNG files count and generation is on. The arguments are
  // passed on in another order than they are taken here, so take care when adding one.
  LiveryState eval(LiveryState s, std::vector<Variant> levels = {}, bool dds_only = false,
                   bool generate = true) {
    return evaluate_dds_files(std::move(s), dds_only, generate, acc, memo, levels, {});
  }
};

TEST_F(AccEvaluation, BadFolderNamesFailAndTouchNothing) {
  // Matches the record by name and content. If an empty folder name were joined to the root, this
  // file would be found and the livery would look up to date.
  write_file(tmp / "liveries" / "decals.png", "root");
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {{"..", "backend.status.invalidFolder"},
               {"a/b", "backend.status.invalidFolder"},
               {"a\\b", "backend.status.invalidFolder"},
               {"", "backend.status.noFolderName"},
               {"  ", "backend.status.noFolderName"}};
  for (const auto& c : cases) {
    const auto s = eval(item(c.name, {record("decals.png", "root")}), {Variant{1}});
    EXPECT_EQ(s.status, LiveryStatus::Failed) << c.name;
    EXPECT_EQ(s.status_message.key, c.key) << c.name;
    EXPECT_TRUE(s.folder.empty()) << c.name;
    EXPECT_TRUE(s.livery_files.empty()) << c.name;
    EXPECT_TRUE(s.dds_files.empty()) << c.name;
  }
  EXPECT_EQ(memo.size(), 0u);  // nothing was even read
}

TEST_F(AccEvaluation, DdsTargets) {
  const fs::path folder = tmp / "liveries" / "l1";
  write_file(folder / "decals.png", "png");
  write_file(folder / "decals_0.dds", "dds");
  // decals_0.dds is older than the PNG by one second.
  fs::last_write_time(folder / "decals_0.dds",
                      fs::last_write_time(folder / "decals.png") - std::chrono::seconds(1));
  // decals_2.dds is offered by the service, so it is no target.
  File offered = record("decals_2.dds", "x");
  const auto s = eval(item("l1", {record("decals.png", "png"), offered}),
                      {Variant{0}, Variant{1}, Variant{2}});
  // Of the three levels asked for, level 2 drops out, which leaves 0 with a stale file and 1 with
  // none.
  ASSERT_EQ(s.dds_files.size(), 2u);
  EXPECT_EQ(s.dds_files[0].name, "decals_0.dds");
  EXPECT_EQ(s.dds_files[0].status_message.key, "backend.status.ddsSourceNewer");
  EXPECT_EQ(s.dds_files[1].name, "decals_1.dds");
  EXPECT_EQ(s.dds_files[1].status_message.key, "backend.status.ddsMissing");
  EXPECT_EQ(s.dds_files[1].source, "decals.png");
  EXPECT_EQ(s.dds_files[1].variant, 1);
  EXPECT_EQ(s.status, LiveryStatus::UpdatePending);
  EXPECT_EQ(s.status_message.key, "backend.status.changes");  // decals_2.dds is new

  // With equal times the DDS file counts as current, so the PNG must be strictly newer to cause a
  // new conversion.
  fs::last_write_time(folder / "decals_0.dds", fs::last_write_time(folder / "decals.png"));
  const auto equal_times = eval(item("l1", {record("decals.png", "png")}), {Variant{0}});
  EXPECT_EQ(equal_times.dds_files[0].status, DdsStatus::UpToDate);
  EXPECT_EQ(equal_times.status, LiveryStatus::Unchanged);
}

TEST_F(AccEvaluation, LocalDdsFilesListedWithoutUrl) {
  const fs::path folder = tmp / "liveries" / "l1";
  write_file(folder / "decals.png", "png");
  write_file(folder / "decals_1.dds", "a");
  write_file(folder / "decals_0.dds", "b");
  write_file(folder / "decals_3.dds", "c");
  // All three DDS files lack a url, yet their fates differ. Level 1 is among the chosen levels, so
  // the client makes it. Level 0 is valid but not chosen, so it stays as a local file. Level 3 is
  // no valid level, so it is treated like any withdrawn file and awaits removal.
  const auto s = eval(item("l1", {record("decals.png", "png"), record("decals_1.dds", "", ""),
                                  record("decals_0.dds", "", ""), record("decals_3.dds", "", "")}),
                      {Variant{1}});
  ASSERT_EQ(s.livery_files.size(), 4u);
  EXPECT_EQ(s.livery_files[1].status_message.key, "backend.status.ddsByClient");
  EXPECT_EQ(s.livery_files[2].status_message.key, "backend.status.ddsFromPng");
  EXPECT_EQ(s.livery_files[2].status, FileStatus::Local);
  EXPECT_EQ(s.livery_files[3].status, FileStatus::RemovalPending);
  EXPECT_EQ(s.livery_files[3].status_message.key, "backend.status.removalPending");
}

TEST_F(AccEvaluation, DdsOnlyWithoutGenerationSkipsPngOnlyLiveries) {
  write_file(tmp / "liveries" / "l1" / "decals.png", "png");
  // DDS files only and no generation: the livery offers just a PNG, so there is no way to get a
  // DDS file and it is skipped instead of failing.
  const auto s = eval(item("l1", {record("decals.png", "png")}), {}, true, false);
  EXPECT_EQ(s.status, LiveryStatus::Skipped);
  EXPECT_EQ(s.status_message.key, "backend.status.missingDds");
  EXPECT_EQ(s.status_message.params.at("file").text, "decals_1.dds");
}

TEST_F(AccEvaluation, TouchedFileIsHashedOnceMore) {
  const fs::path p = tmp / "liveries" / "l1" / "decals.png";
  write_file(p, "png");
  EXPECT_EQ(eval(item("l1", {record("decals.png", "png")})).status, LiveryStatus::Unchanged);
  // Moves the time by 5 seconds without touching the content. The remembered digest no longer fits
  // the file's time, but hashing it again gives the same result, so the livery stays unchanged.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  EXPECT_EQ(eval(item("l1", {record("decals.png", "png")})).status, LiveryStatus::Unchanged);
  // The new digest takes the place of the old entry for this path, so the memo does not grow with
  // each touch.
  EXPECT_EQ(memo.size(), 1u);
}

}  // namespace
}  // namespace vk
