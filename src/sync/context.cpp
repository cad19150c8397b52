/*
 * Builds a SyncContext in one pass. A snapshot of the settings comes first; the game folders,
 * active games, state file paths and safekeep context are worked out from it, and the two
 * installed maps are read last. The order matters, because later steps read fields that earlier
 * ones filled.
 */
#include "sync/context.h"

#include <algorithm>

#include "livery_store/meta.h"
#include "safekeep/manifest.h"
#include "settings/store.h"

namespace vk {

bool SyncContext::has_game(Game game) const {
  return std::find(games.begin(), games.end(), game) != games.end();
}

namespace {

// What a kept item's manifest entry says about its livery, from the folder's meta file.
void read_livery_ref(const std::filesystem::path& livery_folder, LiveryRef& ref) {
  // Without a readable meta file, or with one that holds no livery, `ref` stays as it came in.
  const auto meta = read_livery_meta(livery_folder);
  if (!meta || !meta->livery) return;
  ref.id = static_cast<std::int64_t>(meta->livery->id);
  ref.title = meta->livery->title;
  ref.game = meta->livery->game;
}

}  // namespace

SyncContext load_sync_context(const SyncServices& services) {
  SyncContext ctx;
  ctx.settings_dir = services.settings_path.parent_path();
  ctx.settings = settings_snapshot(*services.settings);
  ctx.acc = acc_folders(ctx.settings);
  ctx.ac_evo = ac_evo_folders(ctx.settings);
  // Needs the AC EVO folders filled in above. The resulting games list must in turn be complete
  // before has_game is asked about the dds variants.
  const GameFlags flags = active_game_flags(ctx.settings.acc_enabled, ctx.settings.ac_evo_enabled,
                                            ctx.ac_evo.folder, ctx.ac_evo.livery_folder);
  if (flags.acc) ctx.games.push_back(Game::Acc);
  if (flags.ac_evo) ctx.games.push_back(Game::AcEvo);
  if (ctx.settings.generate_dds && ctx.has_game(Game::Acc))
    ctx.dds_variants = resolve_dds_variants(ctx.settings.dds_variants, ctx.acc.documents);
  // With an empty settings_dir the join gives the bare file name, which is relative to the working
  // folder.
  ctx.ac_evo_installed_path = ctx.settings_dir / kAcEvoInstalledFileName;
  ctx.acc_car_files_path = ctx.settings_dir / kAccCarFilesFileName;

  const AccFolders acc = acc_folders(ctx.settings);
  const AcEvoFolders ac_evo = ac_evo_folders(ctx.settings);
  ctx.safekeep = make_safekeep_context(
      parse_file_backup(ctx.settings.file_backup),
      backup_folder(services.settings_path, ctx.settings),
      safekeep_areas(acc.liveries, acc.cars, ac_evo.livery_folder, ac_evo.saved_cars_folder),
      read_livery_ref);

  ctx.ac_evo_installed =
      std::make_shared<const AcEvoInstalled>(load_ac_evo_installed(ctx.ac_evo_installed_path));
  ctx.acc_car_files =
      std::make_shared<const AccCarFiles>(load_acc_car_files(ctx.acc_car_files_path));
  return ctx;
}

}  // namespace vk
