// external_livery.json, the file through which the game binds a livery folder
// to one of the player's saved cars: `car_guid` names the car, `livery_linker`
// carries the same GUID as two decimal numbers, and members ending in
// "texture_path" name the livery's textures relative to its folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ac_evo/folders.h"
#include "base/strict_json.h"
#include "i18n/error.h"

namespace vk {

inline constexpr std::string_view kExternalLiveryFile = "external_livery.json";
// The most of an external_livery.json that is read (the game's files are a few
// kilobytes); a larger one is a file-system error like an unreadable one.
inline constexpr std::size_t kMaxExternalLiveryBytes = std::size_t(16) << 20;

// The bytes of a game's JSON file: a regular file (links followed) of at most
// kMaxExternalLiveryBytes. A FIFO, device, socket or folder at the name is a
// file-system error, never a wait.
Result<std::string> read_external_livery_bytes(const std::filesystem::path& path);

// The canonical GUID text: trimmed of Unicode white space, lower-cased by the
// full Unicode mapping, five groups of 8-4-4-4-12 ASCII hex digits joined by "-". Nothing for
// anything else.
std::optional<std::string> parse_guid(std::string_view text);

// The `livery_linker` halves of a GUID: the first and last 16 hex digits as
// unsigned decimal texts. Nothing when parse_guid rejects the text.
struct LiveryLinker {
  std::string a;
  std::string b;
  bool operator==(const LiveryLinker&) const = default;
};
std::optional<LiveryLinker> linker_for_guid(std::string_view guid);

// Sets `car_guid` to `guid` (as passed; callers pass the canonical text) and
// `livery_linker` to a new {a, b}, keeping every other member in its place and
// appending members that were missing. With a prefix, every "texture_path"
// member at any depth gets it. Fails with "backend.error.invalidGuid" or
// "backend.error.noJsonObject" and then leaves the document unchanged.
Status set_external_livery_guid(nlohmann::ordered_json& doc, std::string_view guid,
                                std::optional<std::string_view> prefix = std::nullopt);

// Puts `prefix` before every non-empty string member whose name ends with
// "texture_path" (case matters), at any depth, objects inside arrays included.
void prefix_texture_paths(nlohmann::ordered_json& value, std::string_view prefix);

// The document pretty-printed (two-space indent, members in order) with one
// final line feed, no byte-order mark. Replaces the file through a part file
// and a rename, so a failed write leaves the former file whole.
// Reads a whole file of the game (read_external_livery_bytes) as one JSON value
// (any value, not only objects), skipping a leading byte-order mark; a member given twice keeps the
// last one. A read failure is the file-system error; a parse failure is
// "backend.error.invalidFile" with `path` and `error`.
Result<nlohmann::ordered_json> read_json_file(const std::filesystem::path& path);

Status write_json_pretty(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// What the evaluation reads of a livery folder's file: `car_guid` trimmed and
// lower-cased as parse_guid does, without its check (empty when missing or not
// a text), and whether `livery_linker` matches it (nothing when the file has no
// linker). Nothing when the file cannot be read as JSON.
struct ExternalLiveryLink {
  std::string car_guid;
  std::optional<bool> linker_matches;
};
std::optional<ExternalLiveryLink> read_external_livery_link(
    const std::filesystem::path& livery_folder);

// One recorded copy of a livery, as the front end shows it.
struct AcEvoCopyInfo {
  std::string folder;
  bool exists = false;  // its external_livery.json reads as JSON
  std::string car_guid;
  bool shared_textures = false;  // the file holds a '"' directly followed by "../"
};

// Iterates a livery's recorded copy folder names (in recorded order), skipping
// names that are not plain names.
class LiveryCopyIterator {
 public:
  LiveryCopyIterator(const std::vector<std::string>& names, const AcEvoFolders& folders)
      : names_(names), folders_(folders) {}
  std::optional<AcEvoCopyInfo> next();

 private:
  const std::vector<std::string>& names_;
  const AcEvoFolders& folders_;
  size_t index_ = 0;
};

// The AC EVO link of a livery for its evaluation: nothing when the livery
// folder's file cannot be read as JSON (the livery then has no link), else its
// car GUID, linker match and one entry per recorded copy.
struct AcEvoLinkInfo {
  std::string car_guid;
  std::optional<bool> linker_matches;
  std::vector<AcEvoCopyInfo> copies;
};
std::optional<AcEvoLinkInfo> ac_evo_link_info(const std::filesystem::path& livery_folder,
                                              const std::vector<std::string>& recorded_copies,
                                              const AcEvoFolders& folders);

}  // namespace vk
