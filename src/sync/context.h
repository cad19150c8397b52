// The fixed picture of settings, game folders and installed state that one run
// or one command works with. Built once, then copied; copies share the two
// installed maps. Nothing in it changes after it was built.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "ac_evo/folders.h"
#include "api/records.h"
#include "dds/variants.h"
#include "livery_store/installed.h"
#include "safekeep/context.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "sync/services.h"

namespace vk {

struct SyncContext {
  Settings settings;
  AccFolders acc;
  AcEvoFolders ac_evo;
  std::vector<Game> games;            // the active games, acc before ac_evo
  std::vector<Variant> dds_variants;  // empty unless generateDds and ACC is active
  std::filesystem::path ac_evo_installed_path;
  std::filesystem::path acc_car_files_path;
  std::filesystem::path settings_dir;  // empty when settings.ini has no parent folder
  SafekeepContext safekeep;
  std::shared_ptr<const AcEvoInstalled> ac_evo_installed;
  std::shared_ptr<const AccCarFiles> acc_car_files;

  bool has_game(Game game) const;
};

// Never fails: what cannot be read comes out empty.
SyncContext load_sync_context(const SyncServices& services);

}  // namespace vk
