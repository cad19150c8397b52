// The marker files of a livery folder: the meta file velmora.toml, the lock
// file velmora.lock and the legacy marker velmora.txt, the lock state and the
// downloaded test that the sync engine decides with, and the writers of the
// meta file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "api/records.h"
#include "i18n/error.h"

namespace vk {

inline constexpr const char* kMetaFileName = "velmora.toml";
inline constexpr const char* kLockFileName = "velmora.lock";
inline constexpr const char* kLegacyMarkerName = "velmora.txt";
// The most of a velmora.toml that is read; a larger one counts as unreadable.
inline constexpr std::size_t kMaxMetaFileBytes = std::size_t(16) << 20;

struct Person {
  std::string name;
  std::string url;
  bool operator==(const Person&) const = default;
};

// The livery table of velmora.toml: which livery of the service the folder holds.
struct LiveryInfo {
  std::uint64_t id = 0;  // written only while it fits in a signed 64-bit number
  std::string uuid;
  Game game = Game::Acc;
  std::string title;
  std::string source;  // the livery's page on the service
  std::string car;
  std::string folder;  // the service's folder name, not a local path
  Person author;
  Person artist;
  std::string changed;  // "YYYY-MM-DDTHH:MM:SSZ" or empty
  std::string readme;
  bool operator==(const LiveryInfo&) const = default;
};

// The content of velmora.toml. Root keys we do not know are kept in `extra`
// (ordered by key) and written back.
struct LiveryMeta {
  std::uint32_t schema = 0;
  bool downloaded = false;
  std::optional<bool> locked;
  std::optional<LiveryInfo> livery;
  std::string synced;  // "YYYY-MM-DDTHH:MM:SSZ" or empty
  std::string client_version;
  toml::table extra;
};

enum class LockState { LockFile, Locked, Unlocked, Unknown };

// The meta of a folder; none when the path is empty, the file is missing,
// unreadable or not UTF-8 (silently), or malformed (one warning).
std::optional<LiveryMeta> read_livery_meta(const std::filesystem::path& folder);

// The text of velmora.toml; a Toml error when a text is not valid UTF-8 or the
// livery id lies beyond the signed 64-bit range.
Result<std::string> serialize_livery_meta(const LiveryMeta& meta);

LockState livery_lock_state(const std::filesystem::path& folder);
bool is_downloaded_folder(const std::filesystem::path& folder);

LiveryInfo livery_info_from_api(const Livery& livery);

// "YYYY-MM-DDTHH:MM:SSZ" of any signed 64-bit count of Unix seconds.
std::string format_utc_timestamp(std::int64_t unix_seconds);

// The one way every writer changes velmora.toml (the legacy-marker migration):
// reads the meta (or starts empty), sets `downloaded` when velmora.txt is a
// file, applies `change`, stamps schema 1 and the client version, writes the
// file through a part file and a rename (a file that could not be read or
// parsed is set aside as "velmora.toml.broken-<unix time>" first), then deletes
// velmora.txt. A failed write leaves the marker where it is.
Status update_livery_meta(const std::filesystem::path& folder,
                          const std::function<void(LiveryMeta&)>& change);

// Locks or unlocks a folder in the client. Locking always writes the meta file
// and never creates velmora.lock; unlocking deletes velmora.lock and writes
// `locked = false` only when the meta said locked or the folder is foreign and
// protected. `info` is stored only when the meta has no livery table yet.
Status set_folder_lock(const std::filesystem::path& folder, bool locked, bool foreign,
                       bool protect_foreign, LiveryInfo info);

// After a sync: downloaded, the livery table from the service record, synced now.
// Renamed into place in one step but not fsynced (unless it replaces a
// velmora.txt): every sync writes it again from the service's record, and a
// file a crash leaves old, missing or empty reads as a folder not known to be
// downloaded, which only makes a later run keep more.
Status write_downloaded_meta(const std::filesystem::path& folder, const Livery& livery);

// Makes a new livery folder that carries its velmora.toml (downloaded, the
// livery table) from the moment it appears under its name, so a sync killed
// at any point leaves either no folder or one known as the client's. The
// folder is built under a private name beside it (kNewFolderPrefix, this
// process's tag, a random tail) and moved into place, never over anything
// that stands there. False, with nothing made, when the name was taken in the
// meantime. Creates the missing parents.
Result<bool> create_downloaded_folder(const std::filesystem::path& folder, const Livery& livery);

// The beginning of the private names of folders create_downloaded_folder is
// building: ".velmora-new-<tag>-XXXXXX".
inline constexpr const char* kNewFolderPrefix = ".velmora-new-";

// Takes back what create_downloaded_folder left in `root` when its process was
// killed: a folder under the private name whose process is proved gone
// (platform::tag_gone) and which holds nothing but velmora.toml and its part
// files. Anything else stays.
void remove_abandoned_new_folders(const std::filesystem::path& root);

}  // namespace vk
