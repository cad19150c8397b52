// Installing and removing the car files that come with a livery: ACC car files
// in the ACC cars folder, AC EVO saved cars in the profile's saved-cars folder.
// Both record what they did in the installed-state files, send the livery's
// updated item and "garage:changed". Neither waits for a sync run.
#pragma once

#include <cstdint>
#include <string>

#include "i18n/error.h"
#include "platform/app_handle.h"
#include "sync/services.h"
#include "sync/types.h"

namespace vk {

// Downloads the livery's car file `name` (case matters) into its place,
// keeping a file already there by the safekeep mode as replaced, and records
// it. A file the game changed is replaced only with `force` and a newer
// version on the service. Gives the livery's item as sent.
Result<LiveryState> install_car_file_state(const SyncServices& services, AppHandle& app,
                                           std::int64_t livery_id, const std::string& name,
                                           bool force);

// Removes a car file of `game_word` ("acc", "ac_evo") by the safekeep mode:
// one that a livery lists is cleared from the installed state and its item
// sent; one that no livery lists is looked up in the game's folder by name.
// A name that is not one plain file name is refused ("backend.error.invalidCarFile").
Status remove_car_file_state(const SyncServices& services, AppHandle& app, const std::string& name,
                             const std::string& game_word, bool force);

}  // namespace vk
