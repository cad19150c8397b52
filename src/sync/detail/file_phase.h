// The seam between the check part of a run (scan, evaluation, report of AC EVO
// liveries no longer followed; sync/routine.cpp) and the parts that change the
// disk: removing AC EVO liveries no longer followed, the game-id step and the
// per-livery file sync. These come in their own files (cleanup, file sync);
// until then sync/file_phase_pending.cpp answers "not available".
#pragma once

#include <cstdint>
#include <vector>

#include "i18n/error.h"
#include "i18n/message.h"
#include "livery_store/installed.h"
#include "platform/app_handle.h"
#include "sync/context.h"
#include "sync/detail/routine.h"
#include "sync/services.h"
#include "sync/types.h"

namespace vk {

// Removes an AC EVO livery that no followed collection lists any more (a sync
// run only; the caller has already kept a locked one). Gives the messages to
// log, tagged with the livery's label, in order. Runs on the run's thread.
Result<std::vector<Message>> remove_orphaned_livery(const SyncServices& services, AppHandle& app,
                                                    const SyncContext& ctx, std::int64_t livery_id,
                                                    const Installed& installed);

// The rest of a sync run after the evaluation and the liveries no longer
// followed: the AC EVO game-id step (when AC EVO is active), then the file
// sync of `pending` (the New and UpdatePending results in finishing order),
// "garage:changed", and the outcome (Done, Partial or Canceled).
Result<SyncOutcome> run_file_phase(const SyncServices& services, AppHandle& app,
                                   const SyncContext& ctx, std::vector<LiveryState> pending);

}  // namespace vk
