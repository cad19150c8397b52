// Stands in for the cleanup and file-sync files until they are built: a sync
// run then reports that it cannot change files, and nothing on disk changes.
#include "sync/file_phase.h"

namespace vk {

Result<std::vector<Message>> remove_orphaned_livery(AppState&, AppHandle&, const SyncContext&,
                                                    std::int64_t, const Installed&) {
  return AppError::raw("Removing liveries is not available in this build");
}

Result<SyncOutcome> run_file_phase(AppState&, AppHandle&, const SyncContext&,
                                   std::vector<LiveryState>) {
  return AppError::raw("The file sync is not available in this build");
}

}  // namespace vk
