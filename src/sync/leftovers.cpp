/*
 * Clears part files left by ended processes from the settings folder and, when the context has
 * AcEvo, from the GUID map's folder and the thumbnails. The settings sweep takes no name filter,
 * while the other two match stems and leave other names alone. Each sweep's paths are logged and
 * joined into one returned list.
 */
#include "sync/detail/leftovers.h"

#include <string>
#include <string_view>

#include "ac_evo/guid_map.h"
#include "logging/log.h"
#include "platform/own_names.h"
#include "sync/state.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

void take_back(std::vector<fs::path>& all, std::vector<fs::path> removed) {
  for (fs::path& p : removed) {
    log::info(kSyncTarget, "Removed the leftover {} of an ended process", path_text(p));
    all.push_back(std::move(p));
  }
}

}  // namespace

std::vector<fs::path> remove_leftover_part_files(const SyncContext& ctx) {
  std::vector<fs::path> removed;
  // Every state file there is written through a part file of ours.
  if (!ctx.settings_dir.empty())
    take_back(removed, platform::remove_leftover_parts(ctx.settings_dir));

  if (ctx.has_game(Game::AcEvo)) {
    const fs::path& map = ctx.ac_evo.guid_map;
    const std::string temp = guid_map_temp_path(map).filename().string();
    // The temp file's own name serves as a stem, but the backup's has to come from part_stem.
    const std::string backup = platform::part_stem(guid_map_backup_path(map)).filename().string();
    take_back(removed,
              platform::remove_leftover_parts(map.parent_path(), [&](std::string_view stem) {
                return stem == temp || stem == backup;
              }));
    take_back(removed,
              platform::remove_leftover_parts(ctx.ac_evo.thumbnails, [](std::string_view stem) {
                // The stem itself ends in ".part" here: "a.texture.part" matches, "a.texture" does
                // not.
                return stem.ends_with(".texture.part") || stem.ends_with(".texturemips.part");
              }));
  }
  return removed;
}

}  // namespace vk
