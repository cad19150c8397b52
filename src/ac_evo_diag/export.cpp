#include "ac_evo_diag/export.h"

#include <zip.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>

#include "ac_evo/guid_map.h"
#include "ac_evo/saved_car_list.h"
#include "ac_evo_diag/log_sessions.h"
#include "base/version.h"
#include "i18n/message.h"
#include "livery_store/installed.h"
#include "platform/fs.h"
#include "platform/read_file.h"
#include "settings/folders.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Livery link and marker files are small; anything larger is not ours.
constexpr std::size_t kMaxLiveryFileBytes = 16u << 20;

// The archive's own source: libzip writes the zip straight into the part
// file as it goes (and goes back only to fill in an entry's local header), so
// nothing but the entry being compressed passes through memory. It reads as
// "no archive yet", so the archive starts empty.
struct PartSink {
  explicit PartSink(platform::PartFile& p) : part(p) { zip_error_init(&error); }
  ~PartSink() { zip_error_fini(&error); }
  PartSink(const PartSink&) = delete;
  PartSink& operator=(const PartSink&) = delete;
  // Belongs to the caller and must outlive the sink, which neither commits nor discards it.
  platform::PartFile& part;
  std::uint64_t size = 0;  // bytes in the part file
  std::uint64_t at = 0;    // where the next write goes
  // The file-system error behind a failed write. libzip's own error can't carry it, so
  // ZipWriter::close returns this one instead.
  std::optional<AppError> failure;
  zip_error_t error{};
};

// Keeps the real error for ZipWriter::close and gives libzip a general write error; the -1 tells
// libzip that the callback failed.
zip_int64_t fail_sink(PartSink* s, AppError e) {
  s->failure = std::move(e);
  zip_error_set(&s->error, ZIP_ER_WRITE, EIO);
  return -1;
}

// Writes at s->at, which can lie before the end after a seek. Bytes that fall on existing ones
// overwrite them and the rest is appended: with size 100, at 90 and 30 bytes, 10 are overwritten
// and 20 appended, which leaves both at and size at 120.
zip_int64_t sink_write(PartSink* s, const char* data, zip_uint64_t len) {
  std::string_view bytes(data, std::size_t(len));
  if (s->at < s->size) {
    const std::size_t inside = std::size_t(std::min<std::uint64_t>(bytes.size(), s->size - s->at));
    if (Status st = s->part.overwrite(s->at, bytes.substr(0, inside)); !st)
      return fail_sink(s, st.error());
    s->at += inside;
    bytes.remove_prefix(inside);
  }
  if (!bytes.empty()) {
    // After an overwrite at equals size, so only a position beyond the end is refused here;
    // appending there would put the bytes in the wrong place.
    if (s->at != s->size) return fail_sink(s, AppError::io_errno(EINVAL));
    if (Status st = s->part.append(bytes); !st) return fail_sink(s, st.error());
    s->at += bytes.size();
    s->size = s->at;
  }
  return zip_int64_t(len);
}

// Answers libzip's commands for the archive. A -1 means that the cause is in s->error, which
// libzip fetches with ZIP_SOURCE_ERROR; other results are 0, a byte count, a position or the
// command bitmap.
zip_int64_t sink_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<PartSink*>(user);
  switch (cmd) {
    case ZIP_SOURCE_STAT:
      // No archive to read: libzip starts a new one.
      zip_error_set(&s->error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // The caller commits or discards the part file.
      return 0;
    case ZIP_SOURCE_WRITE:
      return sink_write(s, static_cast<const char*>(data), len);
    case ZIP_SOURCE_SEEK_WRITE: {
      // libzip resolves the offset against the start, the position or the end and fails when it
      // falls outside 0 to size, so at never passes the end.
      const zip_int64_t to = zip_source_seek_compute_offset(s->at, s->size, data, len, &s->error);
      if (to < 0) return -1;
      s->at = zip_uint64_t(to);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return zip_int64_t(s->at);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      // libzip asks for this list to learn what the source can do; without the write commands it
      // would treat the archive as read-only. The -1 ends the argument list.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
          ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
          ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

AppError zip_error_message(zip_error_t* error) {
  return AppError::of(Message("backend.error.zip").text("error", zip_error_strerror(error)));
}

// A name component we may put into an entry name.
bool entry_component(const std::string& name) {
  // Entries are added with ZIP_FL_ENC_UTF_8, so the name must be valid UTF-8; a separator in it
  // would move the entry to another folder of the zip.
  return is_valid_utf8(name) && is_plain_name(name);
}

// A log streamed into the zip while the archive is written; a read failure is
// kept here and reported as the file-system error it is.
struct StreamSource {
  explicit StreamSource(platform::ReadFile f) : file(std::move(f)) {}
  platform::ReadFile file;
  std::optional<AppError> failure;
  zip_error_t error{};
};

zip_int64_t stream_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<StreamSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_READ: {
      // A short count is fine, and 0 tells libzip that the log has ended.
      auto got = s->file.read_some(static_cast<char*>(data), std::min<zip_uint64_t>(len, 8192));
      if (!got) {
        s->failure = got.error();
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      return zip_int64_t(*got);
    }
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      // The initialised struct marks no field as valid, so libzip is promised no size in advance
      // and takes what the reads give. A log that grows meanwhile therefore contradicts nothing.
      zip_stat_init(static_cast<zip_stat_t*>(data));
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The archive being written. Entry data is read when the archive is closed,
// so the buffers and streams live here until then.
class ZipWriter {
 public:
  // Takes over the open archive: the destructor discards it unless close has taken it out. The
  // sink must outlive the writer, since libzip may still call it while discarding.
  ZipWriter(zip_t* archive, PartSink& sink) : archive_(archive), sink_(sink) {}
  ~ZipWriter() {
    if (archive_) zip_discard(archive_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status add_bytes(const std::string& name, std::string bytes) {
    // libzip keeps only the pointer, and the 0 tells it not to free the bytes. A deque leaves its
    // elements in place when it grows at the end; a vector could move them, and short strings hold
    // their characters inside the object.
    const std::string& kept = buffers_.emplace_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (!source) return zip_error_message(zip_get_error(archive_));
    return add(name, source);
  }

  Status add_stream(const std::string& name, platform::ReadFile file) {
    // The callback receives this object's address, which the unique_ptr keeps fixed when the
    // vector grows.
    auto& stream = streams_.emplace_back(std::make_unique<StreamSource>(std::move(file)));
    zip_error_init(&stream->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(stream_callback, stream.get(), &error);
    if (!source) {
      AppError e = zip_error_message(&error);
      zip_error_fini(&error);
      return e;
    }
    return add(name, source);
  }

  Status close() {
    // Taken out first so that the destructor can't touch the archive again: zip_close frees it on
    // success, and each failure path below discards it.
    zip_t* archive = std::exchange(archive_, nullptr);
    if (zip_close(archive) == 0) return ok_status();
    // libzip itself knows only a general read or write error, so the kept causes are looked up
    // first: the logs, then the part file, and libzip's own message last.
    for (const auto& stream : streams_)
      if (stream->failure) {
        zip_discard(archive);
        return *stream->failure;
      }
    if (sink_.failure) {
      zip_discard(archive);
      return *sink_.failure;
    }
    // The message is built before the discard, which frees the error it is read from.
    AppError e = zip_error_message(zip_get_error(archive));
    zip_discard(archive);
    return e;
  }

 private:
  Status add(const std::string& name, zip_source_t* source) {
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A failed add leaves the source with us; after a successful one the archive owns it and it
      // must not be freed here.
      zip_source_free(source);
      return zip_error_message(zip_get_error(archive_));
    }
    if (zip_set_file_compression(archive_, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0)
      return zip_error_message(zip_get_error(archive_));
    return ok_status();
  }

  zip_t* archive_;
  PartSink& sink_;
  std::deque<std::string> buffers_;
  std::vector<std::unique_ptr<StreamSource>> streams_;
};

// dump throws on a string that is not valid UTF-8, and the exception is turned into an error value
// for the callers.
Result<std::string> pretty(const ojson& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return AppError::json(e.what());
  }
}

// Absent values are written as null, not left out, so every car has the same keys.
ojson saved_cars_json(const std::vector<SavedCar>& cars) {
  ojson out = ojson::array();
  for (const SavedCar& car : cars) {
    ojson o = ojson::object();
    o["name"] = car.name;
    o["guid"] = car.guid ? ojson(*car.guid) : ojson(nullptr);
    o["livery_folder"] = car.livery_folder ? ojson(*car.livery_folder) : ojson(nullptr);
    o["livery_folders"] = car.livery_folders;
    o["livery_id"] = car.livery_id ? ojson(*car.livery_id) : ojson(nullptr);
    o["ids"] = saved_car_ids_to_json(car.ids);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::vector<fs::path> installed_saved_car_paths(const fs::path& installed_path) {
  std::vector<fs::path> paths;
  for (const auto& [id, installed] : load_ac_evo_installed(installed_path))
    if (installed.saved_car) paths.push_back(installed.saved_car->path);
  return paths;
}

Status write_diagnostics_zip(const AcEvoFolders& folders, const std::vector<SavedCar>& saved_cars,
                             platform::PartFile& out) {
  // Declared before the ZipWriter and so destroyed after it, as the writer's destructor may still
  // reach the sink.
  PartSink sink(out);
  zip_error_t code;
  zip_error_init(&code);
  zip_source_t* target = zip_source_function_create(sink_callback, &sink, &code);
  zip_t* archive =
      target ? zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &code) : nullptr;
  if (!archive) {
    // The archive takes over the source only when the open succeeds.
    if (target) zip_source_free(target);
    AppError e = zip_error_message(&code);
    zip_error_fini(&code);
    return e;
  }
  zip_error_fini(&code);
  // The archive owns `target` from here on.
  ZipWriter zip(archive, sink);

  ojson info = ojson::object();
  info["client_version"] = std::string(app_version());
  info["profile"] = folders.profile ? ojson(*folders.profile) : ojson(nullptr);
  // Matches the limit in newest_log_files; change both together. Fewer logs may be present.
  info["log_count"] = 10;
  VK_CHECK(zip.add_bytes("info.json", VK_TRY(pretty(info))));
  VK_CHECK(zip.add_bytes("log-analysis.json",
                         VK_TRY(pretty(log_sessions_to_json(read_log_sessions(folders.folder))))));
  VK_CHECK(zip.add_bytes("saved-cars.json", VK_TRY(pretty(saved_cars_json(saved_cars)))));

  // Without a readable map the zip just lacks this entry.
  if (auto map = read_guid_map_bytes(folders.guid_map))
    VK_CHECK(zip.add_bytes("guid_map.carhashguid", std::move(*map)));

  for (const fs::path& log : newest_log_files(folders.folder / "Logs")) {
    const std::string name = log.filename().string();
    if (!entry_component(name)) continue;
    // Opened here but read in close, so the handles of all added logs stay open until then, ten at
    // most.
    auto file = platform::ReadFile::open(log, platform::Links::Refuse);
    if (!file) continue;
    VK_CHECK(zip.add_stream("Logs/" + name, std::move(*file)));
  }

  std::error_code ec;
  fs::directory_iterator it(folders.livery_folder, ec);
  // A listing error ends the loop and keeps the entries added so far; a missing livery folder adds
  // none.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string folder = it->path().filename().string();
    std::error_code lec;
    if (!entry_component(folder) || it->is_symlink(lec)) continue;
    for (const char* file : {"external_livery.json", "velmora.toml"}) {
      auto opened = platform::ReadFile::open(it->path() / file, platform::Links::Refuse);
      if (!opened || opened->size() > kMaxLiveryFileBytes) continue;
      // The file may have grown since its size was taken. Reading one byte more than that size
      // lets the next test notice a file that was at the limit and has passed it, while the read
      // itself stays bounded.
      auto bytes = opened->read_up_to(std::size_t(opened->size()) + 1);
      if (!bytes || bytes->size() > kMaxLiveryFileBytes) continue;
      VK_CHECK(zip.add_bytes("ExternalLiveries/" + folder + "/" + file, std::move(*bytes)));
    }
  }
  return zip.close();
}

Status export_diagnostics(const fs::path& installed_path, const AcEvoFolders& folders,
                          const std::vector<AcEvoItemRef>& items, const std::vector<Car>& cars,
                          const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename())
    return AppError::io("the zip's path must be an absolute file path: " + path_text(path));
  std::error_code ec;
  // A path that doesn't exist yet is no directory and passes.
  if (fs::is_directory(fs::symlink_status(path, ec))) return AppError::io_path(EISDIR, path);
  const std::vector<SavedCar> saved =
      scan_saved_cars(folders, items, cars, installed_saved_car_paths(installed_path));
  platform::PartFile part = VK_TRY(platform::PartFile::create(path));
  Status written = write_diagnostics_zip(folders, saved, part);
  if (!written) {
    // The ZipWriter is gone by now, its archive closed or discarded, so nothing writes to the part
    // file any more.
    part.discard();
    return written;
  }
  return part.commit();
}

}  // namespace vk
