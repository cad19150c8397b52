// Default game folders and path helpers. Nothing here keeps state; the default
// folders never fail (an unknown folder falls back as described).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "i18n/error.h"
#include "settings/settings.h"

namespace vk {

class AppHandle;
class SettingsStore;

// The three ACC folders.
struct AccFolders {
  std::filesystem::path documents;  // the game's documents folder
  std::filesystem::path liveries;   // <documents>/Customs/Liveries unless set
  std::filesystem::path cars;       // <documents>/Customs/Cars unless set
};

// Where the AC EVO game folder came from.
enum class AcEvoSource { Setting, SavedGames, Documents };

// The ACC documents folder as the game sees it: "Assetto Corsa Competizione" in the Documents
// folder of the Proton prefix that holds it, else in the user's documents folder (XDG), else
// in ".".
std::filesystem::path default_acc_documents_folder();

// The AC EVO game folder "ACE": the Saved Games one when it is a directory (a Proton prefix's
// first, then ~/Saved Games), else the Documents one when that is a directory (source
// Documents), else ~/Saved Games/ACE (or the relative "ACE" without a home folder) with source
// SavedGames.
std::pair<std::filesystem::path, AcEvoSource> default_ac_evo_folder();

// The ACC folders from a settings snapshot; a set text wins. No file-system access beyond
// finding the default documents folder when the setting is empty.
AccFolders acc_folders(const Settings& settings);

// The backups folder: `backupFolder` when set, else "backups" beside settings.ini.
std::filesystem::path backup_folder(const std::filesystem::path& settings_path,
                                    const Settings& settings);
std::filesystem::path backup_folder(const SettingsStore& store);

// The folder that open_folder opens.
enum class FolderKind { Liveries, Cars, AcEvoLiveries, AcEvoCars, Logs, Settings, Backups };
// Reads the JSON argument `kind`: one of the seven words, or an object with exactly one member
// named by the word whose value is null. Anything else is a Json error naming the variants.
Result<FolderKind> read_folder_kind(const nlohmann::json& value);
// The kind a word names ("liveries", "cars", "ac_evo_liveries", "ac_evo_cars", "logs",
// "settings", "backups"), if any.
std::optional<FolderKind> folder_kind_of(std::string_view word);
// "one of `liveries`, `cars`, …": the words, for error texts.
std::string folder_kind_choices();

// Opens a path in the system's file manager or handler: "backend.error.notExisting" {path}
// when nothing is there, "backend.raw" {text} when the opener fails.
Status open_path_in_shell(AppHandle& app, const std::filesystem::path& path);

// Which games a run handles: ACC when enabled; AC EVO when enabled and its game folder, or
// else its livery folder, is a directory. (The typed list of games is built above this
// module, where the game type and the AC EVO folder set live.)
struct GameFlags {
  bool acc = false;
  bool ac_evo = false;
};
GameFlags active_game_flags(bool acc_enabled, bool ac_evo_enabled,
                            const std::filesystem::path& ac_evo_game_folder,
                            const std::filesystem::path& ac_evo_livery_folder);

// A folder path as text for a reply to the page. A path that is not valid UTF-8 cannot be
// written as it is: it gives "backend.error.invalidFile" naming the folder (invalid bytes
// shown as U+FFFD), the one answer of every folder check.
Result<std::string> folder_reply_text(const std::filesystem::path& folder);

// A folder or file name from the front end, a record or a listing is joined to a folder only
// when it is one plain path component: not blank, not "." or "..", without "/", "\" or ":",
// without NUL or other control characters, and its own last path component.
bool is_plain_name(std::string_view name);

}  // namespace vk
