#include "platform/fs.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <filesystem>

#include "support/process_tags.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(PartPath, BesideTheFileAndNeverOutsideAPathWithoutAName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/x/a.dds", "/x/a.dds.part"},
      {"/x/a", "/x/a.part"},
      {"ac-evo-liveries.json", "ac-evo-liveries.json.part"},
      {"/x/a/", "/x/a.part"},
      {"/x/..", "/x/../.part"},
      {"/", "/.part"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::part_path(c.in), fs::path(c.out)) << c.in;
}

// The guarantees of the atomic writer, one case per thing in the way at the
// bare part name (what an older client wrote): the writer uses a part name of
// its own, so whatever stands there is neither followed nor removed.
TEST(AtomicWrite, WhateverIsInTheWayTheDestinationIsEitherOldOrNew) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dest, const fs::path& outside)> plant;
    std::function<bool(const fs::path& part)> still_there;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {},
       [](const fs::path& p) { return !fs::exists(fs::symlink_status(p)); }},
      {"a leftover part file",
       [](const fs::path& d, const fs::path&) {
         write_file(platform::part_path(d), "stale bytes, longer");
       },
       [](const fs::path& p) { return read_file(p) == "stale bytes, longer"; }},
      {"a link at the part name",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o, platform::part_path(d)); },
       [](const fs::path& p) { return fs::is_symlink(p); }},
      {"a dangling link at the part name",
       [](const fs::path& d, const fs::path& o) {
         fs::create_symlink(o.parent_path() / "nowhere", platform::part_path(d));
       },
       [](const fs::path& p) { return fs::is_symlink(p); }},
      {"a folder at the part name",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(platform::part_path(d));
         write_file(platform::part_path(d) / "inside", "in");
       },
       [](const fs::path& p) { return read_file(p / "inside") == "in"; }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path dest = dir / "game" / "state.json";
    const fs::path outside = dir / "outside" / "precious.txt";
    write_file(dest, "old");
    write_file(outside, "precious");
    c.plant(dest, outside);
    Status st = platform::write_file_atomic(dest, "new");
    EXPECT_TRUE(st.ok()) << c.what;
    EXPECT_EQ(read_file(dest), "new") << c.what;
    EXPECT_EQ(read_file(outside), "precious") << c.what;
    EXPECT_FALSE(fs::is_symlink(dest)) << c.what;
    EXPECT_TRUE(c.still_there(platform::part_path(dest))) << c.what;
    EXPECT_TRUE(test::own_parts_of(dest).empty()) << c.what;
  }
}

TEST(AtomicWrite, FailuresLeaveNoPartFile) {
  TempDir dir;
  // The parent is a file.
  write_file(dir / "plain", "x");
  Status st = platform::write_file_atomic(dir / "plain" / "a.json", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  EXPECT_EQ(read_file(dir / "plain"), "x");
  // The destination is a folder: the rename fails, the folder stays.
  fs::create_directories(dir / "dest");
  write_file(dir / "dest" / "inside", "in");
  st = platform::write_file_atomic(dir / "dest", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(read_file(dir / "dest" / "inside"), "in");
  EXPECT_TRUE(test::own_parts_of(dir / "dest").empty());
  // The mode is applied to the new file, whatever the umask.
  ASSERT_TRUE(platform::write_file_atomic(dir / "secret.ini", "k=v", 0600));
  EXPECT_EQ(fs::status(dir / "secret.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicWrite, AFullDiskKeepsTheOldFileAndLeavesNoPartFile) {
  TempDir dir;
  const fs::path dest = dir / "state.json";
  write_file(dest, "old");
  // A file size limit makes every write past it fail as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = platform::write_file_atomic(dest, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  EXPECT_EQ(read_file(dest), "old");
  EXPECT_TRUE(test::own_parts_of(dest).empty());
}

TEST(PartFile, DiscardedUnlessCommittedAndKeptWhenAsked) {
  TempDir dir;
  const fs::path dest = dir / "f.bin";
  {
    auto part = platform::PartFile::create(dest);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->append("abc"));
    EXPECT_EQ(test::own_parts_of(dest), std::vector<fs::path>{part->part()});
  }  // dropped without a commit
  EXPECT_TRUE(test::own_parts_of(dest).empty());
  EXPECT_FALSE(fs::exists(dest));

  auto part = platform::PartFile::create(dest);
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->append("ab"));
  ASSERT_TRUE(part->append("cd"));
  auto kept = part->keep();
  ASSERT_TRUE(kept);
  EXPECT_EQ(test::own_parts_of(dest), std::vector<fs::path>{*kept});
  EXPECT_EQ(platform::parse_own_name(kept->filename().string())->tag, platform::own_tag());
  EXPECT_EQ(read_file(*kept), "abcd");
  EXPECT_FALSE(part->append("more"));  // closed
  EXPECT_FALSE(part->commit());
  EXPECT_EQ(read_file(*kept), "abcd");
}

// A commit left to the write-back still swaps the whole file in one step and
// never writes through a link; syncing a file never follows one either.
TEST(PartFile, UnsyncedCommitReplacesInOneStep) {
  TempDir dir;
  const fs::path dest = dir / "velmora.toml";
  const fs::path outside = dir / "outside.txt";
  write_file(dest, "old");
  write_file(outside, "precious");
  fs::create_symlink(outside, platform::part_path(dest));
  auto part = platform::PartFile::create(dest);
  ASSERT_TRUE(part);
  // Large enough to start the early write-out on the way.
  const std::string big(600 * 1024, 'n');
  ASSERT_TRUE(part->append(big));
  EXPECT_EQ(read_file(dest), "old");  // nothing visible before the commit
  ASSERT_TRUE(part->commit(platform::Durability::Unsynced));
  EXPECT_EQ(read_file(dest), big);
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_TRUE(fs::is_symlink(platform::part_path(dest)));  // not ours: left as it is
  EXPECT_TRUE(test::own_parts_of(dest).empty());

  ASSERT_TRUE(platform::write_file_atomic(dest, "small", 0600, platform::Durability::Unsynced));
  EXPECT_EQ(read_file(dest), "small");
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A failed unsynced commit keeps the destination too.
  fs::create_directories(dir / "folder" / "inside");
  EXPECT_FALSE(
      platform::write_file_atomic(dir / "folder", "x", 0644, platform::Durability::Unsynced));
  EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
  EXPECT_TRUE(test::own_parts_of(dir / "folder").empty());

  auto kept = platform::PartFile::create(dir / "k.bin");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->append("kept"));
  auto kept_path = kept->keep(platform::Durability::Unsynced);
  ASSERT_TRUE(kept_path);
  EXPECT_EQ(read_file(*kept_path), "kept");

  EXPECT_TRUE(platform::sync_file(dest));
  fs::create_symlink(dest, dir / "link");
  EXPECT_FALSE(platform::sync_file(dir / "link"));
  EXPECT_FALSE(platform::sync_file(dir / "missing"));
}

TEST(FileHelpers, RemoveEntryKindRenameAndRandomBytes) {
  TempDir dir;
  write_file(dir / "target", "t");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directories(dir / "folder");

  using platform::EntryKind;
  EXPECT_EQ(*platform::entry_kind(dir / "link", false), EntryKind::Link);
  EXPECT_EQ(*platform::entry_kind(dir / "link", true), EntryKind::File);
  EXPECT_EQ(*platform::entry_kind(dir / "folder", false), EntryKind::Folder);
  EXPECT_EQ(*platform::entry_kind(dir / "none", false), EntryKind::None);
  EXPECT_EQ(*platform::entry_kind(dir / "target" / "below", true), EntryKind::None);

  // A link goes, its target stays; a folder is refused; nothing there is false.
  EXPECT_TRUE(*platform::remove_file(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "t");
  EXPECT_FALSE(*platform::remove_file(dir / "link"));
  EXPECT_FALSE(platform::remove_file(dir / "folder"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));

  ASSERT_TRUE(platform::rename(dir / "target", dir / "moved"));
  EXPECT_EQ(read_file(dir / "moved"), "t");
  EXPECT_FALSE(platform::rename(dir / "target", dir / "again"));

  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(platform::random_bytes(a, sizeof a));
  ASSERT_TRUE(platform::random_bytes(b, sizeof b));
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
}

}  // namespace
}  // namespace vk
