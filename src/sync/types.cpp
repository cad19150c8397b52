/*
 * Turns the records of the sync engine into JSON text and gives the status enums their names in
 * it. The writer of a whole livery calls the writers of its files, DDS targets and link, which all
 * append to the one JsonWriter passed in, so the order of the statements is the order of the
 * members in the output. Each key has to be followed by exactly one value before the next key. A
 * changed key or status name changes what the reader of the JSON has to match.
 */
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
  // Reached only by a value that is not an enumerator, such as a cast integer; with no default
  // label above, a compiler can still warn when an enumerator lacks a case.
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
  // The position in the table is the enum value, so both must keep the same order and length:
  // RemovalPending is 3 and names[3] is "removal_pending".
  static constexpr std::string_view names[] = {
      "new",      "unchanged", "update_pending", "removal_pending", "empty",
      "local",    "failed",    "created",        "updated",         "removed",
      "creating", "updating",  "removing",       "modified"};
  // A negative value becomes a huge index through the unsigned cast, so the one comparison below
  // catches both ends.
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

void write_lock_source(JsonWriter& w, LockSource source) {
  switch (source) {
    case LockSource::LockFile:
      w.string("lock_file");
      return;
    case LockSource::Settings:
      w.string("settings");
      return;
    case LockSource::Foreign:
      w.string("foreign");
      return;
    // None leaves the switch for the null below, as does a value outside the enum, so the key
    // still gets a value.
    case LockSource::None:
      break;
  }
  w.null();
}

// Paths go out as their bytes; the writer puts U+FFFD for bytes that are not UTF-8.
void write_path(JsonWriter& w, const std::filesystem::path& p) {
  // An empty path goes out as an empty string and not as null, so a reader has to test local_path
  // and folder for emptiness.
  w.string(p.native());
}

}  // namespace

void write_json(JsonWriter& w, const SyncProcess& p) {
  w.begin_object();
  w.key("name").string(p.name);
  w.key("message");
  write_json(w, p.message);
  w.key("running").boolean(p.running);
  w.key("current").number(p.current);
  w.key("total").number(p.total);
  w.key("succeeded").boolean(p.succeeded);
  w.key("canceled").boolean(p.canceled);
  w.key("error");
  if (p.error)
    write_json(w, *p.error);
  else
    w.null();
  w.key("download").boolean(p.download);
  w.key("finished_at");
  if (p.finished_at)
    w.number(*p.finished_at);
  else
    w.null();
  w.end_object();
}

void write_json(JsonWriter& w, const LogEntry& e) {
  w.begin_object();
  w.key("time").number(e.time);
  w.key("level").string(log_level_name(e.level));
  w.key("message");
  write_json(w, e.message);
  w.end_object();
}

void write_json(JsonWriter& w, const FileState& f) {
  w.begin_object();
  w.key("name").string(f.name);
  w.key("file");
  write_json(w, f.file);
  w.key("status").string(file_status_name(f.status));
  w.key("status_message");
  write_json(w, f.status_message);
  w.key("local_path");
  write_path(w, f.local_path);
  w.key("update_available").boolean(f.update_available);
  w.end_object();
}

void write_json(JsonWriter& w, const DdsFile& d) {
  w.begin_object();
  w.key("name").string(d.name);
  w.key("source").string(d.source);
  w.key("variant").number(d.variant);
  w.key("status").string(dds_status_name(d.status));
  w.key("status_message");
  write_json(w, d.status_message);
  w.key("local_path");
  write_path(w, d.local_path);
  w.end_object();
}

void write_json(JsonWriter& w, const AcEvoCopy& c) {
  w.begin_object();
  w.key("folder").string(c.folder);
  w.key("exists").boolean(c.exists);
  w.key("car_guid").string(c.car_guid);
  w.key("shared_textures").boolean(c.shared_textures);
  w.end_object();
}

// Takes the optional itself, so a livery without a link still gets a value after its ac_evo_link
// key.
void write_json(JsonWriter& w, const std::optional<AcEvoLink>& link) {
  if (!link) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("car_guid").string(link->car_guid);
  w.key("linker_matches");
  // Tests whether the optional holds a value, not the value itself: a stored false goes out as
  // false, and only an absent one as null.
  if (link->linker_matches)
    w.boolean(*link->linker_matches);
  else
    w.null();
  w.key("copies").begin_array();
  for (const auto& c : link->copies) write_json(w, c);
  w.end_array();
  w.end_object();
}

void write_json(JsonWriter& w, const LiveryState& s) {
  w.begin_object();
  w.key("id").number(s.id);
  w.key("livery");
  write_json(w, s.livery);
  w.key("status").string(livery_status_name(s.status));
  w.key("status_message");
  write_json(w, s.status_message);
  // An empty list still opens and closes its array, so the reader gets [] and not null.
  w.key("livery_files").begin_array();
  for (const auto& f : s.livery_files) write_json(w, f);
  w.end_array();
  w.key("car_files").begin_array();
  for (const auto& f : s.car_files) write_json(w, f);
  w.end_array();
  w.key("dds_files").begin_array();
  for (const auto& d : s.dds_files) write_json(w, d);
  w.end_array();
  w.key("collections").begin_array();
  for (auto c : s.collections) w.number(c);
  w.end_array();
  w.key("folder");
  write_path(w, s.folder);
  w.key("locked").boolean(s.locked);
  w.key("lock_source");
  write_lock_source(w, s.lock_source);
  w.key("foreign").boolean(s.foreign);
  w.key("ac_evo_link");
  write_json(w, s.ac_evo_link);
  w.end_object();
}

}  // namespace vk
