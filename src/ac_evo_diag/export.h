// The diagnostics zip: everything needed to analyse an AC EVO multiplayer id
// problem in one file the user can send to someone. Nothing is sent anywhere.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ac_evo/folders.h"
#include "ac_evo/saved_cars.h"
#include "api/records.h"
#include "base/error.h"
#include "platform/fs.h"

namespace vk {

// The saved-car paths we installed (ac-evo-liveries.json at `installed_path`),
// ascending livery id; empty when the file is missing or unusable.
std::vector<std::filesystem::path> installed_saved_car_paths(
    const std::filesystem::path& installed_path);

// Writes the zip into `part` (see platform::PartFile; the caller commits it):
// "info.json", "log-analysis.json", "saved-cars.json", the GUID map, the
// newest logs as "Logs/<name>" (newest first, streamed) and each livery
// folder's "external_livery.json" and "velmora.toml" as
// "ExternalLiveries/<folder>/<file>". Names come only from plain, valid UTF-8
// components; logs and livery files that are not regular files or are links
// are left out. Every entry is deflated.
Status write_diagnostics_zip(const AcEvoFolders& folders, const std::vector<SavedCar>& saved_cars,
                             platform::PartFile& part);

// The whole export: reads the installed state at `installed_path`, lists the
// saved cars, writes a part file beside `path` and renames it onto `path`. `path` must be
// absolute and not a folder; on any failure the part file is removed and
// whatever lay at `path` is untouched.
Status export_diagnostics(const std::filesystem::path& installed_path, const AcEvoFolders& folders,
                          const std::vector<AcEvoItemRef>& items, const std::vector<Car>& cars,
                          const std::filesystem::path& path);

}  // namespace vk
