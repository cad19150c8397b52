#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/trash.h"
#include "safekeep/remove.h"
#include "support/nothing_lost.h"
#include "support/process_tags.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// The hidden name a restore would copy an item under beside its path.
fs::path part_beside(const platform::TrashItem& item) {
  return item.original.parent_path() / (".restore-part-" + item.name);
}

class Trash : public SafekeepWorld {
 protected:
  std::string env() const { return "XDG_DATA_HOME=" + quoted(root() / "xdg") + " "; }
};

TEST(TrashInfo, PathEncodingAndDates) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b.png", "/a/b.png"},
      {"/a b/100%.png", "/a%20b/100%25.png"},
      {"/ü/x", "/%C3%BC/x"},
      {"/a\\b:c?#", "/a%5Cb%3Ac%3F%23"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(platform::trash_encode_path(plain), encoded);
    EXPECT_EQ(platform::trash_decode_path(encoded), plain);
  }
  EXPECT_EQ(platform::trash_decode_path("/a%zz%4"), "/a%zz%4");
  EXPECT_FALSE(platform::trash_decode_path("/a%00b"));
  for (std::int64_t t : {0LL, 1767322245LL, 1782000000LL})
    EXPECT_EQ(platform::parse_trash_date(platform::trash_date_text(t)), t);
  EXPECT_FALSE(platform::parse_trash_date("yesterday"));
}

TEST_F(Trash, ItemsOfTrashCliAreUnderstoodAndPutBack) {
  const fs::path file = root() / "data/a b%.txt";
  write_file(file, "from trash-cli");
  const std::int64_t before = platform::unix_now();
  ASSERT_EQ(std::system((env() + "trash-put " + quoted(file)).c_str()), 0);
  ASSERT_FALSE(fs::exists(file));
  auto items = platform::list_trash();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const auto& item = (*items)[0];
  EXPECT_EQ(item.original, file);
  EXPECT_GE(item.deleted, before - 1);
  EXPECT_LE(item.deleted, platform::unix_now() + 1);
  ASSERT_TRUE(platform::restore_from_trash(item, part_beside(item)));
  EXPECT_EQ(read_file(file), "from trash-cli");
  EXPECT_FALSE(fs::exists(item.info()));
  // trash-list also shows the /dev/shm trash, which a test running beside this
  // one may be using; only our item must be gone.
  const std::string listed = run_output(env() + "trash-list 2>&1");
  EXPECT_EQ(listed.find(file.string()), std::string::npos) << listed;
}

TEST_F(Trash, OurItemsAreRestoredByTrashCli) {
  const fs::path folder = root() / "data/Some Livery";
  write_file(folder / "decals.png", "d");
  auto item = platform::move_to_trash(folder);
  ASSERT_TRUE(item) << item.error().detail;
  EXPECT_FALSE(fs::exists(folder));
  const std::string listed = run_output(env() + "trash-list 2>&1");
  EXPECT_NE(listed.find(folder.string()), std::string::npos) << listed;
  run_output("cd " + quoted(root() / "data") + " && echo 0 | " + env() + "trash-restore " +
             quoted(root() / "data") + " 2>&1");
  EXPECT_EQ(read_file(folder / "decals.png"), "d");
}

TEST_F(Trash, PutBackNeverReplacesAndNamesDoNotCollide) {
  const fs::path file = root() / "data/x.json";
  write_file(file, "first");
  auto first = platform::move_to_trash(file);
  ASSERT_TRUE(first);
  write_file(file, "second");
  auto second = platform::move_to_trash(file);
  ASSERT_TRUE(second);
  EXPECT_NE(first->name, second->name);
  write_file(file, "third, standing there");
  Status st = platform::restore_from_trash(*first, part_beside(*first));
  ASSERT_FALSE(st);
  EXPECT_EQ(read_file(file), "third, standing there");
  EXPECT_EQ(read_file(first->file()), "first");
  fs::remove(file);
  ASSERT_TRUE(platform::restore_from_trash(*first, part_beside(*first)));
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(read_file(second->file()), "second");
}

// An item on another file system goes to the trash of that file system's top
// directory, with its path relative to it.
TEST_F(Trash, TopDirectoryTrashOfAnotherFileSystem) {
  struct stat shm {
  }, home{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root().c_str(), &home) != 0 ||
      shm.st_dev == home.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string tmpl = "/dev/shm/vk-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path top_trash = fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid()));
  const bool had_trash = fs::exists(top_trash);
  const fs::path file = dir / "car.json";
  write_file(file, "on tmpfs");

  auto item = platform::move_to_trash(file);
  ASSERT_TRUE(item) << item.error().detail;
  EXPECT_EQ(item->trash_dir.parent_path(), "/dev/shm");
  const std::string info = read_file(item->info());
  EXPECT_NE(
      info.find("Path=" +
                platform::trash_encode_path(file.lexically_relative("/dev/shm").string()) + "\n"),
      std::string::npos)
      << info;
  EXPECT_EQ(info.find("Path=/"), std::string::npos);
  EXPECT_NE(run_output(env() + "trash-list 2>&1").find(file.string()), std::string::npos);

  auto items = platform::list_trash(file);
  ASSERT_TRUE(items);
  bool found = false;
  for (const auto& i : *items)
    if (i.original == file) {
      found = true;
      ASSERT_TRUE(platform::restore_from_trash(i, part_beside(i)));
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(read_file(file), "on tmpfs");
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!had_trash) fs::remove_all(top_trash, ec);
}

TEST_F(Trash, NothingLostSeesLossesAndKeptCopies) {
  write_file(acc_cars() / "kept-trash.json", "t");
  write_file(acc_cars() / "kept-folder.json", "f");
  write_file(acc_cars() / "declared.json", "d");
  write_file(acc_cars() / "cache.texturemips", "c");
  write_file(acc_cars() / "lost.json", "l");
  write_file(acc_cars() / "unlisted.json", "u");
  write_file(acc_cars() / "changed.json", "before");
  NothingLost guard({acc_cars()}, backups());
  EXPECT_EQ(guard.recorded(), 7u);

  ASSERT_TRUE(remove_file_safekept(context(FileBackup::Trash), acc_cars() / "kept-trash.json",
                                   BackupAction::Removed));
  ASSERT_TRUE(remove_file_safekept(context(FileBackup::Folder), acc_cars() / "kept-folder.json",
                                   BackupAction::Removed));
  fs::remove(acc_cars() / "declared.json");
  fs::remove(acc_cars() / "cache.texturemips");
  fs::remove(acc_cars() / "lost.json");
  // A kill between the move and the record: the copy lies in a run without an entry.
  fs::create_directories(backups() / backup_run_name(5));
  fs::rename(acc_cars() / "unlisted.json", backups() / backup_run_name(5) / "unlisted.json");
  write_file(acc_cars() / "changed.json", "after");

  guard.allow_removed(acc_cars() / "declared.json");
  guard.allow_removed_if([](const fs::path& p) { return p.extension() == ".texturemips"; });
  auto lost = guard.lost();
  ASSERT_EQ(lost.size(), 3u);
  EXPECT_NE(lost[0].find("changed.json"), std::string::npos);
  EXPECT_NE(lost[1].find("lost.json"), std::string::npos);
  EXPECT_NE(lost[2].find("unlisted.json"), std::string::npos);
  guard.allow_unlisted_in_runs();
  EXPECT_EQ(guard.lost().size(), 2u);
  EXPECT_FALSE(guard.check());
}

// An item whose original path lies on another file system than its Trash
// folder comes back through the part name it is given, on the disk before it
// takes the real name: a kill at any step leaves the real name empty or
// whole, and anything partial only under that part name (which the restore's
// journal names, so the next run takes it back).
TEST_F(Trash, PutBackAcrossFileSystemsGoesThroughTheGivenPart) {
  OtherFileSystem other(root());
  if (other.path().empty()) GTEST_SKIP() << "no tmpfs on another file system";
  for (const bool dir : {false, true}) {
    bool finished = false;
    for (int n = 1; n < 30 && !finished; ++n) {
      SCOPED_TRACE(std::string(dir ? "folder" : "file") + ", killed before step " +
                   std::to_string(n));
      const fs::path original = other.path() / "data" / "decals.png";
      std::error_code ec;
      fs::remove_all(other.path() / "data", ec);
      fs::remove_all(trash(), ec);
      fs::create_directories(original.parent_path());
      platform::TrashItem item{original, platform::unix_now(), trash(), "decals.png"};
      if (dir) {
        write_file(item.file() / "a.png", "a");
        write_file(item.file() / "sub" / "b.png", "b");
      } else {
        write_file(item.file(), "the kept bytes");
      }
      write_file(item.info(), "[Trash Info]\nPath=" + platform::trash_encode_path(original) +
                                  "\nDeletionDate=" + platform::trash_date_text(item.deleted) +
                                  "\n");
      const std::string want = dir ? "a;b" : "the kept bytes";
      auto content = [dir](const fs::path& p) {
        return dir ? read_file(p / "a.png") + ";" + read_file(p / "sub" / "b.png") : read_file(p);
      };
      const fs::path part = part_beside(item);
      const pid_t pid = ::fork();
      if (pid == 0) {
        int count = 0;
        platform::set_step_hook([&](std::string_view) {
          if (++count == n) ::raise(SIGKILL);
        });
        ::_exit(platform::restore_from_trash(item, part) ? 0 : 3);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      finished = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      if (finished) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
      const bool back = fs::exists(fs::symlink_status(original));
      if (back) {
        EXPECT_EQ(content(original), want);
      }
      if (!back || fs::exists(fs::symlink_status(item.file()))) {
        EXPECT_EQ(content(item.file()), want) << "the item left the Trash before it was back";
      }
      // Nothing else appeared beside the original.
      for (const auto& e : fs::directory_iterator(original.parent_path()))
        EXPECT_TRUE(e.path() == original || e.path() == part) << e.path();
      if (finished) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(item.file())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(item.info())));
      }
    }
    EXPECT_TRUE(finished);
  }
}

// The info file of an item whose move into the Trash a killed keep left
// behind is dropped only when the item bears the name our keeps give an item
// of that path, its maker is gone (or is this process, holding no
// reservation), and the trash folder is reached through no link. Any other
// info stays: another program's item of the same path may be on its way in.
TEST_F(Trash, OnlyTheInfoOfAnItemOfOursThatNeverArrivedIsDropped) {
  LiveChild live;
  const platform::ProcessTag gone = ended_tag();
  // About 250 bytes, where the longest stem a slot takes (room for ".trashinfo")
  // would end inside a two-byte character: the cut stops before it.
  const std::size_t room = platform::kMaxOwnStem - std::string(".trashinfo").size();
  const std::string cut(room - 1, 'a');
  std::string long_name = cut;
  while (long_name.size() + 2 <= 250) long_name += "\xC3\xA9";  // é
  enum class Layout { Real, TrashLinked, FilesLinked, InfoLinked };
  struct Case {
    std::string what;
    std::string original;  // its name in the data folder
    std::string item;      // the name in files/ that the entry records
    Layout layout;
    bool dropped;
  };
  const std::vector<Case> cases{
      {"ours, its keep gone", "decals.png", own_form("decals.png", gone), Layout::Real, true},
      {"ours, of this process, nothing reserved", "decals.png",
       own_form("decals.png", platform::own_tag()), Layout::Real, true},
      {"ours, a long name cut as a slot cuts it", long_name, own_form(cut, gone), Layout::Real,
       true},
      {"a long name cut elsewhere", long_name, own_form(cut.substr(0, cut.size() - 2), gone),
       Layout::Real, false},
      {"a plain name: another program's item", "decals.png", "decals.png", Layout::Real, false},
      {"another program's numbered name", "decals.png", "decals.2.png", Layout::Real, false},
      {"our form for another name", "decals.png", own_form("notes.txt", gone), Layout::Real, false},
      {"our form, its keep still running", "decals.png", own_form("decals.png", live.tag()),
       Layout::Real, false},
      {"the trash folder is a link", "decals.png", own_form("decals.png", gone),
       Layout::TrashLinked, false},
      {"its files/ is a link", "decals.png", own_form("decals.png", gone), Layout::FilesLinked,
       false},
      {"its info/ is a link", "decals.png", own_form("decals.png", gone), Layout::InfoLinked,
       false},
  };
  const std::int64_t now = platform::unix_now();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = root() / ("xdg-" + std::to_string(n));
    const fs::path elsewhere = root() / ("elsewhere-" + std::to_string(n++));
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const fs::path trash = data / "Trash";
    fs::create_directories(data);
    fs::create_directories(elsewhere / "files");
    fs::create_directories(elsewhere / "info");
    if (c.layout == Layout::TrashLinked) {
      fs::create_directory_symlink(elsewhere, trash);
    } else {
      fs::create_directories(trash);
      if (c.layout == Layout::FilesLinked)
        fs::create_directory_symlink(elsewhere / "files", trash / "files");
      else
        fs::create_directories(trash / "files");
      if (c.layout == Layout::InfoLinked)
        fs::create_directory_symlink(elsewhere / "info", trash / "info");
      else
        fs::create_directories(trash / "info");
    }
    const fs::path original = root() / "data" / c.original;
    const fs::path info = trash / "info" / (c.item + ".trashinfo");
    write_file(info, "[Trash Info]\nPath=" + platform::trash_encode_path(original.string()) +
                         "\nDeletionDate=" + platform::trash_date_text(now) + "\n");
    EXPECT_EQ(platform::drop_orphan_trash_info(trash / "files" / c.item, original, now), c.dropped);
    EXPECT_NE(fs::exists(info), c.dropped);
  }
}

}  // namespace
}  // namespace vk::test
