// The records of the sync engine that cross to the front end: the process
// record of a run, the sync log lines, and the sync item of each livery with
// the states of its files and DDS targets. Each writer puts the members in the
// order the front end reads them and never leaves a member out (absent values
// are null).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/json_text.h"
#include "i18n/error.h"
#include "i18n/message.h"

namespace vk {

// The state of the current or last run.
struct SyncProcess {
  std::string name;  // "sync", "check", or "" before the first run
  Message message;   // null when its key is empty
  bool running = false;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  bool succeeded = false;
  bool canceled = false;
  std::optional<Message> error;
  bool download = false;
  std::optional<std::uint64_t> finished_at;  // Unix seconds

  bool operator==(const SyncProcess&) const = default;
};

enum class LogLevel { Info = 0, Warn = 1, Error = 2 };
std::string_view log_level_name(LogLevel level);  // "info", "warn", "error"

// One line of the sync log.
struct LogEntry {
  std::uint64_t time = 0;  // Unix milliseconds
  LogLevel level = LogLevel::Info;
  Message message;
};

enum class LiveryStatus {
  Unknown = 0,
  Unchanged = 1,
  New = 2,
  UpdatePending = 3,
  Skipped = 4,
  Failed = 5,
  Syncing = 6,
  Created = 7,
  Updated = 8,
};
std::string_view livery_status_name(LiveryStatus status);

enum class FileStatus {
  New = 0,
  Unchanged = 1,
  UpdatePending = 2,
  RemovalPending = 3,
  Empty = 4,
  Local = 5,
  Failed = 6,
  Created = 7,
  Updated = 8,
  Removed = 9,
  Creating = 10,
  Updating = 11,
  Removing = 12,
  Modified = 13,
};
std::string_view file_status_name(FileStatus status);

// One livery or car file of a sync item.
struct FileState {
  std::string name;
  File file;
  FileStatus status = FileStatus::New;
  Message status_message;
  std::filesystem::path local_path;  // empty when the file has no place
  bool update_available = false;
};

enum class DdsStatus { Pending = 0, UpToDate = 1, Generating = 2, Generated = 3, Failed = 4 };
std::string_view dds_status_name(DdsStatus status);

// One DDS target of an ACC livery.
struct DdsFile {
  std::string name;    // "decals_1.dds"
  std::string source;  // "decals.png"
  int variant = 1;     // level 0, 1 or 2
  DdsStatus status = DdsStatus::Pending;
  Message status_message;
  std::filesystem::path local_path;
};

// Why a livery is locked; None is written as null.
enum class LockSource { LockFile = 0, Settings = 1, Foreign = 2, None = 3 };

// A copy of an AC EVO livery made for a team mate.
struct AcEvoCopy {
  std::string folder;
  bool exists = false;
  std::string car_guid;
  bool shared_textures = false;
};

// The link of an AC EVO livery to a saved car, from its external_livery.json.
struct AcEvoLink {
  std::string car_guid;                // empty when the file names none
  std::optional<bool> linker_matches;  // null without a livery_linker pair
  std::vector<AcEvoCopy> copies;
};

// The sync item of one livery, as the front end sees it.
struct LiveryState {
  std::int64_t id = 0;
  Livery livery;
  LiveryStatus status = LiveryStatus::Unknown;
  Message status_message;
  std::vector<FileState> livery_files;
  std::vector<FileState> car_files;
  std::vector<DdsFile> dds_files;
  std::vector<std::uint64_t> collections;
  std::filesystem::path folder;  // "" when the livery has none
  bool locked = false;
  LockSource lock_source = LockSource::None;
  bool foreign = false;
  std::optional<AcEvoLink> ac_evo_link;
};

// JSON forms, written straight to text: members in the order above, absent
// values as null, paths as their bytes (bytes that are not UTF-8 as U+FFFD).
void write_json(JsonWriter& w, const SyncProcess& p);
void write_json(JsonWriter& w, const LogEntry& e);
void write_json(JsonWriter& w, const FileState& f);
void write_json(JsonWriter& w, const DdsFile& d);
void write_json(JsonWriter& w, const AcEvoCopy& c);
void write_json(JsonWriter& w, const std::optional<AcEvoLink>& link);  // null when absent
void write_json(JsonWriter& w, const LiveryState& s);

// One record as a finished text.
template <class T>
JsonText json_text(const T& record) {
  JsonWriter w;
  write_json(w, record);
  return std::move(w).finish();
}

}  // namespace vk
