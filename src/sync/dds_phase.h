// DDS textures of ACC liveries, as the sync and the generate_dds command make
// them: the pending targets of a sync item are generated one PNG source after
// another, each source under the sync state's DDS lock, so only one source of
// the whole process is encoded at a time. The encoding itself lives in dds/.
#pragma once

#include <cstdint>

#include "i18n/error.h"
#include "platform/app_handle.h"
#include "sync/services.h"
#include "sync/state.h"
#include "sync/types.h"

namespace vk {

// Generates every pending entry of `item.dds_files`, "decals" before
// "sponsors": marks a source's entries generating (published), takes the DDS
// lock, logs one line per target, writes them, marks them generated or failed
// (every target of a source fails together), publishes, releases the lock.
// While a source is made, the next source with pending entries is read and
// decoded ahead (PngSourceAhead); its outcome, a failure too, is taken at its
// own turn, so the statuses, lines and errors are those of reading it then.
// Never fails as a whole: the outcome is in the entries' statuses.
void generate_livery_dds(SyncState& state, AppHandle& app, LiveryState& item);

// The generate_dds command: refuses during a run ("backend.error.waitForSync")
// and keeps a run from starting until it is done; "backend.error.unknownLivery",
// "backend.error.ddsAccOnly", "backend.error.notDownloaded",
// "backend.error.nothingToGenerate". With `force` every target is made again.
// Stores the refreshed item ("sync:item") and gives it.
Result<LiveryState> generate_dds_for_livery(const SyncServices& services, AppHandle& app,
                                            std::int64_t livery_id, bool force);

}  // namespace vk
