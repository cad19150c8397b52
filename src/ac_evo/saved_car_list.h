// The user's saved cars as the garage lists them: every saved-car file of the
// profile with the livery folders bound to its GUID, newest first.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ac_evo/folders.h"
#include "ac_evo/saved_cars.h"
#include "api/records.h"

namespace vk {

// GUID (lower case) -> the livery folders whose external_livery.json names it,
// ascending by bytes. Folders that are links are left out; empty when the
// livery folder cannot be listed.
std::map<std::string, std::vector<std::string>> livery_folders_by_guid(
    const std::filesystem::path& livery_folder);

// Every saved car of the profile, in list order (with a time before without,
// newer first, then by the bytes of the name). `items` are the AC EVO sync
// items, `installed_saved_cars` the saved-car paths we installed (ascending
// livery id). Empty without a saved-cars folder. Never fails.
std::vector<SavedCar> scan_saved_cars(
    const AcEvoFolders& folders, const std::vector<AcEvoItemRef>& items,
    const std::vector<Car>& cars, const std::vector<std::filesystem::path>& installed_saved_cars);

// List order, stable.
void sort_saved_cars(std::vector<SavedCar>& cars);

// The JSON forms: the whole record, its ids and one paint.
nlohmann::ordered_json saved_car_to_json(const SavedCar& car);
nlohmann::ordered_json saved_car_ids_to_json(const SavedCarIds& ids);
nlohmann::ordered_json paint_to_json(const Paint& paint);

}  // namespace vk
