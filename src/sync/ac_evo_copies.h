// The AC EVO livery commands that change a downloaded livery's binding to a
// saved car: linking it with one of the user's own saved cars, and making or
// removing copies of it for team mates' cars.
//
// All three share one flow: they hold the run gate for their whole work (a run
// that starts meanwhile waits for them), run one at a time across the process,
// refuse a livery that is unknown, not AC EVO or not downloaded, and a livery
// mode below the one they need; then they do their file work, store the
// re-evaluated livery ("sync:item"), send "garage:changed" and give the item.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ac_evo_link/livery_copy.h"
#include "base/error.h"
#include "platform/app_handle.h"
#include "sync/context.h"
#include "sync/services.h"
#include "sync/types.h"

namespace vk {

// Removes the build folders of team copies that a killed process left in the
// AC EVO livery folder (remove_abandoned_copy_builds); a folder that
// `installed` records as a livery's or as a copy stays, whatever its name.
void sweep_copy_builds(const std::filesystem::path& livery_folder, const AcEvoInstalled* installed);

// "own-car" 0, "team-copies" 1; every other mode has no level.
std::optional<int> livery_mode_level(std::string_view mode);

// The file work of one command: the fresh context and the livery's item in,
// the re-evaluated item out.
using AcEvoLiveryWork =
    std::function<Result<LiveryState>(const SyncContext& ctx, const LiveryState& item)>;

// The shared flow. Refusals, in this order: "backend.error.waitForSync",
// "backend.error.unknownLivery", "backend.error.notAcEvo",
// "backend.error.notDownloaded", "backend.error.enableLiveryMode". An exception
// out of the work is "backend.raw" with its text. Only a success stores the
// item and sends the two events.
Result<LiveryState> with_ac_evo_livery(const SyncServices& services, AppHandle& app,
                                       std::int64_t livery_id, std::string_view needed_mode,
                                       const AcEvoLiveryWork& work);

// Binds the livery folder to the saved car `saved_car` (a file name of the
// profile's saved cars): rewrites external_livery.json with the car's GUID,
// clears the texture cache and locks the livery in velmora.toml.
Result<LiveryState> link_livery_with_saved_car(const SyncServices& services, const SyncContext& ctx,
                                               const LiveryState& item,
                                               const std::string& saved_car);

// Makes (or re-makes) the copy "<folder_name>_<first GUID group>" beside the
// livery for the GUID typed by the user, and records it last in the livery's
// copies. A re-made copy's old folder is kept by the safekeep mode first. The
// copy is built in a hidden sibling folder, recorded, and renamed into place,
// so a failure leaves no copy and no record, and a kill leaves at most a
// recorded copy without its folder (made by the next copy, forgotten by a
// removal) and a build folder that the next copy or sync removes.
Result<LiveryState> create_livery_copy(const SyncServices& services, const SyncContext& ctx,
                                       const LiveryState& item, const std::string& guid,
                                       bool share_textures);

// Removes a recorded copy by the safekeep mode and forgets it; a recorded copy
// whose folder is gone is only forgotten. Anything else: "backend.error.notACopy".
Result<LiveryState> remove_livery_copy(const SyncServices& services, const SyncContext& ctx,
                                       const LiveryState& item, const std::string& folder);

// Test seam: how create_livery_copy copies each file (empty: the real copy).
void set_livery_copy_file_for_tests(CopyFileFn copy_file);

}  // namespace vk
