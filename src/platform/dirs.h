// Where the user's folders are on this system: the XDG base and user folders,
// and the Documents and Saved Games folders as a game running under Proton
// sees them. Read from the environment at each call; nothing is created.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vk::platform {

namespace fs = std::filesystem;

// The application identifier; names the application's log folder.
inline constexpr std::string_view kAppIdentifier = "net.velmora-korrivane.client";

// $HOME, or the password database's home folder; none when neither is known.
std::optional<fs::path> home_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share; none without a home folder.
// This is the "local application data" folder of the program.
std::optional<fs::path> data_home();
// The application's log folder: <data home>/<application identifier>/logs.
std::optional<fs::path> app_log_dir();
// XDG_DOCUMENTS_DIR of user-dirs.dirs ($XDG_CONFIG_HOME or ~/.config), else ~/Documents.
std::optional<fs::path> documents_dir();
// ~/Saved Games.
std::optional<fs::path> saved_games_dir();

// The Steam libraries: ~/.steam/steam, ~/.local/share/Steam (data home) and the libraries
// listed in their steamapps/libraryfolders.vdf, each once, in that order, existing ones only.
std::vector<fs::path> steam_libraries();
// The "Documents" (or "Saved Games") folders of the Proton prefixes of every Steam library:
// steamapps/compatdata/*/pfx/drive_c/users/steamuser/<which>, existing ones only.
std::vector<fs::path> proton_user_folders(std::string_view which);

// The folder `which` ("Documents" or "Saved Games") a game sees that holds `game_folder`: the
// first Proton prefix folder holding it as a directory; none when no prefix does.
std::optional<fs::path> proton_folder_holding(std::string_view which, std::string_view game_folder);

// Whether the path is a directory (links followed); any error counts as no.
bool is_dir(const fs::path& path);

}  // namespace vk::platform
