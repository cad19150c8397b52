#include "ac_evo_diag/export.h"

#include <zip.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>

#include "ac_evo/saved_car_list.h"
#include "ac_evo_diag/log_sessions.h"
#include "i18n/message.h"
#include "platform/fs.h"
#include "platform/read_file.h"
#include "settings/folders.h"
#include "store/installed.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Livery link and marker files are small; anything larger is not ours.
constexpr std::size_t kMaxLiveryFileBytes = 16u << 20;
constexpr std::size_t kMaxGuidMapBytes = 64u << 20;

AppError zip_error_message(zip_error_t* error) {
  return AppError::of(Message("backend.error.zip").text("error", zip_error_strerror(error)));
}

// A name component we may put into an entry name.
bool entry_component(const std::string& name) {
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
  explicit ZipWriter(zip_t* archive) : archive_(archive) {}
  ~ZipWriter() {
    if (archive_) zip_discard(archive_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status add_bytes(const std::string& name, std::string bytes) {
    const std::string& kept = buffers_.emplace_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (!source) return zip_error_message(zip_get_error(archive_));
    return add(name, source);
  }

  Status add_stream(const std::string& name, platform::ReadFile file) {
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
    zip_t* archive = std::exchange(archive_, nullptr);
    if (zip_close(archive) == 0) return ok_status();
    for (const auto& stream : streams_)
      if (stream->failure) {
        zip_discard(archive);
        return *stream->failure;
      }
    AppError e = zip_error_message(zip_get_error(archive));
    zip_discard(archive);
    return e;
  }

 private:
  Status add(const std::string& name, zip_source_t* source) {
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return zip_error_message(zip_get_error(archive_));
    }
    if (zip_set_file_compression(archive_, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) != 0)
      return zip_error_message(zip_get_error(archive_));
    return ok_status();
  }

  zip_t* archive_;
  std::deque<std::string> buffers_;
  std::vector<std::unique_ptr<StreamSource>> streams_;
};

Result<std::string> pretty(const ojson& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return AppError::json(e.what());
  }
}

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
                             const fs::path& part) {
  if (int err = platform::create_truncated(part)) return AppError::io_path(err, part);
  int code = 0;
  zip_t* archive = zip_open(part.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    AppError e = zip_error_message(&error);
    zip_error_fini(&error);
    return e;
  }
  ZipWriter zip(archive);

  ojson info = ojson::object();
  info["client_version"] = VK_VERSION;
  info["profile"] = folders.profile ? ojson(*folders.profile) : ojson(nullptr);
  info["log_count"] = 10;
  VK_CHECK(zip.add_bytes("info.json", VK_TRY(pretty(info))));
  VK_CHECK(zip.add_bytes("log-analysis.json",
                         VK_TRY(pretty(log_sessions_to_json(read_log_sessions(folders.folder))))));
  VK_CHECK(zip.add_bytes("saved-cars.json", VK_TRY(pretty(saved_cars_json(saved_cars)))));

  if (auto map = platform::read_regular_file(folders.guid_map, kMaxGuidMapBytes))
    VK_CHECK(zip.add_bytes("guid_map.carhashguid", std::move(*map)));

  for (const fs::path& log : newest_log_files(folders.folder / "Logs")) {
    const std::string name = log.filename().string();
    if (!entry_component(name)) continue;
    auto file = platform::ReadFile::open(log, platform::Links::Refuse);
    if (!file) continue;
    VK_CHECK(zip.add_stream("Logs/" + name, std::move(*file)));
  }

  std::error_code ec;
  fs::directory_iterator it(folders.livery_folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string folder = it->path().filename().string();
    std::error_code lec;
    if (!entry_component(folder) || it->is_symlink(lec)) continue;
    for (const char* file : {"external_livery.json", "velmora.toml"}) {
      auto opened = platform::ReadFile::open(it->path() / file, platform::Links::Refuse);
      if (!opened || opened->size() > kMaxLiveryFileBytes) continue;
      auto bytes = opened->read_up_to(kMaxLiveryFileBytes + 1);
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
  if (fs::is_directory(fs::symlink_status(path, ec))) return AppError::io_path(EISDIR, path);
  const std::vector<SavedCar> saved =
      scan_saved_cars(folders, items, cars, installed_saved_car_paths(installed_path));
  const fs::path part = platform::part_path(path);
  Status written = write_diagnostics_zip(folders, saved, part);
  if (written.ok()) {
    if (int err = platform::rename_replacing(part, path)) written = AppError::io_path(err, path);
  }
  if (!written.ok()) platform::remove_file(part);
  return written;
}

}  // namespace vk
