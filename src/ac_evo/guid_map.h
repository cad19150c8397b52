// The game's GUID map (guid_map.carhashguid): the game id of each saved car,
// keyed by the hash of the saved car's file name; plus the ids a saved-car file
// carries in its name and inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ac_evo/proto.h"
#include "i18n/error.h"
#include "platform/file_lock.h"

namespace vk {

using proto::GuidMapEntry;

// The GUID part of a saved-car file name "<car id>_<GUID>.carfinalstatewithconsumable"
// (extension compared exactly): the 36 characters after the last "_", each a
// hex digit or "-", letter case as in the name.
std::optional<std::string_view> saved_car_guid(std::string_view file_name);

// The most a map is read up to (about a million entries); a larger map counts
// as unreadable.
inline constexpr std::size_t kMaxGuidMapFileBytes = std::size_t(64) << 20;
// The most of a saved-car file read for its visual id.
inline constexpr std::size_t kMaxVisualIdSourceBytes = std::size_t(64) << 20;

// The bytes of the map: a regular file (links followed) of at most
// kMaxGuidMapFileBytes. A FIFO, device, socket or folder at its name is an Io
// error, never a wait; a missing map is an Io error with os_error ENOENT.
Result<std::string> read_guid_map_bytes(const std::filesystem::path& map_path);

// The visual id stored in a saved-car file (fields 2 / 10 / 100), lower case;
// nothing when the file cannot be read or the id is not 36 hex digits and "-".
std::optional<std::string> read_visual_id(const std::filesystem::path& saved_car);

// The entries of the map; an unreadable or malformed map gives none. Takes no
// lock: writers replace the map by a rename, so a reader sees a whole file.
std::vector<GuidMapEntry> read_guid_map(const std::filesystem::path& map_path);

// The game id of the first entry whose hash is that of the file name.
std::optional<std::string> saved_car_game_id(const std::filesystem::path& map_path,
                                             std::string_view file_name);

// The first entry's game id for a hash.
std::optional<std::string> game_id_for_hash(const std::vector<GuidMapEntry>& entries,
                                            std::uint64_t hash);

// The error every writer gives for a map it cannot parse.
AppError unknown_guid_map_format();

// Held by every read-modify-write of the map in this process.
std::mutex& guid_map_mutex();

// Held next, by every copy of the program, over a read-modify-write of the map:
// the lock file ".guid_map.carhashguid.lock" beside it. Nothing is held when
// the map's folder is not there (there is no map to change then).
Result<platform::FileLock> lock_guid_map(const std::filesystem::path& map_path);

// "<map>.bak" beside the map, and "<map>.tmp", the stem of the per-process
// temporary files the map is written through (extension "carhashguid" becomes
// "carhashguid.bak" / "carhashguid.tmp").
std::filesystem::path guid_map_backup_path(const std::filesystem::path& map_path);
std::filesystem::path guid_map_temp_path(const std::filesystem::path& map_path);

// Replaces the map with `bytes`: the first change copies the current map to the
// backup (an existing backup is never replaced), then the bytes go to a temp
// file of this process ("<map>.tmp-<tag>-<random>"), which is flushed
// and renamed over the map. Any failure leaves the map as
// it was and removes the temp file.
Status write_guid_map(const std::filesystem::path& map_path, std::string_view bytes);

// 64 random bits whose top four bits are 0100 (SipHash-1-3 of the time, keyed
// per thread from the system's random source).
std::uint64_t random_u64();

// A fresh game id text that no entry has; both halves begin with the digit 4.
std::string new_game_id(const std::vector<GuidMapEntry>& entries);

}  // namespace vk
