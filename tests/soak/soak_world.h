// The pieces the crash-point sweep and the two-process soak share: the
// application as one process sees it (settings, service, state), and the
// checks of what a world holds afterwards (what the listing offers back for a
// path, and hidden or half-done things left behind).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/config.h"
#include "app/app_state.h"
#include "http/client.h"
#include "kill_points.h"
#include "platform/trash.h"
#include "restore/restore.h"
#include "settings/store.h"
#include "support/temp_dir.h"
#include "sync/harness.h"
#include "sync/run.h"
#include "sync/state.h"

namespace vk::soak {

namespace fs = std::filesystem;

inline Settings world_settings(const fs::path& world, const fs::path& backups,
                               const std::string& mode) {
  Settings s = test::harness_settings(world);
  s.ac_evo_livery_mode = "team-copies";
  s.file_backup = mode;
  s.backup_folder = backups.string();
  return s;
}

inline std::unique_ptr<AppState> make_state(const fs::path& world, const fs::path& backups,
                                            const std::string& mode, const std::string& url) {
  auto state = std::make_unique<AppState>();
  state->settings_path = world / "config" / "settings.ini";
  KeyProtection keys;
  keys.key_folder = world / "keys";
  keys.use_secret_service = false;
  state->settings = std::make_shared<SettingsStore>(state->settings_path, IniDocument{},
                                                    world_settings(world, backups, mode), keys);
  state->http_client = HttpClient::create(HttpOptions{}).value();
  state->api_config = std::make_shared<ApiConfigStore>(build_api_config(url, ""));
  state->sync_state = std::make_shared<SyncState>();
  state->sync_state->hooks.close_delay = std::chrono::milliseconds(0);
  return state;
}

inline Status sync_once(AppState& state, AppHandle& app) {
  VK_CHECK(start_sync_run(sync_services(state), app, true, false));
  wait_for_sync_run(*state.sync_state);
  return ok_status();
}

inline bool below_path(const fs::path& path, const fs::path& base, fs::path& rest) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p)
    if (p == path.end() || *p != *b) return false;
  rest.clear();
  for (; p != path.end(); ++p) rest /= *p;
  return true;
}

struct Offered {
  std::string run;
  std::string bytes;
};

// Where the kept copy of an available entry lies, as the restore finds it;
// `trash` holds the listing of the Trash once an entry without an item name
// needed it. Empty when it is not there.
inline fs::path kept_copy(const fs::path& backups, const BackupRun& run, const BackupRunEntry& e,
                          std::optional<std::vector<platform::TrashItem>>& trash) {
  if (e.entry.kept == KeptIn::Folder && e.entry.backup) {
    auto parts = backup_parts(*e.entry.backup);
    if (!parts) return {};
    fs::path kept = backups / run.name;
    for (const auto& part : *parts) kept /= part;
    return kept;
  }
  if (e.entry.kept == KeptIn::Trash && e.entry.trash_item) {
    // The item the entry names, as the restore finds it: items of one
    // path kept within the same second are told apart by their names.
    auto item = named_trash_item(e.entry);
    return item ? item->file() : fs::path();
  }
  if (e.entry.kept == KeptIn::Trash) {
    if (!trash) {
      auto items = platform::list_trash(fs::path(e.entry.path).parent_path());
      trash = items ? *items : std::vector<platform::TrashItem>{};
    }
    auto pick = pick_trash_item(e.entry.path, e.entry.time, *trash);
    return pick ? (*trash)[*pick].file() : fs::path();
  }
  return {};
}

// What the listing offers back for `path`, run by run: the kept copy of every
// available entry whose path is the file or a folder above it.
inline std::vector<Offered> offered_by_run(const fs::path& backups, const RestoreRoots& roots,
                                           const fs::path& path) {
  std::vector<Offered> out;
  std::optional<std::vector<platform::TrashItem>> trash;
  for (const BackupRun& run : list_backup_runs(backups, &roots))
    for (const BackupRunEntry& e : run.entries) {
      fs::path rest;
      if (!e.available || !below_path(path, fs::path(e.entry.path), rest)) continue;
      fs::path kept = kept_copy(backups, run, e, trash);
      if (kept.empty()) continue;
      if (!rest.empty()) kept /= rest;
      std::error_code ec;
      if (fs::is_regular_file(kept, ec)) out.push_back({run.name, test::read_file(kept)});
    }
  return out;
}

// The bytes alone.
inline std::vector<std::string> offered(const fs::path& backups, const RestoreRoots& roots,
                                        const fs::path& path) {
  std::vector<std::string> out;
  for (auto& o : offered_by_run(backups, roots, path)) out.push_back(std::move(o.bytes));
  return out;
}

inline bool leftover_name(const std::string& name) {
  return name.rfind(".restore-", 0) == 0 || name.find(".part-") != std::string::npos ||
         name.ends_with(".part") || name.find(".broken-") != std::string::npos;
}

// Hidden asides, parts, journals, set-aside state files, and trash records
// without their item (or items without their record), below `roots`.
inline void find_leftovers(const std::vector<fs::path>& roots, std::vector<std::string>& problems) {
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (leftover_name(name)) problems.push_back("left behind: " + it->path().string());
      if (it->path().extension() == ".trashinfo" && it->path().parent_path().filename() == "info") {
        const fs::path item = it->path().parent_path().parent_path() / "files" / it->path().stem();
        std::error_code e2;
        if (!fs::exists(fs::symlink_status(item, e2)))
          problems.push_back("trash record without its item: " + it->path().string());
      }
      if (it.depth() >= 1 && it->path().parent_path().filename() == "files" &&
          it->path().parent_path().parent_path().filename().string().rfind("Trash", 0) == 0) {
        const fs::path info =
            it->path().parent_path().parent_path() / "info" / (name + ".trashinfo");
        std::error_code e2;
        if (!fs::exists(info, e2))
          problems.push_back("trash item without its record: " + it->path().string());
      }
    }
  }
}

}  // namespace vk::soak
