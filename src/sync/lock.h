// Locking a downloaded livery against the sync, or unlocking it, and showing
// the re-evaluated livery at once.
#pragma once

#include <cstdint>

#include "i18n/error.h"
#include "platform/app_handle.h"
#include "sync/context.h"
#include "sync/services.h"
#include "sync/types.h"

namespace vk {

// The blocking part: writes the lock decision into the folder's marker files,
// then re-evaluates the livery with the sync state's memo.
Result<LiveryState> apply_livery_lock(const SyncServices& services, const LiveryState& item,
                                      const SyncContext& ctx, bool locked);

// The whole command: refuses during a run ("backend.error.waitForSync") and
// keeps a run from starting work until it is done; "backend.error.unknownLivery",
// "backend.error.notDownloaded"; stores the new item ("sync:item") and gives it.
Result<LiveryState> set_livery_lock_state(const SyncServices& services, AppHandle& app,
                                          std::int64_t livery_id, bool locked);

}  // namespace vk
