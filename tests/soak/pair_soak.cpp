// Two copies of the client on the same folders at once, round after round:
//   copy     both make the same team copy of an AC EVO livery and remove it again;
//   restore  both restore a kept version of the same file (the same entry in
//            even rounds, two different entries in odd ones: the two newest, or
//            the newest and the oldest, whose run the other's keeping may prune);
//   sync     both sync a new version of the livery;
//   restore against download
//            one restores an older version of the file while the other syncs a
//            new one, in folder and Trash mode, the restore started first or
//            the download (the other waits a random moment; a download started
//            first is held for a moment where it moves into place, after its
//            keep, so that the restore meets that step too).
// The two processes start each step together (a start file both wait for).
// After each step every record agrees with the folders (the installed state
// names exactly the copies that exist, every manifest reads), every copy can be
// removed, no part, aside or journal is left, nothing stands torn at a real
// name, and every version of the file ever offered is at its place or offered
// back by the listing with its bytes: what a restore answered as restored and
// what a download answered as done included.
//
//   soak_pair                      50 rounds
//   VK_PAIR_ROUNDS=10 soak_pair
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "kill_points.h"
#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "logging/log.h"
#include "platform/move.h"
#include "safekeep/manifest.h"
#include "soak_world.h"
#include "support/nothing_lost.h"
#include "support/process_tags.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using soak::env_text;

constexpr const char* kOpEnv = "VK_PAIR_OP";
constexpr const char* kGoEnv = "VK_PAIR_GO";
constexpr const char* kWorldEnv = "VK_PAIR_WORLD";
constexpr const char* kUrlEnv = "VK_PAIR_URL";
constexpr const char* kRunEnv = "VK_PAIR_RUN";
constexpr const char* kEntryEnv = "VK_PAIR_ENTRY";
constexpr const char* kLogEnv = "VK_PAIR_LOG";
constexpr const char* kModeEnv = "VK_PAIR_MODE";
constexpr const char* kDelayEnv = "VK_PAIR_DELAY_MS";
constexpr const char* kAnswerEnv = "VK_PAIR_ANSWER";
constexpr const char* kHoldEnv = "VK_PAIR_HOLD_MS";
constexpr std::int64_t kEvoId = 80;
constexpr const char* kGuid = "0a1b2c3d-0000-0000-0000-000000000000";
constexpr const char* kCopy = "evo_0a1b2c3d";

std::string decals(int v) {
  return "evo decals version " + std::to_string(v) + "\n" + std::string(200000, 'd');
}

// ---- the child: one step, started together with the other

TEST(PairSoak, Child) {
  const std::string op = env_text(kOpEnv);
  if (op.empty()) GTEST_SKIP() << "started by the pair soak only";
  const fs::path world = env_text(kWorldEnv);
  // What went wrong on this side, for the report of a failing round.
  std::FILE* log_file = std::fopen(env_text(kLogEnv).c_str(), "we");
  const int sink = log::add_sink(
      [log_file](log::Level level, std::string_view target, std::string_view message) {
        if (level > log::Level::Warn || !log_file) return;
        std::fprintf(log_file, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                     static_cast<int>(message.size()), message.data());
        std::fflush(log_file);
      });
  const std::string mode = env_text(kModeEnv).empty() ? "folder" : env_text(kModeEnv);
  auto state = soak::make_state(world, world / "backups", mode, env_text(kUrlEnv));
  test::RecordingApp app;
  commands::Ctx ctx{*state, app};
  if (op == "copy") {  // the items, as the running application has them
    ASSERT_TRUE(start_sync_run(sync_services(*state), app, false, false));
    wait_for_sync_run(*state->sync_state);
  }
  soak::mark('S');
  const fs::path go = env_text(kGoEnv);
  const auto until = soak::Clock::now() + std::chrono::seconds(60);
  while (!fs::exists(go) && soak::Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto started = soak::Clock::now();
  if (const long delay = soak::env_number(kDelayEnv, 0); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // What the command answered, for the parent to hold against the folders,
  // and how long after the start it did.
  auto answer = [&](const std::string& text) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(soak::Clock::now() - started);
    if (!env_text(kAnswerEnv).empty())
      test::write_file(env_text(kAnswerEnv), text + "\n" + std::to_string(ms.count()) + "\n");
  };
  // Either may lose a race (the copy already gone, the kept copy already
  // restored): what counts is what the two leave behind.
  if (op == "copy") {
    (void)commands::create_ac_evo_livery_copy(ctx, kEvoId, kGuid, false);
    (void)commands::remove_ac_evo_livery_copy(ctx, kEvoId, kCopy);
  } else if (op == "restore") {
    const auto r =
        commands::restore_backup(ctx, env_text(kRunEnv), {std::stoull(env_text(kEntryEnv))}, false);
    answer(r && !(*r)["restored"].empty() ? "restored" : "not restored");
  } else if (op == "sync") {
    // Held for a moment where the download moves its part into place, the
    // place empty after its keep: the other copy's restore meets that moment.
    const long hold = soak::env_number(kHoldEnv, 0);
    const fs::path place = world / "ace" / "ExternalLiveries" / "evo" / "decals.png";
    if (hold > 0)
      platform::set_step_hook([&](std::string_view step) {
        std::error_code ec;
        if (step == "rename" && !fs::exists(fs::symlink_status(place, ec)) &&
            !test::own_parts_of(place).empty())
          std::this_thread::sleep_for(std::chrono::milliseconds(hold));
      });
    test::RecordingApp sync_app;
    (void)soak::sync_once(*state, sync_app);
    platform::set_step_hook({});
    std::string status = "not synced";
    if (const auto item = get_sync_item(*state->sync_state, kEvoId))
      for (const FileState& f : item->livery_files)
        if (f.name == "decals.png") status = std::string(file_status_name(f.status));
    answer(status);
  }
  log::remove_sink(sink);
  if (log_file) std::fclose(log_file);
  soak::mark('D');
}

// ---- the loop

class Pair {
 public:
  Pair() {
    h.service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
    ::setenv("XDG_DATA_HOME", (world() / "xdg").c_str(), 1);
    h.settings([&](Settings& s) { s = soak::world_settings(world(), backups(), "folder"); });
  }

  fs::path world() const { return h.tmp.path(); }
  fs::path backups() const { return world() / "backups"; }
  fs::path livery() const { return h.ac_evo_liveries() / "evo"; }
  fs::path target() const { return livery() / "decals.png"; }

  void publish(int v) {
    const std::string doc = R"({"name":"Evo","car_guid":"abcdef01-2222-3333-4444-555555555555"})";
    h.service.set_liveries(
        30, json::array({{{"id", kEvoId},
                          {"folder_name", "evo"},
                          {"game", "ac_evo"},
                          {"files", json::array({h.file("evo", "external_livery.json", doc),
                                                 h.file("evo", "decals.png", decals(v)),
                                                 h.file("evo", "layer.png", "LAYER")})}}}));
    published.insert(decals(v));
  }

  using Env = std::vector<std::pair<std::string, std::string>>;

  // Both children of `op` started together; false when one did not end.
  bool both(const std::string& op, const Env& a, const Env& b) { return both(op, a, op, b); }

  // The first child doing `op_a`, the second `op_b`, started together.
  bool both(const std::string& op_a, const Env& a, const std::string& op_b, const Env& b) {
    const fs::path go = world() / "go";
    std::error_code ec;
    fs::remove(go, ec);
    auto env = [&](const std::string& op, const Env& extra, const char* log_name) {
      Env e{{kOpEnv, op},
            {kGoEnv, go.string()},
            {kWorldEnv, world().string()},
            {kUrlEnv, h.service.base_url()}};
      e.insert(e.end(), extra.begin(), extra.end());
      e.emplace_back(kLogEnv, (logs.path() / log_name).string());
      fs::remove(logs.path() / log_name, ec);
      return e;
    };
    soak::Child c1 = soak::spawn_marked("PairSoak.Child", env(op_a, a, "first"));
    soak::Child c2 = soak::spawn_marked("PairSoak.Child", env(op_b, b, "second"));
    const bool ready = soak::next_mark(c1.fd, std::chrono::seconds(60)) == 'S' &&
                       soak::next_mark(c2.fd, std::chrono::seconds(60)) == 'S';
    test::write_file(go, "go");
    bool done = ready;
    for (soak::Child* c : {&c1, &c2}) {
      if (ready && soak::next_mark(c->fd, std::chrono::seconds(120)) != 'D') done = false;
      if (!done) ::kill(c->pid, SIGKILL);
      int status = 0;
      ::waitpid(c->pid, &status, 0);
      ::close(c->fd);
    }
    return done;
  }

  // What the two left behind, as problems.
  std::vector<std::string> check() {
    std::vector<std::string> out;
    soak::find_leftovers({world()}, out);
    // Records agree with the folders.
    const auto read = read_ac_evo_installed_file(world() / "config" / kAcEvoInstalledFileName);
    if (read.broken) out.push_back("the installed state does not read");
    std::set<std::string> recorded;
    for (const auto& [id, rec] : read.map)
      for (const std::string& c : rec.copies) {
        recorded.insert(c);
        if (!fs::is_directory(h.ac_evo_liveries() / c))
          out.push_back("recorded copy " + c + " does not exist");
      }
    std::error_code ec;
    for (auto it = fs::directory_iterator(h.ac_evo_liveries(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("evo_", 0) == 0 && !recorded.contains(name))
        out.push_back("copy " + name + " exists without a record");
    }
    if (fs::exists(livery()) && !read_livery_meta(livery()))
      out.push_back("velmora.toml of the livery does not read");
    for (const fs::path& run : list_backup_dirs(backups()))
      if (!read_manifest(run)) {
        for (auto it = fs::recursive_directory_iterator(run, ec); !ec && it != fs::end(it);
             it.increment(ec))
          if (it->is_regular_file() && !soak::leftover_name(it->path().filename().string()))
            out.push_back("kept in a run without a readable manifest: " + it->path().string());
      }
    // Nothing torn at the real name, no version lost.
    if (fs::is_regular_file(target(), ec) && !published.contains(test::read_file(target())))
      out.push_back("torn or unknown content at " + target().string());
    const RestoreRoots roots = restore_roots(
        safekeep_areas(h.acc_liveries(), h.acc_cars(), h.ac_evo_liveries(), std::nullopt),
        {world() / "acc", world() / "ace"});
    // Each version that stood at the place or was offered at the last check
    // is still one or the other, unless the runs that offered it were pruned
    // (the newest runs are kept, the oldest go when there are too many).
    const auto back = soak::offered_by_run(backups(), roots, target());
    const std::string here = fs::is_regular_file(target(), ec) ? test::read_file(target()) : "";
    std::map<std::string, std::set<std::string>> now;  // version -> runs offering it
    if (!here.empty()) now[here].insert("");
    for (const auto& o : back) now[o.bytes].insert(o.run);
    for (const auto& [bytes, runs] : tracked) {
      if (now.contains(bytes)) continue;
      bool pruned = false;
      for (const std::string& run : runs)
        pruned = pruned || (!run.empty() && !fs::exists(backups() / run));
      if (!pruned) out.push_back("version " + bytes.substr(0, bytes.find('\n')) + " is lost");
    }
    tracked = now;
    return out;
  }

  // Every copy the record names can be removed.
  std::vector<std::string> remove_copies() {
    std::vector<std::string> out;
    auto state = soak::make_state(world(), backups(), "folder", h.service.base_url());
    test::RecordingApp app;
    commands::Ctx ctx{*state, app};
    if (!start_sync_run(sync_services(*state), app, false, false)) return {"no check run"};
    wait_for_sync_run(*state->sync_state);
    const auto read = read_ac_evo_installed_file(world() / "config" / kAcEvoInstalledFileName);
    for (const auto& [id, rec] : read.map)
      for (const std::string& c : rec.copies) {
        auto r = commands::remove_ac_evo_livery_copy(ctx, id, c);
        if (!r) out.push_back("copy " + c + " cannot be removed: " + error_text(r.error()));
        if (fs::exists(h.ac_evo_liveries() / c)) out.push_back("copy " + c + " still there");
      }
    // A copy without a record: the command cannot reach it; the soak takes it
    // away itself so that the next rounds start clean.
    std::error_code ec;
    for (auto it = fs::directory_iterator(h.ac_evo_liveries(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("evo_", 0) != 0 || false) continue;
      auto r = commands::remove_ac_evo_livery_copy(ctx, kEvoId, name);
      if (fs::exists(it->path()))
        out.push_back("unrecorded copy " + name + " cannot be removed by the command (" +
                      (r ? std::string("it succeeded") : error_text(r.error())) + ")");
    }
    for (auto it = fs::directory_iterator(h.ac_evo_liveries(), ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->path().filename().string().rfind("evo_", 0) == 0) {
        std::error_code e2;
        fs::remove_all(it->path(), e2);
      }
    return out;
  }

  // The entries of the target, newest first, whose kept copy is still there.
  std::vector<std::pair<std::string, std::uint64_t>> entries() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const BackupRun& run : list_backup_runs(backups()))
      for (const BackupRunEntry& e : run.entries)
        if (e.available && fs::path(e.entry.path) == target()) out.emplace_back(run.name, e.index);
    return out;
  }

  // The bytes of an entry's kept copy, empty when it is not there.
  std::string entry_bytes(const std::string& run_name, std::uint64_t index) const {
    std::optional<std::vector<platform::TrashItem>> trash;
    for (const BackupRun& run : list_backup_runs(backups()))
      for (const BackupRunEntry& e : run.entries)
        if (run.name == run_name && e.index == index) {
          const fs::path kept = soak::kept_copy(backups(), run, e, trash);
          std::error_code ec;
          return !kept.empty() && fs::is_regular_file(kept, ec) ? test::read_file(kept) : "";
        }
    return "";
  }

  // What a child of the last step answered (written by the child itself),
  // and after how many milliseconds (-1 without an answer).
  std::pair<std::string, long> answer(const char* name) const {
    std::error_code ec;
    const fs::path file = logs.path() / name;
    if (!fs::is_regular_file(file, ec)) return {"no answer", -1};
    std::istringstream in(test::read_file(file));
    std::string text;
    long ms = -1;
    std::getline(in, text);
    in >> ms;
    return {text, ms};
  }
  fs::path answer_file(const char* name) const {
    std::error_code ec;
    fs::remove(logs.path() / name, ec);
    return logs.path() / name;
  }

  // The warnings each child of the last step logged.
  std::string child_warnings() const {
    std::string out;
    std::error_code ec;
    for (const char* name : {"first", "second"})
      if (fs::is_regular_file(logs.path() / name, ec)) {
        std::istringstream lines(test::read_file(logs.path() / name));
        for (std::string line; std::getline(lines, line);)
          out += "\n      " + std::string(name) + " logged " + line;
      }
    return out;
  }

  test::SyncHarness h;
  test::TempDir logs;               // beside the world, so its files are nobody's leftovers
  std::set<std::string> published;  // every version the service offered
  std::map<std::string, std::set<std::string>> tracked;  // at the last check: version -> runs
                                                         // offering it ("" for the place)
};

TEST(PairSoak, TwoProcessesOnTheSameFoldersLoseNothing) {
  const long rounds = soak::env_number("VK_PAIR_ROUNDS", 50);
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "";
  {
    Pair p;
    int version = 0;
    p.publish(version);
    ASSERT_TRUE(p.h.run(true));
    (void)p.check();
    std::map<std::string, long> failed;  // rounds with problems, by step
    std::map<std::string, long> kinds;   // each problem, with its step
    int shown = 0;
    std::mt19937 rng(static_cast<unsigned>(soak::env_number("VK_SOAK_SEED", 44)));
    long restore_took = 20, sync_took = 100;  // milliseconds, measured as the rounds go
    auto report = [&](long round, const std::string& step, std::vector<std::string> problems) {
      if (soak::env_number("VK_PAIR_VERBOSE", 0) > 1) {
        const std::string now =
            fs::exists(p.target()) ? test::read_file(p.target()) : std::string("nothing");
        std::printf("pair round %ld, %s: %s at the place, %zu kept\n", round, step.c_str(),
                    now.substr(0, now.find('\n')).c_str(), p.entries().size());
      }
      if (problems.empty()) return;
      ++failed[step];
      for (const auto& f : problems) ++kinds[step + ": " + f];
      if (shown == 0 && soak::env_number("VK_PAIR_DUMP", 0) != 0)
        (void)std::system(("cd " + p.world().string() +
                           " && for f in $(find . -type f | sort); do echo \"$f: $(head -c 40 $f | "
                           "head -1)\"; done; cat backups/*/manifest.json")
                              .c_str());
      if (shown++ < 8 || soak::env_number("VK_PAIR_VERBOSE", 0) != 0) {
        std::string text;
        for (const auto& f : problems) text += "\n    " + f;
        text += p.child_warnings();
        std::printf("pair round %ld, %s:%s\n", round, step.c_str(), text.c_str());
        std::fflush(stdout);
      }
    };
    for (long r = 0; r < rounds; ++r) {
      // copy: both make and remove the same team copy
      std::vector<std::string> problems;
      if (!p.both("copy", {}, {})) problems.push_back("a process did not end");
      auto found = p.check();
      problems.insert(problems.end(), found.begin(), found.end());
      found = p.remove_copies();
      problems.insert(problems.end(), found.begin(), found.end());
      report(r, "copy", problems);

      // restore: the same entry, or two entries of the same file
      const auto kept = p.entries();
      problems.clear();
      if (!kept.empty()) {
        const auto& a = kept[0];
        const auto& b = r % 2 == 0 || kept.size() < 2 ? kept[0]
                        : r % 4 == 1                  ? kept[1]
                                                      : kept.back();
        if (!p.both("restore", {{kRunEnv, a.first}, {kEntryEnv, std::to_string(a.second)}},
                    {{kRunEnv, b.first}, {kEntryEnv, std::to_string(b.second)}}))
          problems.push_back("a process did not end");
        found = p.check();
        problems.insert(problems.end(), found.begin(), found.end());
      }
      report(r, r % 2 == 0 ? "restore (same entry)" : "restore (two entries)", problems);

      // sync: both sync a new version at once
      p.publish(++version);
      problems.clear();
      if (!p.both("sync", {}, {})) problems.push_back("a process did not end");
      found = p.check();
      problems.insert(problems.end(), found.begin(), found.end());
      if (!fs::exists(p.target())) problems.push_back("nothing at the place after both synced");
      report(r, "sync", problems);

      // restore against download: an older version comes back while a new one
      // lands; folder and Trash mode, each with the restore or the download
      // started first and the other after a random moment.
      const bool trash = r % 4 >= 2;
      const bool restore_first = r % 2 == 0;
      const std::string step = trash ? "restore/download (trash)" : "restore/download (folder)";
      const auto older = p.entries();
      problems.clear();
      if (!older.empty()) {
        const auto& e = r % 3 == 0 ? older.back() : older[0];
        const std::string restoring = p.entry_bytes(e.first, e.second);
        p.publish(++version);
        // The one started later waits a random part of how long the first
        // one took last time, so that it meets every step of it.
        const long took = restore_first ? restore_took : sync_took;
        const std::string wait =
            std::to_string(std::uniform_int_distribution<long>(0, std::max(took, 1L))(rng));
        const std::string mode = trash ? "trash" : "folder";
        const Pair::Env restore_env{{kRunEnv, e.first},
                                    {kEntryEnv, std::to_string(e.second)},
                                    {kModeEnv, mode},
                                    {kDelayEnv, restore_first ? "0" : wait},
                                    {kAnswerEnv, p.answer_file("restore answer").string()}};
        const Pair::Env sync_env{{kModeEnv, mode},
                                 {kDelayEnv, restore_first ? wait : "0"},
                                 {kHoldEnv, restore_first ? "0" : "30"},
                                 {kAnswerEnv, p.answer_file("sync answer").string()}};
        if (!p.both("restore", restore_env, "sync", sync_env))
          problems.push_back("a process did not end");
        found = p.check();
        problems.insert(problems.end(), found.begin(), found.end());
        // What either answered as done is at the place or offered back.
        const auto [restored, restore_ms] = p.answer("restore answer");
        const auto [synced, sync_ms] = p.answer("sync answer");
        if (restore_first && restore_ms > 0) restore_took = restore_ms;
        if (!restore_first && sync_ms > 0) sync_took = sync_ms;
        if (soak::env_number("VK_PAIR_VERBOSE", 0) > 1)
          std::printf(
              "  %s first, the other after %s ms: restore %s at %ld ms, sync %s at %ld ms\n",
              restore_first ? "restore" : "download", wait.c_str(), restored.c_str(), restore_ms,
              synced.c_str(), sync_ms);
        if (restored == "restored" && !p.tracked.contains(restoring))
          problems.push_back("the restore answered \"restored\" for " +
                             restoring.substr(0, restoring.find('\n')) +
                             ", which is in neither place");
        if ((synced == "updated" || synced == "created") && !p.tracked.contains(decals(version)))
          problems.push_back("the download answered " + synced + " for version " +
                             std::to_string(version) + ", which is in neither place");
        if (!fs::exists(p.target())) problems.push_back("nothing at the place after both");
      }
      report(r, step, problems);
    }
    std::printf("pair: %ld rounds;", rounds);
    for (const char* step : {"copy", "restore (same entry)", "restore (two entries)", "sync",
                             "restore/download (folder)", "restore/download (trash)"})
      std::printf(" %s: %ld failed;", step, failed[step]);
    std::printf("\n");
    for (const auto& [kind, n] : kinds) std::printf("  %3ld x %s\n", n, kind.c_str());
    for (const auto& [step, n] : failed) EXPECT_EQ(n, 0) << step;
  }
  if (saved_xdg)
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vk
