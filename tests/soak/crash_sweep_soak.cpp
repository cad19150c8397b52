// The crash-point sweep: each multi-step file change below is run once to
// count its file-changing calls, then once per call with the process killed
// just before it (crash_points.h, kill_shim.c). After each kill the world
// restarts as the user would go on: a new process, for restores a second
// restore of another run's entry of the same path, two normal syncs, and the
// livery unfollowed and synced away. Then every version of the file in play is
// at its place or offered back by the listing with its bytes, the state files
// agree with the folders, nothing partial stands at a real name and no hidden
// aside, part, journal or stray trash record is left.
//
// Operations and modes ("<operation>/<mode>", all by default):
//   restore-file, restore-folder   folder, folder-tmpfs, folder-ntfs, trash
//   recovery                       folder, folder-tmpfs (a restore killed at each
//                                  of its points, then its recovery swept)
//   sync                           folder, folder-ntfs, trash (a download adding a
//                                  livery and replacing files of others; on ntfs
//                                  the AC EVO livery's move into place goes by
//                                  link and unlink)
//   orphans, copy-removal, dds     folder, folder-tmpfs, trash
//
//   soak_crash_sweep
//   VK_SWEEP_ONLY=restore-file/folder,dds soak_crash_sweep   one or a few
//   VK_SWEEP_VERBOSE=1                                      every failing point
//   VK_SWEEP_POINT=5                                        only that kill point
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/config.h"
#include "commands/commands.h"
#include "crash_points.h"
#include "http/client.h"
#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/trash.h"
#include "restore/restore.h"
#include "safekeep/interrupted.h"
#include "safekeep/manifest.h"
#include "settings/store.h"
#include "soak_world.h"
#include "support/nothing_lost.h"
#include "support/other_file_system.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "sync/context.h"
#include "sync/harness.h"
#include "sync/run.h"
#include "sync/state.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using soak::env_text;
using soak::find_leftovers;
using soak::make_state;
using soak::offered;
using soak::sync_once;
using soak::world_settings;

constexpr const char* kOpEnv = "VK_SWEEP_OP";
constexpr const char* kWorldEnv = "VK_SWEEP_WORLD";
constexpr const char* kBackupsEnv = "VK_SWEEP_BACKUPS";
constexpr const char* kBackupModeEnv = "VK_SWEEP_BACKUP_MODE";
constexpr const char* kUrlEnv = "VK_SWEEP_URL";
constexpr const char* kRunEnv = "VK_SWEEP_RUN";
constexpr const char* kEntryEnv = "VK_SWEEP_ENTRY";

constexpr std::int64_t kEvoId = 80;
constexpr std::int64_t kAccId = 10;
constexpr std::int64_t kOtherId = 11;
constexpr std::int64_t kNewId = 12;
constexpr const char* kGuid = "0a1b2c3d-0000-0000-0000-000000000000";
constexpr const char* kCopy = "evo_0a1b2c3d";

// ---- the child: one operation, counted between arm and disarm

TEST(CrashSweep, Child) {
  const std::string op = env_text(kOpEnv);
  if (op.empty()) GTEST_SKIP() << "started by the sweep only";
  const fs::path world = env_text(kWorldEnv);
  auto state =
      make_state(world, env_text(kBackupsEnv), env_text(kBackupModeEnv), env_text(kUrlEnv));
  test::RecordingApp app;
  commands::Ctx ctx{*state, app};
  bool ok = true;
  if (op == "calls") {
    // One of each kind, through the platform layer and around it.
    const fs::path d = world / "calls";
    soak::arm();
    fs::create_directory(d);                                 // mkdir
    test::write_file(d / "a", "a");                          // open O_CREAT
    ok = platform::rename_noreplace(d / "a", d / "b") == 0;  // renameat2 (syscall)
    fs::rename(d / "b", d / "c");                            // rename
    fs::copy_file(d / "c", d / "d");                         // open O_CREAT
    fs::remove(d / "c");                                     // remove
    fs::remove_all(d);                                       // remove (d), remove (d)
    soak::disarm();
  } else if (op == "restore-file" || op == "restore-folder") {
    soak::arm();
    auto r =
        commands::restore_backup(ctx, env_text(kRunEnv), {std::stoull(env_text(kEntryEnv))}, false);
    soak::disarm();
    ok = r && (*r)["restored"].size() == 1;
  } else if (op == "recovery") {
    const SafekeepContext safekeep = load_sync_context(sync_services(*state)).safekeep;
    soak::arm();
    finish_interrupted_restores(safekeep);
    soak::disarm();
  } else if (op == "sync" || op == "orphans") {
    soak::arm();
    ok = static_cast<bool>(sync_once(*state, app));
    soak::disarm();
  } else if (op == "copy-removal") {
    // The items, as the running application has them.
    ASSERT_TRUE(start_sync_run(sync_services(*state), app, false, false));
    wait_for_sync_run(*state->sync_state);
    soak::arm();
    ok = static_cast<bool>(commands::remove_ac_evo_livery_copy(ctx, kEvoId, kCopy));
    soak::disarm();
  } else if (op == "dds") {
    soak::arm();
    auto r = commands::remove_liveries_without_dds(ctx, {"accliv"}, false);
    soak::disarm();
    ok = r && *r == 1;
  }
  soak::mark('D');
  EXPECT_TRUE(ok) << op;
}

// ---- folders: snapshot and reset, a tmpfs, an ntfs-3g image

// Empties `dir` without removing folders that are mount points.
void clear_contents(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) {
      clear_contents(it->path());
      std::error_code ignored;  // a mount point stays
      fs::remove(it->path(), ignored);
    } else {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void copy_contents(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing);
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

struct NtfsMount {
  fs::path at;
  test::TempDir images;
  bool mounted = false;
  explicit NtfsMount(fs::path where) : at(std::move(where)) {
    const fs::path img = images.path() / "ntfs.img";
    const std::string cmd = "truncate -s 64M " + quoted(img) + " && mkntfs -q -F -Q " +
                            quoted(img) + " >/dev/null 2>&1 && ntfs-3g -o loop " + quoted(img) +
                            " " + quoted(at) + " >/dev/null 2>&1";
    fs::create_directories(at);
    mounted = std::system(cmd.c_str()) == 0;
  }
  ~NtfsMount() {
    if (mounted) {
      clear_contents(at);
      (void)std::system(("umount " + quoted(at) + " >/dev/null 2>&1").c_str());
    }
  }
};

// ---- what the service offers

struct Offer {
  int evo = 0;    // version of the AC EVO livery's decals
  int acc = 0;    // version of the ACC livery's files
  int other = 0;  // version of the second ACC livery's file
  bool evo_followed = true;
  bool acc_followed = true;
  bool with_new = false;  // a third ACC livery
};

std::string evo_decals(int v) {
  return "evo decals version " + std::to_string(v) + "\n" + std::string(20000, 'd');
}
std::string acc_file(const std::string& name, int v) {
  return "acc " + name + " version " + std::to_string(v) + "\n" + std::string(15000, 'a');
}
std::string other_file(int v) {
  return "other file version " + std::to_string(v) + "\n" + std::string(12000, 'o');
}

void publish(test::SyncHarness& h, const Offer& o) {
  const std::string doc = R"({"name":"Evo","car_guid":"abcdef01-2222-3333-4444-555555555555"})";
  json evo = json::array();
  if (o.evo_followed)
    evo.push_back({{"id", kEvoId},
                   {"folder_name", "evo"},
                   {"game", "ac_evo"},
                   {"files", json::array({h.file("evo", "external_livery.json", doc),
                                          h.file("evo", "decals.png", evo_decals(o.evo)),
                                          h.file("evo", "layer.png", "LAYER")})}});
  h.service.set_liveries(30, evo);
  json acc = json::array();
  if (o.acc_followed) {
    acc.push_back(
        {{"id", kAccId},
         {"folder_name", "accliv"},
         {"files", json::array({h.file("accliv", "decals.png", acc_file("decals", o.acc)),
                                h.file("accliv", "sponsors.png", acc_file("sponsors", o.acc)),
                                h.file("accliv", "car.json", acc_file("car", o.acc))})}});
    acc.push_back({{"id", kOtherId},
                   {"folder_name", "accother"},
                   {"files", json::array({h.file("accother", "file.bin", other_file(o.other))})}});
    if (o.with_new)
      acc.push_back({{"id", kNewId},
                     {"folder_name", "accnew"},
                     {"files", json::array({h.file("accnew", "new.bin", "a new livery")})}});
  }
  h.service.set_liveries(3, acc);
}

// ---- what a check looks at

// A version of a file (or of a folder's files) that must survive.
struct Version {
  fs::path path;      // the file
  std::string bytes;  // its content
  std::string label;  // "v0", ...
};

// ---- one world per operation and mode

struct Mode {
  std::string name;         // "folder", "folder-tmpfs", "folder-ntfs", "trash"
  std::string backup_mode;  // "folder" or "trash"
  bool tmpfs = false;
  bool ntfs = false;
};

Mode mode_named(const std::string& name) {
  if (name == "folder-tmpfs") return {name, "folder", true, false};
  if (name == "folder-ntfs") return {name, "folder", false, true};
  if (name == "trash") return {name, "trash", false, false};
  return {"folder", "folder", false, false};
}

struct Tally {
  std::string what;
  long points = 0;
  long passed = 0;
  std::string note;
  std::string failing;                // the kill points that failed, "m:n" for a recovery
  std::map<std::string, long> kinds;  // each kind of problem: at how many points
};

// A problem without its paths: "lost v0 of", "left behind", ...
std::string problem_kind(const std::string& problem) {
  const auto slash = problem.find(" /");
  std::string kind = problem.substr(0, slash);
  if (slash != std::string::npos) {
    const std::string path = problem.substr(slash + 1);
    const std::string name = fs::path(path.substr(0, path.find(' '))).filename().string();
    std::string shown = name;
    if (name.rfind(".restore-aside-", 0) == 0)
      shown = ".restore-aside-*";
    else if (name.rfind(".restore-part-", 0) == 0)
      shown = ".restore-part-*";
    else if (name.rfind(".restore-", 0) == 0)
      shown = name.ends_with(".part") ? ".restore-*.pending.part" : ".restore-*.pending";
    kind += " " + shown;
  }
  return kind;
}

class Sweep {
 public:
  Sweep(std::string op, Mode mode) : op_(std::move(op)), mode_(std::move(mode)) {}

  // Builds the world and sweeps it; false when the mode cannot be made here.
  Tally run();

 private:
  fs::path world() const { return h_->tmp.path(); }
  std::vector<fs::path> roots() const {
    std::vector<fs::path> r{world()};
    if (backups_.string().rfind(world().string(), 0) != 0) r.push_back(backups_);
    return r;
  }
  std::unique_ptr<AppState> state() const {
    return make_state(world(), backups_, mode_.backup_mode, h_->service.base_url());
  }
  RestoreRoots restore_roots_now() const {
    const Settings s = world_settings(world(), backups_, mode_.backup_mode);
    return restore_roots(safekeep_areas(fs::path(s.livery_folder), fs::path(s.acc_cars_folder),
                                        fs::path(s.ac_evo_livery_folder), std::nullopt),
                         {fs::path(s.acc_documents_folder), fs::path(s.ac_evo_folder)});
  }
  std::vector<std::pair<std::string, std::string>> child_env() const {
    return {{kOpEnv, op_},
            {kWorldEnv, world().string()},
            {kBackupsEnv, backups_.string()},
            {kBackupModeEnv, mode_.backup_mode},
            {kUrlEnv, h_->service.base_url()},
            {kRunEnv, first_.run},
            {kEntryEnv, std::to_string(first_.index)}};
  }

  void next_second() const {
    const std::int64_t now = platform::unix_now();
    while (platform::unix_now() == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void sync(AppState& s) {
    test::RecordingApp app;
    auto st = sync_once(s, app);
    if (!st) problems_.push_back("a sync did not start: " + error_text(st.error()));
  }
  void sync() {
    auto s = state();
    sync(*s);
  }
  void dds_cleanup() {
    auto s = state();
    test::RecordingApp app;
    commands::Ctx ctx{*s, app};
    auto r = commands::remove_liveries_without_dds(ctx, {"accliv"}, false);
    if (!r || *r != 1) problems_.push_back("set-up: the DDS clean-up removed nothing");
  }
  void make_copy() {
    auto s = state();
    test::RecordingApp app;
    commands::Ctx ctx{*s, app};
    sync(*s);  // the items, as the running application has them
    auto r = commands::create_ac_evo_livery_copy(ctx, kEvoId, kGuid, false);
    if (!r) problems_.push_back("set-up: no copy: " + error_text(r.error()));
  }

  struct EntryRef {
    std::string run;
    std::uint64_t index = 0;
  };
  // The entries of `path`, oldest run first.
  std::vector<EntryRef> entries_of(const fs::path& path) const {
    std::vector<EntryRef> out;
    for (const BackupRun& run : list_backup_runs(backups_))
      for (const BackupRunEntry& e : run.entries)
        if (e.entry.path == path) out.insert(out.begin(), {run.name, e.index});
    return out;
  }

  void build();
  void snapshot();
  void reset();
  void follow_up();
  std::vector<std::string> check();

  std::string op_;
  Mode mode_;
  std::unique_ptr<test::SyncHarness> h_;
  std::unique_ptr<test::OtherFileSystem> tmpfs_;
  std::unique_ptr<NtfsMount> ntfs_;
  test::TempDir template_;
  fs::path backups_;
  Offer offer_;  // what the service offers while the operation runs
  std::vector<Version> versions_;
  fs::path target_;  // the restored path
  EntryRef first_, second_;
  std::vector<std::string> problems_;
  std::unique_ptr<test::NothingLost> guard_;
};

void Sweep::build() {
  const fs::path evo = world() / "ace" / "ExternalLiveries" / "evo";
  const fs::path acc = world() / "acc" / "Liveries" / "accliv";
  // Version `v` of the ACC livery's files, and (`all`) of the other livery's and AC EVO's.
  auto track = [&](int v, bool all) {
    const std::string label = "v" + std::to_string(v);
    for (const char* f : {"decals", "sponsors", "car"})
      versions_.push_back({acc / (std::string(f) + (std::string(f) == "car" ? ".json" : ".png")),
                           acc_file(f, v), label});
    if (!all) return;
    versions_.push_back(
        {world() / "acc" / "Liveries" / "accother" / "file.bin", other_file(v), label});
    versions_.push_back({evo / "decals.png", evo_decals(v), label});
  };
  Offer o;
  if (op_ == "restore-file" || op_ == "recovery") {
    // v0, v1 and v2 of the decals: the first two kept by the syncs that replaced them.
    target_ = evo / "decals.png";
    for (int v = 0; v <= 2; ++v) {
      o.evo = v;
      publish(*h_, o);
      next_second();
      sync();
      versions_.push_back({target_, evo_decals(v), "v" + std::to_string(v)});
    }
    // What stands there when the restore runs is the user's own edit, which
    // no sync brings back.
    test::write_file(target_, "decals edited by the user");
    versions_.push_back({target_, "decals edited by the user", "the user's edit"});
  } else if (op_ == "restore-folder") {
    // v0, v1 and v2 of a whole livery folder: the first two kept by the DDS clean-up.
    target_ = acc;
    for (int v = 0; v <= 2; ++v) {
      o.acc = v;
      publish(*h_, o);
      sync();
      if (v < 2) {
        next_second();
        dds_cleanup();
      }
      track(v, false);
    }
    test::write_file(acc / "notes.txt", "the user's own notes");
    versions_.push_back({acc / "notes.txt", "the user's own notes", "the user's notes"});
  } else if (op_ == "sync") {
    publish(*h_, o);
    sync();
    track(0, true);
    // The run: new versions of the others and a new livery.
    o.evo = o.acc = o.other = 1;
    o.with_new = true;
    track(1, true);
    versions_.push_back(
        {world() / "acc" / "Liveries" / "accnew" / "new.bin", "a new livery", "new"});
  } else if (op_ == "orphans" || op_ == "copy-removal") {
    publish(*h_, o);
    sync();
    make_copy();
    const fs::path copy = world() / "ace" / "ExternalLiveries" / kCopy;
    versions_.push_back({evo / "decals.png", evo_decals(0), "v0"});
    versions_.push_back({copy / "decals.png", evo_decals(0), "copy"});
    versions_.push_back({copy / "layer.png", "LAYER", "copy"});
    if (op_ == "orphans") o.evo_followed = false;
  } else if (op_ == "dds") {
    publish(*h_, o);
    sync();
    test::write_file(acc / "notes.txt", "the user's own notes");
    versions_.push_back({acc / "notes.txt", "the user's own notes", "the user's notes"});
    for (const char* f : {"decals", "sponsors", "car"})
      versions_.push_back({acc / (std::string(f) + (std::string(f) == "car" ? ".json" : ".png")),
                           acc_file(f, 0), "v0"});
  }
  offer_ = o;
  if (!target_.empty()) {
    const auto entries = entries_of(target_);
    if (entries.size() >= 2) {
      first_ = entries[0];
      second_ = entries[1];
    } else {
      problems_.push_back("set-up: fewer than two kept versions of " + target_.string());
    }
  }
}

void Sweep::snapshot() {
  fs::create_directories(backups_);
  copy_contents(world(), template_.path() / "world");
  if (roots().size() > 1) copy_contents(backups_, template_.path() / "backups");
}

void Sweep::reset() {
  clear_contents(world());
  copy_contents(template_.path() / "world", world());
  if (roots().size() > 1) {
    clear_contents(backups_);
    copy_contents(template_.path() / "backups", backups_);
  }
  publish(*h_, offer_);
}

// After a kill: a new process carries on as the user would.
//
// An entry finds its Trash item by the name it recorded, as the restore does;
// one without a name would be matched by path and deletion time, which has a
// resolution of one second: in trash mode each step starts in a new second.
// Within one step (a recovery, then the second restore) items of one path may
// share their second and are told apart by their names alone.
void Sweep::follow_up() {
  auto s = state();
  test::RecordingApp app;
  commands::Ctx ctx{*s, app};
  const bool trash = mode_.backup_mode == "trash";
  auto step = [&] {
    if (trash) next_second();
  };
  step();
  if (op_ == "recovery") finish_interrupted_restores(load_sync_context(sync_services(*s)).safekeep);
  if (!target_.empty()) {
    auto r = commands::restore_backup(ctx, second_.run, {second_.index}, false);
    if (!r)
      problems_.push_back("the second restore failed: " + error_text(r.error()));
    else if ((*r)["restored"].size() != 1)
      problems_.push_back("the second restore brought nothing back: " + (*r).dump());
  }
  step();
  sync(*s);
  step();
  sync(*s);
  Offer gone = offer_;
  gone.evo_followed = gone.acc_followed = false;
  publish(*h_, gone);
  step();
  sync(*s);
}

std::vector<std::string> Sweep::check() {
  std::vector<std::string> out;
  // Every version at its place or offered back with its bytes.
  const RestoreRoots restore_roots = restore_roots_now();
  for (const Version& v : versions_) {
    std::error_code ec;
    if (fs::is_regular_file(v.path, ec) && test::read_file(v.path) == v.bytes) continue;
    bool found = false;
    for (const std::string& bytes : offered(backups_, restore_roots, v.path))
      found = found || bytes == v.bytes;
    if (!found) out.push_back("lost " + v.label + " of " + v.path.string());
  }
  // Nothing partial or foreign at a real name: what stands there is one of its versions.
  std::map<fs::path, std::set<std::string>> known;
  for (const Version& v : versions_) known[v.path].insert(v.bytes);
  for (const auto& [path, bytes] : known) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && !bytes.contains(test::read_file(path)))
      out.push_back("unknown (partial?) content at " + path.string());
  }
  // Whatever the game folders held before the kill is somewhere.
  if (guard_)
    for (const std::string& l : guard_->lost()) out.push_back("lost " + l);
  // Nothing hidden or half-done left.
  find_leftovers(roots(), out);
  // The state files agree with the folders: the livery is unfollowed, so no
  // record is left and no copy folder stays.
  const fs::path installed = world() / "config" / kAcEvoInstalledFileName;
  const auto read = read_ac_evo_installed_file(installed);
  if (read.broken) out.push_back("unreadable " + installed.string());
  for (const auto& [id, rec] : read.map)
    out.push_back("record of livery " + std::to_string(id) + " left after it was unfollowed");
  std::error_code ec;
  for (auto it = fs::directory_iterator(world() / "ace" / "ExternalLiveries", ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("evo_", 0) == 0) out.push_back("copy folder left unrecorded: " + name);
    if (it->is_directory() && name[0] != '.' && name != "evo" &&
        !read_livery_meta(it->path()).has_value() && name.rfind("evo_", 0) != 0)
      out.push_back("livery folder without a readable velmora.toml: " + name);
  }
  // A run folder without a manifest is harmless while empty; a file kept in
  // it is listed nowhere.
  for (const fs::path& run : list_backup_dirs(backups_)) {
    if (read_manifest(run)) continue;
    std::error_code e2;
    for (auto it = fs::recursive_directory_iterator(run, e2); !e2 && it != fs::end(it);
         it.increment(e2))
      if (it->is_regular_file() && !soak::leftover_name(it->path().filename().string()))
        out.push_back("kept in a run without a readable manifest: " + it->path().string());
  }
  return out;
}

Tally Sweep::run() {
  Tally t{op_ + "/" + mode_.name};
  h_ = std::make_unique<test::SyncHarness>();
  h_->service.add_collection("ac-evo", {{"id", 30}, {"title", "EVO"}});
  h_->service.add_collection("acc", {{"id", 3}, {"title", "GT3"}});
  ::setenv("XDG_DATA_HOME", (world() / "xdg").c_str(), 1);
  backups_ = world() / "backups";
  if (mode_.tmpfs) {
    tmpfs_ = std::make_unique<test::OtherFileSystem>(world());
    if (tmpfs_->path().empty()) {
      t.note = "skipped: no tmpfs on another file system";
      return t;
    }
    backups_ = tmpfs_->path() / "backups";
  }
  if (mode_.ntfs) {
    const fs::path at = op_ == "restore-folder" ? h_->acc_liveries() : h_->ac_evo_liveries();
    ntfs_ = std::make_unique<NtfsMount>(at);
    if (!ntfs_->mounted) {
      ntfs_.reset();
      t.note = "skipped: cannot make or mount an ntfs-3g image here";
      return t;
    }
  }
  h_->settings([&](Settings& st) { st = world_settings(world(), backups_, mode_.backup_mode); });
  build();
  if (!problems_.empty()) {
    t.note = problems_.front();
    ADD_FAILURE() << t.what << ": " << t.note;
    return t;
  }
  snapshot();

  const fs::path list = template_.path() / "calls.txt";
  // The recovery sweeps the recovery of each restore kill point that left a
  // journal behind; the others sweep their operation once.
  std::vector<long> restore_points{0};
  std::vector<std::string> first_calls;
  if (op_ == "recovery") {
    auto env = child_env();
    env[0].second = "restore-file";
    const soak::CrashRun counted =
        soak::run_with_kill_point("CrashSweep.Child", env, roots(), 0, list);
    restore_points.clear();
    for (long m = 1; m <= counted.total; ++m) restore_points.push_back(m);
  }
  const long verbose = soak::env_number("VK_SWEEP_VERBOSE", 0);
  int shown = 0;
  for (long m : restore_points) {
    // The world the operation starts from.
    auto start = [&] {
      reset();
      // Recorded before the restore is killed: its aside is a file of the user's.
      guard_ = std::make_unique<test::NothingLost>(
          std::vector<fs::path>{world() / "acc", world() / "ace"}, backups_);
      guard_->allow_removed_if([](const fs::path& p) {
        const auto name = p.filename().string();
        return name == kMetaFileName || name == "velmora.txt";
      });
      if (m > 0) {
        auto env = child_env();
        env[0].second = "restore-file";
        soak::run_with_kill_point("CrashSweep.Child", env, roots(), m, list);
      }
    };
    if (m > 0) {
      start();
      bool journal = false;
      for (auto it = fs::directory_iterator(backups_); it != fs::end(it); ++it)
        journal = journal || it->path().filename().string().rfind(".restore-", 0) == 0;
      if (!journal) continue;  // nothing to recover: that point is the restore's own sweep
    }
    start();
    const soak::CrashRun counted =
        soak::run_with_kill_point("CrashSweep.Child", child_env(), roots(), 0, list);
    if (counted.ending != soak::Ending::Finished || counted.total < 0) {
      ADD_FAILURE() << t.what << ": the uninterrupted operation "
                    << soak::ending_text(counted.ending);
      t.note = "the uninterrupted operation " + std::string(soak::ending_text(counted.ending));
      return t;
    }
    if (soak::env_number("VK_SWEEP_CALLS", 0) != 0)
      for (const auto& c : counted.calls) std::printf("  %s\n", c.c_str());
    // The uninterrupted run is checked as well (the last point: no kill).
    const long only_point = soak::env_number("VK_SWEEP_POINT", 0);
    for (long n = 1; n <= counted.total + 1; ++n) {
      if (only_point > 0 && n != only_point) continue;
      start();
      problems_.clear();
      const long kill_at = n <= counted.total ? n : 0;
      const soak::CrashRun r =
          soak::run_with_kill_point("CrashSweep.Child", child_env(), roots(), kill_at, list);
      std::string call = "no kill";
      if (kill_at > 0 && static_cast<std::size_t>(n) <= r.calls.size()) call = r.calls[n - 1];
      if (kill_at > 0 && r.ending != soak::Ending::Killed)
        call = "(not reached: the run made " + std::to_string(r.total) + " calls)";
      if (r.ending == soak::Ending::Hung) problems_.push_back("the operation hung");
      if (kill_at == 0 && r.ending != soak::Ending::Finished)
        problems_.push_back("the uninterrupted operation " +
                            std::string(soak::ending_text(r.ending)));
      follow_up();
      auto found = check();
      found.insert(found.begin(), problems_.begin(), problems_.end());
      ++t.points;
      if (found.empty()) {
        ++t.passed;
        continue;
      }
      std::set<std::string> kinds;
      for (const auto& f : found) kinds.insert(problem_kind(f));
      for (const auto& k : kinds) ++t.kinds[k];
      t.failing += (t.failing.empty() ? "" : ",") +
                   (m > 0 ? std::to_string(m) + ":" : std::string()) +
                   (kill_at > 0 ? std::to_string(n) : std::string("end"));
      if (verbose != 0 || shown < 6) {
        ++shown;
        std::string text;
        for (const auto& f : found) text += "\n    " + f;
        if (soak::env_number("VK_SWEEP_DUMP", 0) != 0)
          for (const fs::path& r : roots())
            (void)std::system(
                ("cd " + r.string() +
                 " && for f in $(find . -type f | sort); do echo \"$f: $(head -c 40 $f "
                 "| head -1)\"; done; grep -H '\"path\\|backup\\|restored\\|trash_item\\|\"time' "
                 "$(find . -name manifest.json | sort)")
                    .c_str());
        std::printf("sweep %s: %skill point %ld of %ld, before %s:%s\n", t.what.c_str(),
                    m > 0 ? ("restore killed at " + std::to_string(m) + ", recovery ").c_str() : "",
                    n, counted.total, call.c_str(), text.c_str());
        std::fflush(stdout);
      }
    }
  }
  guard_.reset();
  return t;
}

// The counter itself: it sees the calls of the platform layer and those of the
// standard library, counts only below its folders and only while armed, and
// the kill lands just before the chosen call.
TEST(CrashSweep, TheCounterSeesEveryKindOfCallAndKillsBeforeTheChosenOne) {
  test::TempDir world, list_dir;
  const std::vector<std::pair<std::string, std::string>> env{{kOpEnv, "calls"},
                                                             {kWorldEnv, world.path().string()},
                                                             {kBackupModeEnv, "none"},
                                                             {kUrlEnv, "http://127.0.0.1:9"}};
  const fs::path list = list_dir.path() / "calls.txt";
  const soak::CrashRun counted =
      soak::run_with_kill_point("CrashSweep.Child", env, {world.path()}, 0, list);
  ASSERT_EQ(counted.ending, soak::Ending::Finished);
  std::string kinds;
  for (const std::string& c : counted.calls) kinds += c + "\n";
  for (const char* kind : {" mkdir /", " open", " renameat2 /", " rename /", " remove /"})
    EXPECT_NE(kinds.find(kind), std::string::npos) << kind << " missing in\n" << kinds;
  EXPECT_EQ(counted.total, static_cast<long>(counted.calls.size()));
  EXPECT_GE(counted.total, 7) << kinds;
  EXPECT_FALSE(fs::exists(world.path() / "calls"));
  // Killed before the third call (the no-replace rename): a and the folder
  // exist, nothing was renamed.
  const soak::CrashRun killed =
      soak::run_with_kill_point("CrashSweep.Child", env, {world.path()}, 3, list);
  EXPECT_EQ(killed.ending, soak::Ending::Killed);
  EXPECT_EQ(test::read_file(world.path() / "calls" / "a"), "a");
  EXPECT_FALSE(fs::exists(world.path() / "calls" / "b"));
  ASSERT_EQ(killed.calls.size(), 3u);
  EXPECT_NE(killed.calls[2].find("renameat2"), std::string::npos) << killed.calls[2];
  // Below another folder nothing counts.
  fs::remove_all(world.path() / "calls");
  test::TempDir elsewhere;
  const soak::CrashRun outside =
      soak::run_with_kill_point("CrashSweep.Child", env, {elsewhere.path()}, 1, list);
  EXPECT_EQ(outside.ending, soak::Ending::Finished);
  EXPECT_EQ(outside.total, 0);
}

bool wanted(const std::string& op, const std::string& mode) {
  const std::string only = env_text("VK_SWEEP_ONLY");
  if (only.empty()) return true;
  const std::string list = "," + only + ",";
  return list.find("," + op + ",") != std::string::npos ||
         list.find("," + op + "/" + mode + ",") != std::string::npos;
}

TEST(CrashSweep, EveryKillPointLosesNothing) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> plan{
      {"restore-file", {"folder", "folder-tmpfs", "folder-ntfs", "trash"}},
      {"restore-folder", {"folder", "folder-tmpfs", "folder-ntfs", "trash"}},
      {"recovery", {"folder", "folder-tmpfs"}},
      {"sync", {"folder", "folder-ntfs", "trash"}},
      {"orphans", {"folder", "folder-tmpfs", "trash"}},
      {"copy-removal", {"folder", "folder-tmpfs", "trash"}},
      {"dds", {"folder", "folder-tmpfs", "trash"}},
  };
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "";
  std::vector<Tally> tallies;
  for (const auto& [op, modes] : plan)
    for (const std::string& mode : modes) {
      if (!wanted(op, mode)) continue;
      Sweep sweep(op, mode_named(mode));
      const auto t0 = soak::Clock::now();
      Tally t = sweep.run();
      const double secs = std::chrono::duration<double>(soak::Clock::now() - t0).count();
      std::printf("sweep %s: %ld kill points, %ld passed (%.0f s)%s%s\n", t.what.c_str(), t.points,
                  t.passed, secs, t.note.empty() ? "" : ", ", t.note.c_str());
      if (!t.failing.empty())
        std::printf("sweep %s: failing kill points %s\n", t.what.c_str(), t.failing.c_str());
      for (const auto& [kind, n] : t.kinds)
        std::printf("sweep %s: %3ld x %s\n", t.what.c_str(), n, kind.c_str());
      std::fflush(stdout);
      EXPECT_EQ(t.passed, t.points) << t.what;
      tallies.push_back(t);
    }
  if (saved_xdg)
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  std::printf("\nsweep summary\n");
  for (const Tally& t : tallies)
    std::printf("  %-28s %4ld kill points %4ld passed%s%s\n", t.what.c_str(), t.points, t.passed,
                t.note.empty() ? "" : "  ", t.note.c_str());
}

}  // namespace
}  // namespace vk
