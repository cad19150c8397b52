#include "sync/types.h"

namespace vk {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
  }
  return "info";
}

std::string_view livery_status_name(LiveryStatus status) {
  switch (status) {
    case LiveryStatus::Unknown:
      return "Unknown";
    case LiveryStatus::Unchanged:
      return "Unchanged";
    case LiveryStatus::New:
      return "New";
    case LiveryStatus::UpdatePending:
      return "UpdatePending";
    case LiveryStatus::Skipped:
      return "Skipped";
    case LiveryStatus::Failed:
      return "Failed";
    case LiveryStatus::Syncing:
      return "Syncing";
    case LiveryStatus::Created:
      return "Created";
    case LiveryStatus::Updated:
      return "Updated";
  }
  return "Unknown";
}

std::string_view file_status_name(FileStatus status) {
  static constexpr std::string_view names[] = {
      "new",      "unchanged", "update_pending", "removal_pending", "empty",
      "local",    "failed",    "created",        "updated",         "removed",
      "creating", "updating",  "removing",       "modified"};
  const auto i = static_cast<std::size_t>(status);
  return i < std::size(names) ? names[i] : "new";
}

std::string_view dds_status_name(DdsStatus status) {
  static constexpr std::string_view names[] = {"pending", "up_to_date", "generating", "generated",
                                               "failed"};
  const auto i = static_cast<std::size_t>(status);
  return i < std::size(names) ? names[i] : "pending";
}

namespace {

SyncJson lock_source_json(LockSource source) {
  switch (source) {
    case LockSource::LockFile:
      return "lock_file";
    case LockSource::Settings:
      return "settings";
    case LockSource::Foreign:
      return "foreign";
    case LockSource::None:
      break;
  }
  return nullptr;
}

// Paths go out as their bytes; the final dump writes bytes that are not UTF-8 as U+FFFD.
std::string path_json(const std::filesystem::path& p) {
  return p.string();
}

}  // namespace

SyncJson sync_process_json(const SyncProcess& p) {
  SyncJson j = SyncJson::object();
  j["name"] = p.name;
  j["message"] = message_to_json(p.message);
  j["running"] = p.running;
  j["current"] = p.current;
  j["total"] = p.total;
  j["succeeded"] = p.succeeded;
  j["canceled"] = p.canceled;
  j["error"] = p.error ? message_to_json(*p.error) : SyncJson(nullptr);
  j["download"] = p.download;
  j["finished_at"] = p.finished_at ? SyncJson(*p.finished_at) : SyncJson(nullptr);
  return j;
}

SyncJson log_entry_json(const LogEntry& e) {
  SyncJson j = SyncJson::object();
  j["time"] = e.time;
  j["level"] = log_level_name(e.level);
  j["message"] = message_to_json(e.message);
  return j;
}

SyncJson file_state_json(const FileState& f) {
  SyncJson j = SyncJson::object();
  j["name"] = f.name;
  j["file"] = file_to_json(f.file);
  j["status"] = file_status_name(f.status);
  j["status_message"] = message_to_json(f.status_message);
  j["local_path"] = path_json(f.local_path);
  j["update_available"] = f.update_available;
  return j;
}

SyncJson dds_file_json(const DdsFile& d) {
  SyncJson j = SyncJson::object();
  j["name"] = d.name;
  j["source"] = d.source;
  j["variant"] = d.variant;
  j["status"] = dds_status_name(d.status);
  j["status_message"] = message_to_json(d.status_message);
  j["local_path"] = path_json(d.local_path);
  return j;
}

SyncJson ac_evo_copy_json(const AcEvoCopy& c) {
  SyncJson j = SyncJson::object();
  j["folder"] = c.folder;
  j["exists"] = c.exists;
  j["car_guid"] = c.car_guid;
  j["shared_textures"] = c.shared_textures;
  return j;
}

SyncJson ac_evo_link_json(const std::optional<AcEvoLink>& link) {
  if (!link) return nullptr;
  SyncJson j = SyncJson::object();
  j["car_guid"] = link->car_guid;
  j["linker_matches"] = link->linker_matches ? SyncJson(*link->linker_matches) : SyncJson(nullptr);
  SyncJson copies = SyncJson::array();
  for (const auto& c : link->copies) copies.push_back(ac_evo_copy_json(c));
  j["copies"] = std::move(copies);
  return j;
}

SyncJson livery_state_json(const LiveryState& s) {
  SyncJson j = SyncJson::object();
  j["id"] = s.id;
  j["livery"] = livery_to_json(s.livery);
  j["status"] = livery_status_name(s.status);
  j["status_message"] = message_to_json(s.status_message);
  SyncJson files = SyncJson::array();
  for (const auto& f : s.livery_files) files.push_back(file_state_json(f));
  j["livery_files"] = std::move(files);
  SyncJson cars = SyncJson::array();
  for (const auto& f : s.car_files) cars.push_back(file_state_json(f));
  j["car_files"] = std::move(cars);
  SyncJson dds = SyncJson::array();
  for (const auto& d : s.dds_files) dds.push_back(dds_file_json(d));
  j["dds_files"] = std::move(dds);
  SyncJson collections = SyncJson::array();
  for (auto c : s.collections) collections.push_back(c);
  j["collections"] = std::move(collections);
  j["folder"] = path_json(s.folder);
  j["locked"] = s.locked;
  j["lock_source"] = lock_source_json(s.lock_source);
  j["foreign"] = s.foreign;
  j["ac_evo_link"] = ac_evo_link_json(s.ac_evo_link);
  return j;
}

Result<std::string> dump_sync_json(const SyncJson& j) {
  try {
    return j.dump(-1, ' ', false, SyncJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return AppError::json(e.what());
  }
}

}  // namespace vk
