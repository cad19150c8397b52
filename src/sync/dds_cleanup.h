// Finding and removing ACC livery folders that ship a decals.png or
// sponsors.png without the matching _1.dds texture. Locked folders are never
// listed or removed; folders the client did not download only on request. The
// removal inspects every folder again, so one that gained its DDS files or a
// lock since the search stays, and keeps what it removes by the safekeep mode.
//
// Only plain names are joined to the livery folder, and an entry of the livery
// folder that is a symbolic link is neither listed nor followed. The search
// lists only folders whose name the removal takes (a plain name in UTF-8), so
// removing exactly the list it gave removes every folder on it that still
// lacks its DDS files; the others are logged when found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/error.h"
#include "safekeep/context.h"

namespace vk {

inline constexpr const char* kDdsCleanupTarget = "velmora_korrivane_lib::sync::cleanup";

struct LiveryWithoutDds {
  std::string folder;  // the last path component, invalid UTF-8 replaced
  std::filesystem::path path;
  std::vector<std::string> missing;  // "decals_1.dds" before "sponsors_1.dds"
  bool velmora = false;              // carries the client's download marker
};

// {"folder", "path", "missing", "velmora"} in this order.
nlohmann::ordered_json livery_without_dds_json(const LiveryWithoutDds& entry);

// The level-1 DDS names missing in a folder: "<source>_1.dds" for each source
// ("decals", then "sponsors") whose PNG is a regular file while the DDS is not.
std::vector<std::string> missing_dds_files(const std::filesystem::path& folder);

// The folder's entry, or nothing when the path is no directory (a link is none),
// the folder is locked, nothing is missing or the path has no last component.
std::optional<LiveryWithoutDds> inspect_livery_folder(const std::filesystem::path& path);

// A folder name that the page can send back to the removal and the removal
// acts on: a plain name (is_plain_name) that is valid UTF-8.
bool is_removable_name(std::string_view name);

// The search: a missing or non-directory livery folder gives an empty list, an
// unreadable one an I/O error; a read that fails part-way ends the listing with
// what was read (logged). Folders whose name is not removable are left out and
// logged. Sorted by the full Unicode lower case of the folder name, byte by
// byte; equal keys keep the listing order.
Result<std::vector<LiveryWithoutDds>> list_liveries_without_dds(
    const std::filesystem::path& livery_folder, bool include_foreign);

// The removal, name by name in the given order: a name that is not a plain name
// ends the call with "backend.status.invalidFolder" {folder}, a failed removal
// with its error; what was removed before stays removed. Gives the count.
Result<std::int64_t> remove_folders_without_dds(const std::filesystem::path& livery_folder,
                                                const std::vector<std::string>& folders,
                                                bool include_foreign,
                                                const SafekeepContext& context);

}  // namespace vk
