// The evaluation of one livery against the disk, for both games: folder, file
// states, foreign and lock flags, AC EVO link and status. The only write is the
// migration of the legacy marker velmora.txt to velmora.toml.
#pragma once

#include "livery_store/md5_memo.h"
#include "sync/context.h"
#include "sync/services.h"
#include "sync/types.h"

namespace vk {

// Never fails: every problem ends as a status, a file state or a log line.
LiveryState evaluate_livery(const SyncContext& ctx, LiveryState item, Md5Memo& memo);

// The work item of a run's evaluation phase (on a worker thread): evaluates
// with the sync state's memo and gives the item back; stores nothing.
LiveryState evaluate_item_blocking(const SyncServices& services, const SyncContext& ctx,
                                   LiveryState item);

}  // namespace vk
