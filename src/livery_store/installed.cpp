/*
 * Keeps two JSON state files about installed files, one keyed by numeric livery id, the other by a
 * text key. Reading runs strict parsing and type checks that throw ParseFailure, which read_state
 * turns into a logged error and a `broken` mark. Writing serializes the whole map and then
 * replaces the file in one atomic write. The functions that change a record hand update_state_file
 * a reader and a lambda that edits the map in memory. InstalledStateLock guards the files with a
 * process-wide mutex, optionally a lock against other processes, and a poison flag shared by all
 * its instances.
 */
#include "livery_store/installed.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/strict_json.h"
#include "base/text.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/read_file.h"
#include "settings/folders.h"

namespace vk {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "velmora_korrivane_lib::sync::installed";

// ---- Strict JSON reading ------------------------------------------------------

// Which objects refuse a repeated member: the records and their saved-car
// object. The top-level map and a record's "files" map let the later one win.
bool ac_evo_rejects_duplicates(int depth, std::string_view parent, std::string_view) {
  return depth == 2 || (depth == 3 && parent == "saved_car");
}
// The same rule for the simpler file: a record refuses repeated members, while in the top-level
// map the later one wins.
bool acc_rejects_duplicates(int depth, std::string_view, std::string_view) {
  return depth == 2;
}

// Internal to this reading code and not derived from std::exception. Only read_state catches it,
// so the helpers below that throw it must run beneath read_state.
struct ParseFailure {
  std::string text;
};

ordered_json parse_strict(const std::string& text,
                          bool (*rejects)(int, std::string_view, std::string_view)) {
  StrictJsonOptions options;
  options.refuse_repeat = rejects;
  auto root = parse_strict_json(text, options);
  if (!root) throw ParseFailure{root.error().detail};
  if (!root->is_object()) throw ParseFailure{"expected a JSON object at the top level"};
  return std::move(root).value();
}

// `what` only serves the error text: a number under "md5" gives: invalid type for "md5": number,
// expected a string.
std::string expect_string(const ordered_json& v, std::string_view what) {
  if (!v.is_string())
    throw ParseFailure{"invalid type for \"" + std::string(what) +
                       "\": " + std::string(v.type_name()) + ", expected a string"};
  return v.get<std::string>();
}

void expect_object(const ordered_json& v, std::string_view what) {
  if (!v.is_object())
    throw ParseFailure{"invalid type for " + std::string(what) + ": " + std::string(v.type_name()) +
                       ", expected an object"};
}

// Unknown members are ignored and missing ones leave their field empty; only a wrong type is an
// error.
InstalledFile installed_file_from(const ordered_json& v, std::string_view what) {
  expect_object(v, what);
  InstalledFile f;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "path") f.path = expect_string(it.value(), "path");
    if (it.key() == "md5") f.md5 = expect_string(it.value(), "md5");
  }
  return f;
}

// Members not named here are skipped, and since serialize_ac_evo_installed writes only the known
// ones, they are gone after the next write. A missing member keeps its default.
Installed installed_from(const ordered_json& v, const std::string& id) {
  expect_object(v, "the record of " + id);
  Installed rec;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const ordered_json& m = it.value();
    if (k == "folder") {
      rec.folder = expect_string(m, "folder");
    } else if (k == "files") {
      expect_object(m, "\"files\"");
      for (auto f = m.begin(); f != m.end(); ++f)
        rec.files[f.key()] = expect_string(f.value(), f.key());
    } else if (k == "saved_car") {
      // Null is accepted because the serializer writes it for a record without a saved car.
      if (!m.is_null()) rec.saved_car = installed_file_from(m, "\"saved_car\"");
    } else if (k == "landing") {
      expect_object(m, "\"landing\"");
      for (auto f = m.begin(); f != m.end(); ++f)
        rec.landing[f.key()] = expect_string(f.value(), f.key());
    } else if (k == "copies") {
      if (!m.is_array())
        throw ParseFailure{"invalid type for \"copies\": " + std::string(m.type_name()) +
                           ", expected an array"};
      for (const auto& c : m) rec.copies.push_back(expect_string(c, "copies"));
    }
  }
  return rec;
}

// A decimal integer in JSON number syntax within the signed 64-bit range.
std::int64_t parse_id(const std::string& k) {
  auto bad = [&]() { return ParseFailure{"invalid livery id \"" + k + "\""}; };
  // Index of the first digit: 1 after a minus sign, otherwise 0. An empty key and a lone "-" both
  // fail the next check.
  size_t digits = k.size() > 0 && k[0] == '-' ? 1 : 0;
  if (digits >= k.size()) throw bad();
  for (size_t i = digits; i < k.size(); ++i)
    if (k[i] < '0' || k[i] > '9') throw bad();
  // from_chars would accept leading zeros, so "007" and "7" would fall on the same id. "0" itself
  // passes.
  if (k[digits] == '0' && k.size() > digits + 1) throw bad();
  std::int64_t id = 0;
  // With the syntax already checked, what remains to fail here is the range: 9223372036854775808
  // is one past the largest value and is refused.
  auto res = std::from_chars(k.data(), k.data() + k.size(), id);
  if (res.ec != std::errc() || res.ptr != k.data() + k.size()) throw bad();
  return id;
}

// One bad id or record fails the whole file: the exception leaves before the map is returned, so
// no partial map gets out.
AcEvoInstalled ac_evo_from_text(const std::string& text) {
  ordered_json root = parse_strict(text, ac_evo_rejects_duplicates);
  AcEvoInstalled map;
  for (auto it = root.begin(); it != root.end(); ++it) {
    std::int64_t id = parse_id(it.key());
    map[id] = installed_from(it.value(), it.key());
  }
  return map;
}

AccCarFiles acc_from_text(const std::string& text) {
  ordered_json root = parse_strict(text, acc_rejects_duplicates);
  AccCarFiles map;
  for (auto it = root.begin(); it != root.end(); ++it)
    map[it.key()] = installed_file_from(it.value(), "the record of \"" + it.key() + "\"");
  return map;
}

// Has three outcomes: the parsed map, an empty map for a file that does not exist, and an empty
// map with `broken` set for one that could not be read or parsed. The map alone cannot tell the
// last two apart.
template <class Map>
StateFileRead<Map> read_state(const fs::path& path, Map (*from_text)(const std::string&)) {
  StateFileRead<Map> out;
  auto text = platform::read_outside_file(path, kMaxInstalledFileBytes, platform::Links::Follow);
  if (!text) {
    std::error_code ec;
    // Looks at the link itself as well as its target. A symbolic link whose target is gone still
    // exists as a link, so it is reported as broken instead of passing for a file not yet created.
    if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) return out;
    log::error(kTarget, "Could not read {}: {}", path_text(path), text.error().detail);
    out.broken = true;
    return out;
  }
  try {
    out.map = from_text(*text);
  } catch (const ParseFailure& e) {
    // `out.map` is still empty at this point, because from_text threw before the assignment.
    log::error(kTarget, "Could not parse {}: {}", path_text(path), e.text);
    out.broken = true;
  }
  return out;
}

// ---- Writing -----------------------------------------------------------------

ordered_json installed_file_json(const InstalledFile& f) {
  ordered_json j = ordered_json::object();
  j["path"] = f.path.string();
  j["md5"] = f.md5;
  return j;
}

// dump throws on text that is not valid UTF-8, for instance a recorded path with stray bytes.
// Turned into an error here, it stops write_map before the state file is touched.
Result<std::string> dump_pretty(const ordered_json& j) {
  try {
    return j.dump(2);
  } catch (const std::exception& e) {
    return AppError::json(e.what());
  }
}

// A file without a local path is recorded with an empty one. Hashes are stored in lower case, as
// note_landing_files does too.
InstalledFile installed_file_of(const SyncedFile& f) {
  return InstalledFile{f.local_path.value_or(fs::path()), text::ascii_lower(f.md5)};
}

// Creates the folder of a state file (and the folders above it).
Status create_state_folder(const fs::path& path) {
  // A bare file name has no parent, so there is nothing to create. Folders that already exist are
  // no error for create_directories.
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return AppError::io(ec.message() + " (os error " + std::to_string(ec.value()) +
                        "): " + path_text(parent));
  return {};
}

// The text is complete before the file is written, so a failed serialization leaves the previous
// state file as it was.
template <class Map>
Status write_map(const fs::path& path, const Map& map,
                 Result<std::string> (*serialize)(const Map&)) {
  VK_CHECK(create_state_folder(path));
  std::string text = VK_TRY(serialize(map));
  return platform::write_file_atomic(path, text);
}

// ---- The lock ----------------------------------------------------------------

std::recursive_mutex g_installed_mutex;
// Set when a lock that poisons is destroyed by an exception, since the work it guarded may have
// stopped halfway. Nothing here resets it, so later attempts to lock throw.
std::atomic<bool> g_installed_poisoned{false};

[[noreturn]] void throw_poisoned() {
  throw std::runtime_error("the installed-state lock is poisoned by an earlier failure");
}

}  // namespace

// Drops the `broken` mark, so an unreadable file looks like an empty one. Code that writes the map
// back needs read_ac_evo_installed_file to notice the difference.
AcEvoInstalled read_ac_evo_installed(const fs::path& path) {
  return read_ac_evo_installed_file(path).map;
}

AccCarFiles read_acc_car_files(const fs::path& path) {
  return read_acc_car_files_file(path).map;
}

StateFileRead<AcEvoInstalled> read_ac_evo_installed_file(const fs::path& path) {
  return read_state<AcEvoInstalled>(path, ac_evo_from_text);
}

StateFileRead<AccCarFiles> read_acc_car_files_file(const fs::path& path) {
  return read_state<AccCarFiles>(path, acc_from_text);
}

// Holds only the process-wide lock, not the one against other processes, and throws if the state
// is poisoned. The mutex is recursive, so a thread already holding it may call this.
AcEvoInstalled load_ac_evo_installed(const fs::path& path) {
  InstalledStateLock lock;
  return read_ac_evo_installed(path);
}

AccCarFiles load_acc_car_files(const fs::path& path) {
  InstalledStateLock lock;
  return read_acc_car_files(path);
}

// "folder", "files" and "saved_car" are written for each record, the last as null if unset, while
// "copies" and "landing" appear only when they have entries. Ids become decimal strings, the form
// parse_id reads back.
Result<std::string> serialize_ac_evo_installed(const AcEvoInstalled& map) {
  ordered_json root = ordered_json::object();
  for (const auto& [id, rec] : map) {
    ordered_json r = ordered_json::object();
    r["folder"] = rec.folder;
    ordered_json files = ordered_json::object();
    for (const auto& [name, md5] : rec.files) files[name] = md5;
    r["files"] = std::move(files);
    r["saved_car"] = rec.saved_car ? installed_file_json(*rec.saved_car) : ordered_json(nullptr);
    if (!rec.copies.empty()) r["copies"] = rec.copies;
    if (!rec.landing.empty()) {
      ordered_json landing = ordered_json::object();
      for (const auto& [name, md5] : rec.landing) landing[name] = md5;
      r["landing"] = std::move(landing);
    }
    root[std::to_string(id)] = std::move(r);
  }
  return dump_pretty(root);
}

Result<std::string> serialize_acc_car_files(const AccCarFiles& map) {
  ordered_json root = ordered_json::object();
  for (const auto& [key, file] : map) root[key] = installed_file_json(file);
  return dump_pretty(root);
}

Status write_state_file(const fs::path& path, const AcEvoInstalled& map) {
  return write_map<AcEvoInstalled>(path, map, serialize_ac_evo_installed);
}

Status write_state_file(const fs::path& path, const AccCarFiles& map) {
  return write_map<AccCarFiles>(path, map, serialize_acc_car_files);
}

Status set_aside_broken_state_file(const fs::path& path) {
  auto aside = platform::set_aside_broken(path);
  if (!aside) return std::move(aside).error();
  log::warn(kTarget, "Set {} aside as {}", path_text(path), path_text(*aside));
  return {};
}

// Checks the flag twice: before the mutex, to fail without waiting, and after it, because the
// previous holder may have poisoned the state while this thread waited. The count of exceptions in
// flight is taken at the start so that the destructor can tell a new one from one already
// unwinding.
InstalledStateLock::InstalledStateLock() : exceptions_at_start_(std::uncaught_exceptions()) {
  if (g_installed_poisoned.load()) throw_poisoned();
  lock_ = std::unique_lock(g_installed_mutex);
  if (g_installed_poisoned.load()) {
    lock_.unlock();
    throw_poisoned();
  }
}

InstalledStateLock::InstalledStateLock(const fs::path& record, Unwind unwind)
    : InstalledStateLock() {
  unwind_ = unwind;
  // After the process-wide lock: a thread of ours never waits for the file
  // while holding what another thread of ours needs to give it back.
  if (Status folder = create_state_folder(record); !folder) {
    // Does not throw: the object still holds the process-wide lock, and `shared_` carries the
    // error. The same goes for a failed file lock below.
    shared_ = std::move(folder);
    return;
  }
  auto shared = platform::FileLock::acquire_for(record);
  if (shared) {
    file_lock_ = std::move(*shared);
  } else {
    log::warn(kTarget, "Could not lock {} against other copies of the program: {}",
              path_text(record), error_text(shared.error()));
    shared_ = std::move(shared).error();
  }
}

// Gives the locks back in reverse order: the file lock here, the mutex when the members are
// destroyed after this body. The flag is thus set while the mutex is still held, and the next
// waiter sees it. A lock taken during unwinding starts with a count of 1 and ends with 1, so it
// does not poison; one that goes from 0 to 1 does.
InstalledStateLock::~InstalledStateLock() {
  file_lock_.release();
  if (unwind_ == Unwind::Poisons && std::uncaught_exceptions() > exceptions_at_start_)
    g_installed_poisoned.store(true);
}

Status update_installed_copies(const fs::path& path, std::int64_t livery_id,
                               const std::string& copy_folder, bool add) {
  return update_state_file(path, read_ac_evo_installed_file, [&](AcEvoInstalled& map) -> Status {
    Installed entry;
    if (auto it = map.find(livery_id); it != map.end()) entry = it->second;
    // Removing first keeps the list free of duplicates: adding "a" to {a, b} gives {b, a}. Without
    // `add` this is the whole removal, and a folder that is not listed changes nothing.
    std::erase(entry.copies, copy_folder);
    if (add) entry.copies.push_back(copy_folder);
    if (entry.empty())
      map.erase(livery_id);
    else
      map[livery_id] = std::move(entry);
    return {};
  });
}

// No file means the saved car is forgotten. A record with nothing left in it is erased rather than
// kept as an empty entry.
Status set_installed_saved_car(const fs::path& path, std::int64_t livery_id,
                               const std::optional<SyncedFile>& file) {
  return update_state_file(path, read_ac_evo_installed_file, [&](AcEvoInstalled& map) -> Status {
    Installed entry;
    if (auto it = map.find(livery_id); it != map.end()) entry = it->second;
    entry.saved_car.reset();
    if (file) entry.saved_car = installed_file_of(*file);
    if (entry.empty())
      map.erase(livery_id);
    else
      map[livery_id] = std::move(entry);
    return {};
  });
}

// Notes the names and hashes of files for a livery's folder, so that the next call can check them
// against the disk and move the matching ones to `files`. Gives false, with the map unchanged,
// when the folder does not belong to the record.
Result<bool> note_landing_files(const fs::path& path, std::int64_t livery_id,
                                const fs::path& folder, bool folder_is_ours,
                                const std::map<std::string, std::string>& landing, Md5Memo& memo) {
  const std::string folder_name = path_text(folder.filename());
  return update_state_file(
      path, read_ac_evo_installed_file, [&](AcEvoInstalled& map) -> Result<bool> {
        Installed entry;
        if (auto it = map.find(livery_id); it != map.end()) entry = it->second;
        // Without a recorded folder, the caller's `folder_is_ours` decides. With one, the names
        // must agree, and `folder_is_ours` does not override a mismatch: a record of "x" refuses
        // folder "y" either way.
        if (entry.folder.empty() ? !folder_is_ours : entry.folder != folder_name) return false;
        entry.folder = folder_name;
        // What an earlier, killed sync landed is ours as it stands.
        for (const auto& [name, md5] : entry.landing)
          if (is_plain_name(name) && md5_matches(memo, folder / name, md5)) entry.files[name] = md5;
        // Must follow the loop above, which reads these entries. Those whose file is missing or
        // differs are dropped here without being claimed.
        entry.landing.clear();
        // A file without a known hash is left out, as nothing could later show that the one on
        // disk is the same.
        for (const auto& [name, md5] : landing)
          if (!md5.empty()) entry.landing[name] = text::ascii_lower(md5);
        map[livery_id] = std::move(entry);
        return true;
      });
}

Status forget_landing_folder(const fs::path& path, std::int64_t livery_id,
                             const std::string& folder_name) {
  return update_state_file(path, read_ac_evo_installed_file, [&](AcEvoInstalled& map) -> Status {
    auto it = map.find(livery_id);
    // Acts only if the record still names this folder and lists no files in it; otherwise the
    // folder is in use and the record stays as it is.
    if (it == map.end() || it->second.folder != folder_name || !it->second.files.empty()) return {};
    it->second.folder.clear();
    it->second.landing.clear();
    // Other contents, such as copies or a saved car, can outlive the folder, so the record goes
    // only when nothing remains.
    if (it->second.empty()) map.erase(it);
    return {};
  });
}

// No file removes the entry, and removing a key that is not there does nothing.
Status set_acc_car_file(const fs::path& path, const std::string& key,
                        const std::optional<SyncedFile>& file) {
  return update_state_file(path, read_acc_car_files_file, [&](AccCarFiles& map) -> Status {
    if (file)
      map[key] = installed_file_of(*file);
    else
      map.erase(key);
    return {};
  });
}

}  // namespace vk
