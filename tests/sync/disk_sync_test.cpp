// The run's disk syncer: every file handed over is synced before finish()
// returns, and a file that cannot be synced comes back with its livery, so
// the run does not report that livery synced.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"
#include "sync/detail/disk_sync.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

TEST(DiskSyncer, GivesTheFilesThatCouldNotBeSyncedWithTheirLivery) {
  test::TempDir dir;
  test::write_file(dir / "a/1.png", "one");
  test::write_file(dir / "b/2.png", "two");
  test::write_file(dir / "elsewhere.png", "target");
  // A link at a file's place is not synced through (nor is its target touched),
  // a file gone meanwhile cannot be synced.
  fs::create_symlink(dir / "elsewhere.png", dir / "b/link.png");

  for (std::size_t threads : {0u, 1u, 8u}) {
    DiskSyncer disk(threads);
    disk.add_file(dir / "a/1.png", 1);
    disk.add_file(dir / "b/2.png", 2);
    disk.add_file(dir / "b/link.png", 2);
    disk.add_file(dir / "c/gone.png", 3);
    disk.add_folder(dir / "a");
    disk.sync_folder_soon(dir / "b");
    std::vector<DiskSyncer::Failure> lost = disk.finish();
    std::sort(lost.begin(), lost.end(),
              [](const auto& x, const auto& y) { return x.livery_id < y.livery_id; });
    ASSERT_EQ(lost.size(), 2u) << threads;
    EXPECT_EQ(lost[0].livery_id, 2);
    EXPECT_EQ(lost[0].file, dir / "b/link.png");
    EXPECT_EQ(lost[1].livery_id, 3);
    EXPECT_EQ(lost[1].file, dir / "c/gone.png");
    // Reported once; the next round starts clean.
    disk.add_file(dir / "a/1.png", 1);
    EXPECT_TRUE(disk.finish().empty()) << threads;
  }
  EXPECT_EQ(test::read_file(dir / "elsewhere.png"), "target");
}

}  // namespace
}  // namespace vk
