// A sync in "folder" mode killed at a random moment of the run, then a full
// sync at once (mostly within the same second), over and over: no file may be
// lost, and after each full sync the liveries are complete and no part file is
// left. Each kill is placed from the moment the child's run starts, at a
// random moment of the usual length of a run (measured by uninterrupted runs),
// and the loop reports how many landed inside a running sync.
//
//   soak_sync_kill                       200 iterations, a random seed
//   VK_SOAK_ITERATIONS=1000 VK_SOAK_SEED=7 soak_sync_kill
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kill_points.h"
#include "livery_store/meta.h"
#include "settings/store.h"
#include "support/nothing_lost.h"
#include "sync/file_sync_support.h"
#include "sync/harness.h"
#include "sync/run.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using soak::env_number;

// The child: one sync with the parent's folders against the parent's service,
// its start and end marked for the loop.
TEST(SyncKillSoak, ChildSync) {
  soak::mark('S');
  const auto started = test::run_child_sync();
  soak::mark('D');
  if (!started) GTEST_SKIP() << "started by the soak loop only";
  EXPECT_TRUE(*started);
}

TEST(SyncKillSoak, KilledFolderModeSyncsThenAFullSyncLoseNothing) {
  const long iterations = env_number("VK_SOAK_ITERATIONS", 200);
  const auto seed = static_cast<unsigned>(env_number("VK_SOAK_SEED", std::random_device{}()));
  std::printf("soak: %ld iterations, seed %u\n", iterations, seed);
  std::mt19937 rng(seed);

  test::SyncHarness h;
  h.service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  constexpr int kLiveries = 4;
  constexpr int kFiles = 3;
  std::vector<std::vector<int>> version(kLiveries, std::vector<int>(kFiles, 1));
  auto content = [&](int l, int f) {
    return "livery " + std::to_string(l) + " file " + std::to_string(f) + " version " +
           std::to_string(version[l][f]) + "\n" + std::string(30000, static_cast<char>('a' + f));
  };
  auto publish = [&] {
    json liveries = json::array();
    for (int l = 0; l < kLiveries; ++l) {
      const std::string folder = "livery" + std::to_string(l);
      json files = json::array();
      for (int f = 0; f < kFiles; ++f) {
        const std::string name = "file" + std::to_string(f) + ".bin";
        files.push_back(h.file(folder, name, content(l, f)));
        test::Fault drip;  // slow enough for a kill to land in the middle
        drip.drip = std::chrono::milliseconds(4);
        drip.drip_bytes = 8192;
        h.service.set_fault("/files/" + folder + "/" + name, drip);
      }
      liveries.push_back({{"id", 10 + l}, {"folder_name", folder}, {"files", files}});
    }
    h.service.set_liveries(3, liveries);
  };
  publish();
  ASSERT_TRUE(h.run(true));

  const fs::path backups = h.tmp.path() / "backups";
  const std::vector<std::pair<std::string, std::string>> child_env{
      {test::kChildRootEnv, h.tmp.path().string()}, {test::kChildUrlEnv, h.service.base_url()}};
  // The usual length of a run: the shortest of three with nothing to sync, and
  // of three with every file to sync again.
  auto shortest_run = [&](bool change) {
    std::chrono::microseconds usual = std::chrono::hours(1);
    for (int c = 0; c < 3; ++c) {
      if (change) {
        for (int l = 0; l < kLiveries; ++l)
          for (int f = 0; f < kFiles; ++f) ++version[l][f];
        publish();
      }
      const auto took = soak::timed_run(soak::spawn_marked("SyncKillSoak.ChildSync", child_env));
      if (took.count() > 0) usual = std::min(usual, took);
    }
    return usual;
  };
  const std::chrono::microseconds idle_run = shortest_run(false);
  const std::chrono::microseconds full_run = std::max(idle_run, shortest_run(true));
  ASSERT_TRUE(h.run(true));
  std::printf(
      "soak: an uninterrupted run takes %.1f ms with nothing and %.1f ms with every file "
      "to sync\n",
      static_cast<double>(idle_run.count()) / 1000.0,
      static_cast<double>(full_run.count()) / 1000.0);
  long killed_mid_sync = 0;
  for (long i = 0; i < iterations && !HasFailure(); ++i) {
    // A new version of some files, and now and then an edit by the user.
    int changed = 0;
    for (int l = 0; l < kLiveries; ++l)
      for (int f = 0; f < kFiles; ++f)
        if (rng() % 2 == 0) {
          ++version[l][f];
          ++changed;
        }
    publish();
    if (rng() % 3 == 0) {
      const int l = static_cast<int>(rng() % kLiveries);
      const int f = static_cast<int>(rng() % kFiles);
      test::write_file(
          h.acc_liveries() / ("livery" + std::to_string(l)) / ("file" + std::to_string(f) + ".bin"),
          "edited by the user in iteration " + std::to_string(i));
    }
    test::NothingLost guard({h.acc_liveries()}, backups);
    guard.allow_unlisted_in_runs();  // a kill between a move and its record
    guard.allow_removed_if([](const fs::path& p) { return p.filename() == kMetaFileName; });

    const soak::Child child = soak::spawn_marked("SyncKillSoak.ChildSync", child_env);
    ASSERT_GT(child.pid, 0);
    // A random moment of the first four fifths of this round's usual length,
    // which grows with the files it has to sync.
    const long expected =
        idle_run.count() + (full_run.count() - idle_run.count()) * changed / (kLiveries * kFiles);
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, expected * 4 / 5)(rng));
    if (soak::kill_after_start(child, delay).inside) ++killed_mid_sync;
    EXPECT_TRUE(guard.check()) << "after the kill of iteration " << i;

    // The full sync, at once.
    ASSERT_TRUE(h.run(true));
    EXPECT_TRUE(guard.check()) << "after the full sync of iteration " << i;
    for (int l = 0; l < kLiveries; ++l) {
      const fs::path folder = h.acc_liveries() / ("livery" + std::to_string(l));
      for (int f = 0; f < kFiles; ++f)
        EXPECT_TRUE(test::read_file(folder / ("file" + std::to_string(f) + ".bin")) ==
                    content(l, f))
            << "iteration " << i << ", livery " << l << ", file " << f;
      EXPECT_TRUE(test::part_files(folder).empty()) << "iteration " << i;
    }
  }
  std::printf("soak: %ld of %ld kills landed in a running sync (%.0f %%), seed %u, %s\n",
              killed_mid_sync, iterations, 100.0 * killed_mid_sync / std::max(1L, iterations), seed,
              HasFailure() ? "FAILED" : "nothing lost");
  EXPECT_GE(killed_mid_sync * 10, iterations * 9) << "fewer than 90 % of the kills landed inside";
}

}  // namespace
}  // namespace vk
