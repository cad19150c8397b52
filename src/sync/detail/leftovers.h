// What a killed process of ours left half-written in the folders a run writes
// its state into: part files under our per-process names. The next download
// run takes back those whose process is gone; a part of a process that still
// runs, and anything of another naming, stays.
#pragma once

#include <filesystem>
#include <vector>

#include "sync/context.h"

namespace vk {

// Removes the leftover part files of ended processes in the folder that holds
// settings.ini (the installed-state files, settings.ini itself), beside AC
// EVO's GUID map (the map's temporary files and the part files of its backup)
// and in AC EVO's SavedCars/Thumbnails (the preview files); those of the run
// folders' manifests go with settle_kept_leftovers, which walks the runs
// anyway. Each removal is logged; gives what was removed.
std::vector<std::filesystem::path> remove_leftover_part_files(const SyncContext& ctx);

}  // namespace vk
