// The AC EVO folders every part of the program starts from: the game folder
// `ACE` and where it came from, the profile in use, the external liveries, the
// saved cars of the profile, the garage previews and the GUID map. Each folder
// can be overridden in the settings; what is not set is derived from the game
// folder. Nothing here fails: missing folders give a complete record whose
// paths do not exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/error.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace vk {

struct AcEvoFolders {
  std::filesystem::path folder;                  // the game folder
  AcEvoSource source = AcEvoSource::SavedGames;  // where `folder` came from (settings/folders.h)
  std::optional<std::string> profile;            // a folder name inside ProfileData
  std::filesystem::path livery_folder;           // external liveries
  std::optional<std::filesystem::path> saved_cars_folder;  // the profile's saved cars
  std::filesystem::path thumbnails;                        // <folder>/SavedCars/Thumbnails
  std::filesystem::path guid_map;                          // <folder>/guid_map.carhashguid
};

// Resolves the folders from a settings snapshot (acEvoFolder, acEvoProfile,
// acEvoLiveryFolder, acEvoSavedCarsFolder). Paths are joined, never normalised,
// and no existence test is made except the profile listing.
AcEvoFolders ac_evo_folders(const Settings& settings);

// The profile folders inside <game folder>/ProfileData, newest last-write
// time first, equal times by name bytes; links, plain files and names that are
// not valid UTF-8 are left out. Empty when the folder cannot be listed.
std::vector<std::string> list_ac_evo_profiles(const std::filesystem::path& game_folder);

// "setting", "saved_games", "documents".
std::string_view ac_evo_source_text(AcEvoSource source);

// The reply of check_ac_evo, in its member order.
struct AcEvoCheck {
  bool enabled = false;
  bool active = false;
  std::filesystem::path folder;
  bool folder_exists = false;
  AcEvoSource source = AcEvoSource::SavedGames;
  std::filesystem::path livery_folder;
  std::vector<std::string> profiles;
  std::optional<std::string> profile;
  std::optional<std::filesystem::path> saved_cars_folder;
};

AcEvoCheck check_ac_evo_data(const Settings& settings);

// {"enabled","active","folder","folder_exists","source","livery_folder",
//  "profiles","profile","saved_cars_folder"}; a folder path that is not valid UTF-8
// fails as folder_reply_text says.
Result<nlohmann::ordered_json> ac_evo_check_json(const AcEvoCheck& check);

}  // namespace vk
