#include <exception>

#include "ac_evo/folders.h"
#include "commands/commands.h"
#include "platform/fs.h"
#include "restore/restore.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "sync/context.h"
#include "sync/state.h"

namespace vk::commands {

namespace {

// Runs file work on this task's thread; an escaped exception becomes "backend.raw".
template <class F>
auto guarded_work(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& ex) {
    return AppError::raw(ex.what());
  } catch (...) {
    return AppError::raw("the worker ended abnormally");
  }
}

// Where entries may come back under the current settings. The listing and the restore share
// it, so the listing never offers an entry that the restore refuses.
RestoreRoots current_restore_roots(const Settings& settings) {
  const AccFolders acc = acc_folders(settings);
  const AcEvoFolders ac_evo = ac_evo_folders(settings);
  return restore_roots(
      safekeep_areas(acc.liveries, acc.cars, ac_evo.livery_folder, ac_evo.saved_cars_folder),
      {acc.documents, ac_evo.folder});
}

}  // namespace

Result<JsonText> get_backups(Ctx& ctx) {
  const std::filesystem::path backups = backup_folder(*ctx.state.settings);
  const RestoreRoots roots = current_restore_roots(settings_snapshot(*ctx.state.settings));
  return guarded_work(
      [&]() -> Result<JsonText> { return backup_runs_text(list_backup_runs(backups, &roots)); });
}

Result<Json> restore_backup(Ctx& ctx, const std::string& run,
                            const std::vector<std::uint64_t>& entries, bool lock) {
  // Counted in at the gate for the whole restore, so no run starts touching folders meanwhile.
  SyncGate::Guard guard = VK_TRY(ctx.state.sync_state->gate.enter_guarded());
  const std::filesystem::path backups = backup_folder(*ctx.state.settings);
  const SyncContext sync_context = load_sync_context(sync_services(ctx.state));
  const SafekeepContext safekeep = sync_context.safekeep;
  const RestoreRoots roots = current_restore_roots(sync_context.settings);

  const RestoreResult result = VK_TRY(guarded_work([&]() -> Result<RestoreResult> {
    const std::int64_t now = std::max<std::int64_t>(0, platform::unix_now());
    RestoreResult r = VK_TRY(restore_backup_run(backups, run, entries, safekeep, roots, now));
    if (lock) lock_restored_liveries(r.restored, roots);
    return r;
  }));
  if (restored_garage_files(result.restored)) ctx.app.emit("garage:changed", JsonText());
  return restore_result_to_json(result);
}

}  // namespace vk::commands
