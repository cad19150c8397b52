// The file work of a livery copy for a team mate's car: the copy's folder
// name, which files of the livery go into it, and building it so that a
// failure half-way leaves nothing behind. Also the guarded reading of
// external_livery.json before it is rewritten.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/process.h"

namespace vk {

// Deeper documents are refused before a rewrite: prefixing the texture paths
// and writing the file both walk the document one level per call.
inline constexpr int kMaxExternalLiveryDepth = 256;

// read_json_file with the strict reader's depth limit at
// kMaxExternalLiveryDepth (a scalar is 0, [] and {} are 1): a deeper document is
// "backend.error.invalidFile" with `path` and `error`, like a malformed one,
// and is never recursed into.
Result<nlohmann::ordered_json> read_external_livery_for_rewrite(const std::filesystem::path& path);

// "<folder_name>_<first 8 characters of the canonical GUID>".
std::string copy_folder_name(std::string_view folder_name, std::string_view canonical_guid);

// Whether a regular file of the livery folder goes into a copy: never
// external_livery.json (written anew), velmora.toml, velmora.lock, *.texture or
// *.texturemips (letter case ignored), nor a part file of ours (a download on
// its way in); with shared textures only livery_thumbnail.png.
bool is_copied_livery_file(std::string_view name, bool share_textures);

// Copies one chosen file; the program uses platform::copy_file_exclusive with
// links refused,
// tests put a failing one in its place.
using CopyFileFn =
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Builds the copy in a new hidden folder beside `target`, named after this
// process: copy_build_prefix(target) and six random characters, that is
// ".<copy>.part-<tag>-XXXXXX". It holds the chosen regular files of
// `source` (links and folders are passed over, never followed), then
// `document` as external_livery.json. Gives the folder; on failure it is gone
// again and nothing else was touched. A build folder left by a killed process
// is removed by remove_abandoned_copy_builds.
Result<std::filesystem::path> build_livery_copy(const std::filesystem::path& source,
                                                const std::filesystem::path& target,
                                                const nlohmann::ordered_json& document,
                                                bool share_textures,
                                                const CopyFileFn& copy_file = {});

// ".<copy>.part-<tag>-" for `target` and this process (the hidden
// name shortened like a part file's when the copy's name is long).
std::string copy_build_prefix(const std::filesystem::path& target);

// The process that made a build folder, when `name` is exactly of
// build_livery_copy's form: "." and a copy's name (ending in "_" and eight
// lower-case hex digits, or "~" and eight where it was shortened), ".part",
// and a per-process tail that parses. Anything else, the names of older
// clients included, is none: it is not ours to take.
std::optional<platform::ProcessTag> copy_build_owner(std::string_view name);

// Removes the build folders in `livery_folder` that nobody works on any more:
// real folders of copy_build_owner's form, made by a process that is proved
// gone (platform::tag_gone) or by this one when it is building none of them. A
// folder that `recorded` names (a livery or copy the record knows) or that
// holds the client's marker files is never one, whatever its name. Each
// removal is logged.
void remove_abandoned_copy_builds(const std::filesystem::path& livery_folder,
                                  const std::function<bool(std::string_view name)>& recorded = {});

}  // namespace vk
