// Run control: starting, cancelling and ending runs of the sync engine.
#pragma once

#include "i18n/error.h"
#include "platform/app_handle.h"
#include "sync/services.h"
#include "sync/state.h"

namespace vk {

// Starts a run on its own thread and returns at once: a sync when `download`,
// else a check. "backend.error.syncRunning" while a run is active (nothing
// changes then). With `close_after`, a run that ends Done asks the shell to
// end the program after the close delay.
Status start_sync_run(const SyncServices& services, AppHandle& app, bool download,
                      bool close_after);

// Sets the cancel flag and logs "backend.sync.cancelRequested" when a run is
// active; does nothing otherwise.
void cancel_sync_run(SyncState& state, AppHandle& app);

}  // namespace vk
