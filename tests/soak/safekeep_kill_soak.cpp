// Three multi-step file changes killed at random moments inside them, each kill
// followed by a restart and a normal run, over and over:
//   keep     a livery folder kept in folder mode, the backups on a tmpfs (another
//            file system than the livery), as the DDS clean-up removes it;
//   restore  a kept file brought back across file systems over the current one;
//   copy     a team copy of an AC EVO livery being built.
// After each: nothing the user owned is lost (each file at its place or in a
// listed, available backup entry), no partial file at a real name, no hidden
// aside, part or build folder left. Each loop reports how many kills landed
// inside the operation.
//
//   soak_safekeep_kill                                  100 kills per operation
//   VK_SOAK_ITERATIONS=300 VK_SOAK_SEED=7 VK_SOAK_OPS=keep,restore soak_safekeep_kill
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/config.h"
#include "commands/commands.h"
#include "http/client.h"
#include "kill_points.h"
#include "livery_store/installed.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "restore/restore.h"
#include "safekeep/context.h"
#include "safekeep/interrupted.h"
#include "safekeep/remove.h"
#include "settings/store.h"
#include "support/other_file_system.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "sync/ac_evo_copies.h"
#include "sync/file_sync_support.h"
#include "sync/harness.h"
#include "sync/run.h"
#include "sync/state.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using soak::env_number;
using soak::env_text;

constexpr const char* kOpEnv = "VK_SOAK_OP";
constexpr const char* kRootEnv = "VK_SOAK_WORLD";
constexpr const char* kBackupsEnv = "VK_SOAK_BACKUPS";
constexpr const char* kTargetEnv = "VK_SOAK_TARGET";
constexpr const char* kUrlEnv = "VK_SOAK_URL";
constexpr std::int64_t kLiveryId = 80;
constexpr const char* kGuid = "0a1b2c3d-0000-0000-0000-000000000000";

bool op_enabled(const std::string& op) {
  const std::string ops = env_text("VK_SOAK_OPS");
  return ops.empty() || ("," + ops + ",").find("," + op + ",") != std::string::npos;
}

std::vector<BackupArea> world_areas(const fs::path& root) {
  return safekeep_areas(root / "acc" / "Liveries", root / "acc" / "Cars",
                        root / "ace" / "ExternalLiveries", std::nullopt);
}

SafekeepContext folder_context(const fs::path& root, const fs::path& backups) {
  return make_safekeep_context(FileBackup::Folder, backups, world_areas(root), {});
}

RestoreRoots world_roots(const fs::path& root) {
  return restore_roots(world_areas(root), {root / "acc", root / "ace"});
}

// Content that tells file, iteration and position apart.
std::string content(const std::string& tag, std::size_t size) {
  std::string s = tag + "\n";
  while (s.size() < size) s += tag.substr(0, 7) + static_cast<char>('a' + s.size() % 26);
  s.resize(size);
  return s;
}

// The services of a sync child rooted at `root`, team copies on, nothing kept.
SyncServices child_services(const fs::path& root, const std::string& url) {
  SyncServices services;
  services.settings_path = root / "config" / "settings.ini";
  KeyProtection keys;
  keys.key_folder = root / "keys";
  keys.use_secret_service = false;
  Settings s = test::harness_settings(root);
  s.ac_evo_livery_mode = "team-copies";
  s.file_backup = "none";
  services.settings =
      std::make_shared<SettingsStore>(services.settings_path, IniDocument{}, s, keys);
  services.http_client = HttpClient::create(HttpOptions{}).value();
  services.api_config = std::make_shared<ApiConfigStore>(build_api_config(url, ""));
  services.sync_state = std::make_shared<SyncState>();
  return services;
}

// ---- the child: one operation, marked

TEST(SafekeepKillSoak, Child) {
  const std::string op = env_text(kOpEnv);
  if (op.empty()) GTEST_SKIP() << "started by the soak loops only";
  // A slowed disk: each flush takes 15 ms (and forces nothing: a kill is no
  // power loss), so an operation's length varies little with the machine's load.
  platform::set_flush_hook([](const fs::path&) -> Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return {};
  });
  const fs::path root = env_text(kRootEnv);
  const fs::path backups = env_text(kBackupsEnv);
  if (op == "keep") {
    const SafekeepContext ctx = folder_context(root, backups);
    soak::mark('S');
    Status st = remove_dir_safekept(ctx, env_text(kTargetEnv));
    soak::mark('D');
    EXPECT_TRUE(st);
  } else if (op == "restore") {
    const SafekeepContext own = folder_context(root, backups);
    const RestoreRoots roots = world_roots(root);
    soak::mark('S');
    auto r = restore_backup_run(backups, env_text(kTargetEnv), {0}, own, roots, 1900000000);
    soak::mark('D');
    EXPECT_TRUE(r && r->restored.size() == 1);
  } else if (op == "copy") {
    const SyncServices services = child_services(root, env_text(kUrlEnv));
    test::RecordingApp app;
    ASSERT_TRUE(start_sync_run(services, app, false, false));  // the items, as the app has them
    wait_for_sync_run(*services.sync_state);
    soak::mark('S');
    auto r = with_ac_evo_livery(services, app, kLiveryId, "team-copies",
                                [&](const SyncContext& sc, const LiveryState& item) {
                                  return create_livery_copy(services, sc, item, kGuid, false);
                                });
    soak::mark('D');
    EXPECT_TRUE(r);
  }
}

// ---- the loops

struct Tally {
  long kills = 0;
  long inside = 0;
};

// Kills `iterations` children of `op`, each at a random moment of the
// operation's usual duration (from `calibrate` uninterrupted runs).
// Every fourth kill waits for `progress` (when given) instead of a time: a
// late step of the operation that a kill at a random time seldom meets.
template <typename Prepare, typename Check>
Tally kill_loop(const std::string& op, long iterations, std::mt19937& rng,
                const std::vector<std::pair<std::string, std::string>>& env, Prepare prepare,
                Check check, std::function<bool(long)> progress = {}) {
  Tally t;
  // The usual duration: the shortest of three uninterrupted runs.
  std::chrono::microseconds usual = std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    auto extra = env;
    extra.emplace_back(kTargetEnv, prepare(-1 - i));
    const auto took = soak::timed_run(soak::spawn_marked("SafekeepKillSoak.Child", extra));
    if (took.count() > 0) usual = std::min(usual, took);
    check(-1 - i, false);
  }
  std::printf("soak %s: an uninterrupted operation takes %.1f ms\n", op.c_str(),
              static_cast<double>(usual.count()) / 1000.0);
  for (long i = 0; i < iterations && !::testing::Test::HasFailure(); ++i) {
    auto extra = env;
    extra.emplace_back(kTargetEnv, prepare(i));
    // A random moment of the first three quarters of the shortest run, so
    // that a run of usual speed is still under way.
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, usual.count() * 3 / 4)(rng));
    const soak::Child child = soak::spawn_marked("SafekeepKillSoak.Child", extra);
    const auto out = progress && i % 4 == 3 ? soak::kill_at_progress(
                                                  child, [&] { return progress(i); }, usual * 4)
                                            : soak::kill_after_start(child, delay);
    ++t.kills;
    if (out.inside) ++t.inside;
    if (!out.inside && env_number("VK_SOAK_VERBOSE", 0) != 0)
      std::printf("soak %s: kill %ld (%s, %ld us) landed %s\n", op.c_str(), i,
                  progress && i % 4 == 3 ? "at progress" : "at a time",
                  static_cast<long>(delay.count()),
                  out.started ? "after the end" : "before the start");
    check(i, true);
  }
  std::printf("soak %s: %ld of %ld kills landed inside the operation (%.0f %%), %s\n", op.c_str(),
              t.inside, t.kills, t.kills ? 100.0 * t.inside / t.kills : 0.0,
              ::testing::Test::HasFailure() ? "FAILED" : "nothing lost");
  return t;
}

// The content of every file below `folder`, by relative path.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file())
      out[fs::relative(it->path(), folder).string()] = test::read_file(it->path());
  return out;
}

// Where the listing (get_backups) offers `path` back: the kept copies of the
// available entries for it.
std::vector<fs::path> kept_copies(const fs::path& backups, const fs::path& path) {
  std::vector<fs::path> out;
  for (const BackupRun& run : list_backup_runs(backups))
    for (const BackupRunEntry& e : run.entries)
      if (e.available && same_path(e.entry.path, path) && e.entry.backup)
        out.push_back(backups / run.name / *e.entry.backup);
  return out;
}

bool hidden_leftovers(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".restore-", 0) == 0 || name.find(".part-") != std::string::npos ||
        name.ends_with(".part"))
      return true;
  }
  return false;
}

TEST(SafekeepKillSoak, KilledKeepsRestoresAndCopiesLoseNothing) {
  const long iterations = env_number("VK_SOAK_ITERATIONS", 100);
  const auto seed = static_cast<unsigned>(env_number("VK_SOAK_SEED", std::random_device{}()));
  std::printf("soak: %ld kills per operation, seed %u\n", iterations, seed);
  std::mt19937 rng(seed);

  // ---- keep: a livery folder kept across file systems (the DDS clean-up's removal)
  if (op_enabled("keep")) {
    test::TempDir world;
    test::OtherFileSystem backups(world.path());
    if (backups.path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm on another file system";
    const fs::path liveries = world.path() / "acc" / "Liveries";
    constexpr int kFiles = 9;
    constexpr std::size_t kSize = 3 << 20;
    auto livery = [&](long i) { return liveries / ("L" + std::to_string(i)); };
    auto file_content = [&](long i, int f) {
      return content("livery " + std::to_string(i) + " file " + std::to_string(f), kSize);
    };
    auto prepare = [&](long i) {
      for (int f = 0; f < kFiles; ++f)
        test::write_file(livery(i) / ("sub" + std::to_string(f % 3)) / ("f" + std::to_string(f)),
                         file_content(i, f));
      return livery(i).string();
    };
    auto check = [&](long i, bool killed) {
      const fs::path folder = livery(i);
      // No partial file at a real name: what is still there is whole.
      for (const auto& [rel, bytes] : files_below(folder)) {
        const int f = std::stoi(rel.substr(rel.rfind('f') + 1));
        EXPECT_EQ(bytes, file_content(i, f)) << "iteration " << i << ": " << rel << " is partial";
      }
      // The restart and the normal run: the clean-up removes what is left.
      if (killed && fs::exists(folder)) {
        Status st = remove_dir_safekept(folder_context(world.path(), backups.path()), folder);
        EXPECT_TRUE(st) << "iteration " << i << ": " << error_text(st.error());
      }
      EXPECT_FALSE(fs::exists(folder)) << "iteration " << i;
      // Every file is offered back by the listing, whole.
      std::set<int> found;
      for (const fs::path& kept : kept_copies(backups.path(), folder))
        for (const auto& [rel, bytes] : files_below(kept)) {
          const int f = std::stoi(rel.substr(rel.rfind('f') + 1));
          if (bytes == file_content(i, f)) found.insert(f);
        }
      EXPECT_EQ(found.size(), static_cast<std::size_t>(kFiles))
          << "iteration " << i << ": files lost";
      EXPECT_FALSE(hidden_leftovers(liveries)) << "iteration " << i;
    };
    // The progress kill point: the kept folder is recorded, the deletion begins.
    auto recorded = [&](long i) { return !kept_copies(backups.path(), livery(i)).empty(); };
    const Tally t = kill_loop("keep", iterations, rng,
                              {{kOpEnv, "keep"},
                               {kRootEnv, world.path().string()},
                               {kBackupsEnv, backups.path().string()}},
                              prepare, check, recorded);
    EXPECT_GE(t.inside * 10, t.kills * 9) << "fewer than 90 % of the kills landed inside";
  }

  // ---- restore: a kept file brought back across file systems over the current one
  if (op_enabled("restore") && !HasFailure()) {
    test::TempDir world;
    test::OtherFileSystem backups(world.path());
    if (backups.path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm on another file system";
    const fs::path folder = world.path() / "acc" / "Liveries" / "R";
    const fs::path file = folder / "decals.png";
    constexpr std::size_t kSize = 8 << 20;
    ino_t current_inode = 0;
    auto kept_bytes = [&](long i) { return content("kept " + std::to_string(i), kSize); };
    auto current_bytes = [&](long i) { return content("current " + std::to_string(i), kSize); };
    auto prepare = [&](long i) {
      test::write_file(file, kept_bytes(i));
      const SafekeepContext run = folder_context(world.path(), backups.path());
      EXPECT_TRUE(remove_file_safekept(run, file, BackupAction::Removed));
      test::write_file(file, current_bytes(i));
      struct stat st {};
      ::stat(file.c_str(), &st);
      current_inode = st.st_ino;
      return run.run_folder().filename().string();
    };
    auto check = [&](long i, bool killed) {
      if (killed) {
        // The restart and the normal run: the next restore (or sync) settles it.
        finish_interrupted_restores(folder_context(world.path(), backups.path()));
      }
      EXPECT_FALSE(hidden_leftovers(folder)) << "iteration " << i;
      const std::string now = test::read_file(file);
      const bool came_back = now == kept_bytes(i);
      EXPECT_TRUE(came_back || now == current_bytes(i))
          << "iteration " << i << ": a partial file at the real name";
      // The other version is offered back by the listing.
      const std::string other = came_back ? current_bytes(i) : kept_bytes(i);
      bool offered = false;
      for (const fs::path& kept : kept_copies(backups.path(), file))
        offered = offered || test::read_file(kept) == other;
      EXPECT_TRUE(offered) << "iteration " << i << ": the " << (came_back ? "current" : "kept")
                           << " version is lost";
    };
    // The progress kill point: the restored file stands at its place, what it
    // displaced is being kept.
    auto back = [&](long) {
      struct stat st {};
      return ::stat(file.c_str(), &st) == 0 && st.st_ino != current_inode;
    };
    const Tally t = kill_loop("restore", iterations, rng,
                              {{kOpEnv, "restore"},
                               {kRootEnv, world.path().string()},
                               {kBackupsEnv, backups.path().string()}},
                              prepare, check, back);
    EXPECT_GE(t.inside * 10, t.kills * 9) << "fewer than 90 % of the kills landed inside";
  }

  // ---- copy: a team copy of an AC EVO livery
  if (op_enabled("copy") && !HasFailure()) {
    test::SyncHarness h;
    h.settings([](Settings& s) {
      s.ac_evo_livery_mode = "team-copies";
      s.file_backup = "none";
    });
    h.service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
    const std::string doc = R"({"name":"Evo","car_guid":"abcdef01-2222-3333-4444-555555555555"})";
    h.service.add_livery(30, {{"id", kLiveryId},
                              {"folder_name", "evo"},
                              {"game", "ac_evo"},
                              {"files", json::array({h.file("evo", "external_livery.json", doc),
                                                     h.file("evo", "decals.png", "DECALS")})}});
    ASSERT_TRUE(h.run(true));
    const fs::path evo = h.ac_evo_liveries() / "evo";
    constexpr int kExtra = 40;
    for (int f = 0; f < kExtra; ++f)
      test::write_file(evo / ("layer" + std::to_string(f) + ".png"),
                       content("layer " + std::to_string(f), 1 << 20));
    const fs::path copy = h.ac_evo_liveries() / "evo_0a1b2c3d";
    commands::Ctx ctx{h.app_state, h.app};
    auto complete = [&](const fs::path& c) {
      if (files_below(c).size() != kExtra + 2) return false;
      for (int f = 0; f < kExtra; ++f)
        if (test::read_file(c / ("layer" + std::to_string(f) + ".png")) !=
            content("layer " + std::to_string(f), 1 << 20))
          return false;
      return json::parse(test::read_file(c / "external_livery.json"))["car_guid"] == kGuid;
    };
    auto prepare = [&](long) { return std::string("copy"); };
    auto check = [&](long i, bool killed) {
      // No partial copy at the real name.
      if (fs::exists(copy)) {
        EXPECT_TRUE(complete(copy)) << "iteration " << i;
      }
      if (killed) {
        // The restart and the normal run: the copy is made (again).
        auto r = commands::create_ac_evo_livery_copy(ctx, kLiveryId, kGuid, false);
        EXPECT_TRUE(r) << "iteration " << i << ": " << error_text(r.error());
      }
      EXPECT_FALSE(hidden_leftovers(h.ac_evo_liveries())) << "iteration " << i;
      EXPECT_TRUE(complete(copy)) << "iteration " << i;
      EXPECT_EQ(files_below(evo).size(), static_cast<std::size_t>(kExtra + 3))
          << "iteration " << i << ": the livery itself changed";
      // Gone again for the next round.
      auto removed = commands::remove_ac_evo_livery_copy(ctx, kLiveryId, "evo_0a1b2c3d");
      EXPECT_TRUE(removed) << "iteration " << i;
      EXPECT_FALSE(fs::exists(copy));
      h.app.clear();
    };
    // The progress kill point: the build folder holds its document, the copy
    // is not in place yet.
    auto built = [&](long) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(h.ac_evo_liveries(), ec); !ec && it != fs::end(it);
           it.increment(ec))
        if (it->path().filename().string().find(".part-") != std::string::npos &&
            fs::exists(it->path() / "external_livery.json", ec))
          return true;
      return false;
    };
    const Tally t = kill_loop(
        "copy", iterations, rng,
        {{kOpEnv, "copy"}, {kRootEnv, h.tmp.path().string()}, {kUrlEnv, h.service.base_url()}},
        prepare, check, built);
    EXPECT_GE(t.inside * 10, t.kills * 9) << "fewer than 90 % of the kills landed inside";
  }
}

}  // namespace
}  // namespace vk
