// Own game ids: a saved car installed from the service is the same file for
// everybody, so the game gives every user of it the same game id (its file-name
// GUID or its visual id), and cars with one id collide in multiplayer. This step
// gives each such car of this user a fresh random id in the GUID map and renames
// its garage preview pair to it. While the game runs nothing is changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ac_evo/folders.h"
#include "i18n/message.h"

namespace vk {

inline constexpr std::string_view kAcEvoExecutable = "AssettoCorsaEVO.exe";

struct OwnGameIdResult {
  std::string car;                    // the file name, invalid UTF-8 replaced
  std::optional<std::string> old_id;  // set with new_id on success
  std::optional<std::string> new_id;
  std::optional<Message> error;  // set on failure
};

struct OwnGameIdsOutcome {
  enum class Kind { GameRunning, Processed };
  Kind kind = Kind::Processed;
  std::uint64_t count = 0;               // GameRunning: the cars that keep a shared id
  std::vector<OwnGameIdResult> results;  // Processed: in the order handled
};

// Whether the game id is the one every user of this file shares: the GUID of
// the file name (ASCII case ignored) or the visual id stored in the file.
bool game_id_is_shared(const std::filesystem::path& saved_car, std::string_view game_id);

using RenameList = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// Renames a file, replacing an existing one; gives the failure, if any.
using RenameFn =
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames each (former, new) pair back, last first; a failure is logged and the
// next pair still tried.
void undo_renames(const RenameList& renames, const RenameFn& rename = rename_file);

// What the step asks of the system, replaceable in tests.
struct OwnGameIdHooks {
  // Whether the game runs; by default the process list is searched for the
  // game's executable.
  std::function<bool()> game_running;
  RenameFn rename = rename_file;
};

// `installed_saved_cars`: the `saved_car` paths of the AC EVO installed states,
// in ascending livery id (the caller reads them with the installed-state
// lock). The game is asked about only when some car needs a new id. Never
// fails as a whole: a failure belongs to one car's result.
OwnGameIdsOutcome give_own_game_ids(const std::vector<std::filesystem::path>& installed_saved_cars,
                                    const AcEvoFolders& folders, const OwnGameIdHooks& hooks = {});

}  // namespace vk
