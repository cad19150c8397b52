/*
 * Writes a lock decision into a livery's folder and evaluates the livery again, so that the stored
 * item follows the disk. The command enters the sync gate, looks up the item, loads the context,
 * applies the lock and publishes last. An error on the way returns before the publish.
 */
#include "sync/lock.h"

#include <exception>
#include <system_error>

#include "livery_store/meta.h"
#include "sync/detail/evaluate.h"
#include "sync/state.h"

namespace vk {

Result<LiveryState> apply_livery_lock(const SyncServices& services, const LiveryState& item,
                                      const SyncContext& ctx, bool locked) {
  VK_CHECK(set_folder_lock(item.folder, locked, item.foreign, ctx.settings.protect_foreign,
                           livery_info_from_api(item.livery)));
  // Has to follow the write to see the new decision; an error here does not undo that write.
  return evaluate_livery(ctx, item, services.sync_state->md5_memo);
}

Result<LiveryState> set_livery_lock_state(const SyncServices& services, AppHandle& app,
                                          std::int64_t livery_id, bool locked) {
  SyncState& state = *services.sync_state;
  // Entering the gate is the running test; a run that starts meanwhile waits
  // for this command before it reads any folder.
  auto guard = VK_TRY(state.gate.enter_guarded());

  auto item = get_sync_item(state, livery_id);
  if (!item) return AppError::of_key("backend.error.unknownLivery");
  std::error_code ec;
  // A failed look at the folder also counts as not downloaded, since the error code overload
  // returns false instead of throwing.
  if (item->folder.empty() || !std::filesystem::is_directory(item->folder, ec))
    return AppError::of_key("backend.error.notDownloaded");

  const SyncContext ctx = load_sync_context(services);
  Result<LiveryState> updated = AppError::raw("");
  try {
    updated = apply_livery_lock(services, *item, ctx, locked);
  } catch (const std::exception& e) {
    return AppError::raw(e.what());
  }
  if (!updated) return std::move(updated).error();
  upsert_sync_item(state, app, *updated);
  return updated;
}

}  // namespace vk
