/*
 * Connects the page's sync commands to the functions that do the work. Commands that start a run
 * or change files pass on the services built from the shared state together with the app, while
 * cancelling and reading work on the sync state directly. Errors go back to the caller; success
 * gives null or ready-made JSON text.
 */
#include "commands/commands.h"
#include "sync/car_files.h"
#include "sync/lock.h"
#include "sync/run.h"
#include "sync/state.h"

namespace vk::commands {

Result<Json> start_sync(Ctx& ctx, bool download) {
  // The last argument is close_after: a run started here does not ask to close the app, whereas
  // app_ready may.
  VK_CHECK(start_sync_run(sync_services(ctx.state), ctx.app, download, false));
  return Json(nullptr);
}

Result<Json> cancel_sync(Ctx& ctx) {
  cancel_sync_run(*ctx.state.sync_state, ctx.app);
  return Json(nullptr);
}

Result<JsonText> get_sync_state(Ctx& ctx) {
  return sync_state_text(*ctx.state.sync_state);
}

Result<JsonText> install_car_file(Ctx& ctx, std::int64_t livery_id, const std::string& name,
                                  bool force) {
  const auto item =
      VK_TRY(install_car_file_state(sync_services(ctx.state), ctx.app, livery_id, name, force));
  return sync_item_text(item);
}

Result<Json> remove_car_file(Ctx& ctx, const std::string& name, const std::string& game,
                             bool force) {
  VK_CHECK(remove_car_file_state(sync_services(ctx.state), ctx.app, name, game, force));
  return Json(nullptr);
}

Result<JsonText> set_livery_lock(Ctx& ctx, std::int64_t livery_id, bool locked) {
  const auto item =
      VK_TRY(set_livery_lock_state(sync_services(ctx.state), ctx.app, livery_id, locked));
  // The reply is the item that the lock change returned, not a separate lookup.
  return sync_item_text(item);
}

}  // namespace vk::commands
