/*
 * Turns the record of a backup run into JSON and back, changes it under locks, and removes old
 * runs. Reading goes through parse_manifest, whose helpers throw ReadError for it to turn into an
 * error result; writing goes through serialize_manifest and an atomic file replacement. Recording
 * and taking back an entry are callbacks handed to update_manifest, which holds a process mutex
 * and then a lock file over the whole read, edit and write. Pruning takes the same two locks, so
 * none of these may be called from inside such a callback. Paths are compared as text split at
 * slashes, without asking the disk.
 */
#include "safekeep/manifest.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/strict_json.h"
#include "logging/log.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/process.h"
#include "platform/read_file.h"

namespace vk {

namespace fs = std::filesystem;
// Read as the strict reader gives it: members in file order, no copy into another tree.
using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

// read_entry compares against these same words and refuses others, so a word changed here must be
// changed there too, and manifests already on disk would then read as malformed.
std::string_view backup_action_word(BackupAction action) {
  return action == BackupAction::Replaced ? "replaced" : "removed";
}

std::string_view kept_in_word(KeptIn kept) {
  return kept == KeptIn::Trash ? "trash" : "folder";
}

// The order of the assignments is the order of members in the file. Absent optionals are left out
// rather than written as null, though read_entry accepts either form for them.
ordered_json entry_to_json(const Entry& e) {
  ordered_json j = ordered_json::object();
  j["path"] = e.path;
  j["dir"] = e.dir;
  j["action"] = backup_action_word(e.action);
  j["kept"] = kept_in_word(e.kept);
  j["area"] = e.area;
  if (e.backup) j["backup"] = *e.backup;
  if (e.trash_item) j["trash_item"] = *e.trash_item;
  j["time"] = e.time;
  if (e.livery) {
    ordered_json l = ordered_json::object();
    l["folder"] = e.livery->folder;
    l["id"] = e.livery->id;
    l["title"] = e.livery->title;
    write_game(l, e.livery->game);
    j["livery"] = std::move(l);
  }
  if (e.restored) j["restored"] = *e.restored;
  return j;
}

ordered_json manifest_to_json(const Manifest& m) {
  ordered_json j = ordered_json::object();
  j["schema"] = m.schema;
  j["started"] = m.started;
  if (m.made_by) j["made_by"] = *m.made_by;
  ordered_json entries = ordered_json::array();
  for (const auto& e : m.entries) entries.push_back(entry_to_json(e));
  j["entries"] = std::move(entries);
  return j;
}

Result<std::string> serialize_manifest(const Manifest& m) {
  for (const auto& e : m.entries) {
    // Absent optionals become null pointers, which the loop below skips. Checking the texts here
    // lets the error show the offending one, which the exception from dump would not do as
    // plainly.
    const std::string* texts[] = {&e.path,
                                  &e.area,
                                  e.backup ? &*e.backup : nullptr,
                                  e.trash_item ? &*e.trash_item : nullptr,
                                  e.livery ? &e.livery->folder : nullptr,
                                  e.livery ? &e.livery->title : nullptr};
    for (const std::string* t : texts) {
      if (t && !is_valid_utf8(*t))
        return AppError::json("path contains invalid UTF-8 characters: " + sanitize_utf8(*t));
    }
  }
  // dump throws on invalid UTF-8, which can still come from a text not checked above, such as
  // `made_by`; the exception becomes an error result here.
  try {
    return manifest_to_json(m).dump(2);
  } catch (const std::exception& ex) {
    return AppError::json(ex.what());
  }
}

// ---------------------------------------------------------------- reading

namespace {

// Carries a message out of the nested readers to parse_manifest, which catches it. It does not
// derive from std::exception, so a reader called from elsewhere needs its own handler for this
// type.
struct ReadError {
  std::string text;
};

// The members that may not be given twice, by the object they belong to;
// other repeated members keep the last one.
bool refuses_repeat(int depth, std::string_view parent, std::string_view name) {
  auto in = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
      if (n == name) return true;
    return false;
  };
  if (depth == 1) return in({"schema", "started", "made_by", "entries"});
  if (depth == 3 && parent == "entries")
    return in({"path", "dir", "action", "kept", "area", "backup", "trash_item", "time", "livery",
               "restored"});
  if (depth == 4 && parent == "livery") return in({"folder", "id", "title", "game"});
  return false;
}

const json* member(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The JSON library stores a parsed non-negative integer as unsigned and a negative one as signed,
// hence the two branches. 9223372036854775807 is accepted, 9223372036854775808 is out of range,
// and 5.0 is a float and so not an integer.
std::int64_t as_i64(const json& v, const char* name) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    throw ReadError{"`" + std::string(name) + "` is out of range for i64"};
  }
  throw ReadError{"`" + std::string(name) + "` must be an integer"};
}

// Null is refused like any other type that is not a string, so callers that treat null as absent
// must test for it first.
std::string as_text(const json& v, const char* name) {
  if (!v.is_string()) throw ReadError{"`" + std::string(name) + "` must be a string"};
  return v.get<std::string>();
}

// A member that is not given keeps its default from LiveryRef. One given as null is refused,
// unlike the optional members of an entry, for which null means absent.
LiveryRef read_livery_ref(const json& j) {
  if (!j.is_object()) throw ReadError{"`livery` must be an object"};
  LiveryRef r;
  if (auto* v = member(j, "folder")) r.folder = as_text(*v, "folder");
  if (auto* v = member(j, "id")) r.id = as_i64(*v, "id");
  if (auto* v = member(j, "title")) r.title = as_text(*v, "title");
  if (auto* v = member(j, "game")) r.game = parse_game(as_text(*v, "game"));
  return r;
}

// `path`, `action`, `kept`, `area` and `time` must be present; `dir` falls back to false. Unknown
// members are passed over without an error, and they are lost when the manifest is next written,
// because only the fields of Entry are kept.
Entry read_entry(const json& j) {
  if (!j.is_object()) throw ReadError{"an entry must be an object"};
  Entry e;
  // Returns a reference into `j`, so it is good only while `j` lives; the callers below copy the
  // value out at once.
  auto required = [&](const char* name) -> const json& {
    const json* v = member(j, name);
    if (!v) throw ReadError{"missing field `" + std::string(name) + "` in entry"};
    return *v;
  };
  e.path = as_text(required("path"), "path");
  if (auto* v = member(j, "dir")) {
    if (!v->is_boolean()) throw ReadError{"`dir` must be a boolean"};
    e.dir = v->get<bool>();
  }
  const std::string action = as_text(required("action"), "action");
  if (action == "replaced")
    e.action = BackupAction::Replaced;
  else if (action == "removed")
    e.action = BackupAction::Removed;
  else
    throw ReadError{"unknown action `" + action + "`"};
  const std::string kept = as_text(required("kept"), "kept");
  if (kept == "folder")
    e.kept = KeptIn::Folder;
  else if (kept == "trash")
    e.kept = KeptIn::Trash;
  else
    throw ReadError{"unknown kept `" + kept + "`"};
  e.area = as_text(required("area"), "area");
  if (auto* v = member(j, "backup"); v && !v->is_null()) e.backup = as_text(*v, "backup");
  if (auto* v = member(j, "trash_item"); v && !v->is_null())
    e.trash_item = as_text(*v, "trash_item");
  e.time = as_i64(required("time"), "time");
  if (auto* v = member(j, "livery"); v && !v->is_null()) e.livery = read_livery_ref(*v);
  if (auto* v = member(j, "restored"); v && !v->is_null()) e.restored = as_i64(*v, "restored");
  return e;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  StrictJsonOptions options;
  options.bom = StrictJsonOptions::Bom::Skip;
  options.refuse_repeat = refuses_repeat;
  auto parsed = parse_strict_json(text, options);
  if (!parsed) return std::move(parsed).error();
  try {
    const json j = std::move(parsed).value();  // moved, not converted
    if (!j.is_object()) throw ReadError{"the manifest must be an object"};
    Manifest m;
    if (auto* v = member(j, "schema")) {
      // The -1 is only a placeholder that the unsigned branch overwrites; as_i64 runs here for
      // negative numbers and for wrong types. 4294967296 fails the check in the unsigned branch,
      // while -3 comes through as_i64 and fails the one after it.
      std::int64_t s = v->is_number_unsigned() ? -1 : as_i64(*v, "schema");
      if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max())
          throw ReadError{"`schema` is out of range for u32"};
        s = static_cast<std::int64_t>(u);
      }
      if (s < 0 || s > std::numeric_limits<std::uint32_t>::max())
        throw ReadError{"`schema` is out of range for u32"};
      m.schema = static_cast<std::uint32_t>(s);
    }
    if (auto* v = member(j, "started")) m.started = as_i64(*v, "started");
    if (auto* v = member(j, "made_by"); v && !v->is_null()) m.made_by = as_text(*v, "made_by");
    if (auto* v = member(j, "entries")) {
      if (!v->is_array()) throw ReadError{"`entries` must be an array"};
      // One bad entry throws and makes the whole manifest malformed; no partial list is returned.
      for (const auto& e : *v) m.entries.push_back(read_entry(e));
    }
    return m;
  } catch (const ReadError& err) {
    return AppError::json(err.text);
  }
}

ManifestRead load_manifest(const fs::path& run_folder) {
  ManifestRead r;
  const fs::path file = run_folder / kManifestName;
  // The state stays Missing here, which update_manifest takes as a fresh start with nothing to set
  // aside.
  if (platform::entry_kind_or_none(file, true) == platform::EntryKind::None) return r;
  auto bytes = platform::read_outside_file(file, kMaxManifestBytes, platform::Links::Follow);
  if (!bytes) {
    r.state = ManifestRead::State::Unreadable;
    r.error = error_text(bytes.error());
    return r;
  }
  auto parsed = parse_manifest(*bytes);
  if (!parsed) {
    r.state = ManifestRead::State::Malformed;
    r.error = parsed.error().detail;
    return r;
  }
  r.state = ManifestRead::State::Ok;
  r.manifest = std::move(parsed).value();
  return r;
}

std::optional<Manifest> read_manifest(const fs::path& run_folder) {
  ManifestRead r = load_manifest(run_folder);
  // Only a malformed manifest is logged. A missing or unreadable one gives none without a word, so
  // a caller that must tell these apart needs load_manifest.
  if (r.state == ManifestRead::State::Malformed)
    log::warn(kRestoreTarget, "Ignoring the manifest of {}: {}", path_text(run_folder), r.error);
  if (r.state != ManifestRead::State::Ok) return std::nullopt;
  return std::move(r.manifest);
}

namespace {

// Replaces the manifest of a run folder that is there.
Status write_manifest_in(const fs::path& run_folder, const Manifest& manifest) {
  // Serialising comes before anything touches the disk: when a text cannot be written as JSON, the
  // function returns here and the manifest on disk stays as it was.
  std::string text = VK_TRY(serialize_manifest(manifest));
  platform::before_step("manifest");
  return platform::write_file_atomic(run_folder / kManifestName, text);
}

}  // namespace

// Takes no lock itself. update_manifest goes to write_manifest_in instead, since creating the
// folder here would bring back a run that was pruned.
Status write_manifest(const fs::path& run_folder, const Manifest& manifest) {
  std::error_code ec;
  fs::create_directories(run_folder, ec);
  if (ec) return AppError::io_path(ec.value(), run_folder);
  return write_manifest_in(run_folder, manifest);
}

fs::path manifests_lock_path(const fs::path& backup_root) {
  return backup_root / ".manifest.json.lock";
}

// The static is made on first use and shared by all callers. It is not recursive: a thread that
// holds it must not call update_manifest or prune_old_backups.
std::mutex& manifest_lock() {
  static std::mutex mu;
  return mu;
}

namespace {

// Both locks over the manifests of one backups folder, in their order: this
// process's, then the lock file every copy of the program takes.
struct ManifestsHeld {
  // Members are destroyed in reverse order, so the lock file is released before the mutex.
  // Swapping the two fields would reverse that.
  std::unique_lock<std::mutex> own;
  platform::FileLock shared;
};

Result<ManifestsHeld> hold_manifests(const fs::path& backup_root) {
  ManifestsHeld held{std::unique_lock(manifest_lock()), {}};
  // When the lock file cannot be taken, the early return destroys `held` and so frees the mutex
  // again.
  held.shared = VK_TRY(platform::FileLock::acquire(manifests_lock_path(backup_root)));
  return held;
}

}  // namespace

// `change` runs once, with both locks held. Its flag is false when the manifest was missing,
// unreadable or malformed, and it then edits a blank one.
Status update_manifest(const fs::path& run_folder,
                       const std::function<bool(Manifest&, bool)>& change) {
  // And against another copy of the program: two contexts made in the same
  // second share a run folder, and a restore marks a run another may record in.
  const fs::path root = run_folder.parent_path();
  std::error_code ec;
  if (!root.empty()) fs::create_directories(root, ec);  // the lock file's folder
  // Held until the function returns. Reading before this point could miss a change of another
  // holder, which the later write would then overwrite.
  const ManifestsHeld held = VK_TRY(hold_manifests(root));
  ManifestRead r = load_manifest(run_folder);
  if (r.state == ManifestRead::State::Malformed)
    log::warn(kRestoreTarget, "Ignoring the manifest of {}: {}", path_text(run_folder), r.error);
  Manifest m;
  bool was_read = false;
  if (r.state == ManifestRead::State::Ok) {
    m = std::move(r.manifest);
    was_read = true;
  }
  // Declining the change counts as success. It comes before the set-aside, so a broken manifest is
  // moved only when a new one is about to take its name.
  if (!change(m, was_read)) return {};
  if (r.state == ManifestRead::State::Malformed || r.state == ManifestRead::State::Unreadable) {
    // What the user had stays beside the new manifest.
    auto aside = platform::set_aside_broken(run_folder / kManifestName);
    // Without the old file out of the way the write would replace it, so a failure here ends the
    // update with nothing written.
    if (!aside) return std::move(aside).error();
    log::warn(kSafekeepTarget, "Set the unreadable manifest aside as {}", path_text(*aside));
  }
  return write_manifest_in(run_folder, m);
}

// "/a//b/" gives "/", "a", "b", while "a/b" gives "a", "b" and an empty text gives no parts. The
// leading "/" is a part of its own so that an absolute path never equals a relative one.
std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  if (!path.empty() && path[0] == '/') parts.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // An empty stretch between two slashes, or the leading slash itself, has j equal to i and adds
    // nothing.
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

bool plain_parts(const std::vector<std::string>& parts) {
  for (const auto& part : parts)
    if (part == "." || part == "..") return false;
  return true;
}

// Whole parts are compared, so "/a/bc/d" is not below "/a/b", though the text begins alike. A root
// as long as the path is refused too, which keeps the root itself from counting as below itself.
bool parts_below(const std::vector<std::string>& parts, const fs::path& root) {
  const std::vector<std::string> r = path_parts(root.string());
  if (r.empty() || r.front() != "/" || r.size() >= parts.size() || !plain_parts(r)) return false;
  return std::equal(r.begin(), r.end(), parts.begin());
}

// Links and ".." are not resolved: "/a/x/../b" and "/a/b" differ here even if they lead to one
// place.
bool same_path(const fs::path& a, const fs::path& b) {
  return path_parts(a.string()) == path_parts(b.string());
}

bool kept_copy_present(const fs::path& run_folder, const Entry& e) {
  if (e.kept == KeptIn::Trash) return !e.trash_item || platform::something_at(*e.trash_item, false);
  // The backup must stay relative to the run folder. Joining an absolute path with "/" would
  // discard the run folder, and ".." could step out of it, so such entries count as having no
  // copy.
  if (!e.backup || e.backup->empty() || e.backup->front() == '/' ||
      !plain_parts(path_parts(*e.backup)))
    return false;
  return platform::something_at((run_folder / *e.backup).string(), false);
}

Recorded record_entry(const SafekeepContext& context, const Entry& entry) {
  // Must stay outside the callback below, since pruning takes the same locks that update_manifest
  // holds while the callback runs.
  prune_old_backups(context);
  auto folder = make_run_folder(context);
  if (!folder) {
    log::warn(kSafekeepTarget, "Could not write the manifest of {}: {}",
              path_text(context.run_folder()), error_text(folder.error()));
    return Recorded::Failed;
  }
  Recorded outcome = Recorded::Added;
  Status st = update_manifest(*folder, [&](Manifest& m, bool) {
    for (const auto& e : m.entries) {
      if (same_path(e.path, entry.path)) {
        // Returning false makes update_manifest succeed without writing, so this outcome reaches
        // the caller as Listed.
        outcome = Recorded::Listed;
        return false;
      }
    }
    m.entries.push_back(entry);
    // Set on every addition, since a manifest started afresh has schema 0 and no maker.
    // settle_kept_leftovers relies on `made_by` to leave the Trash entries of another running
    // process alone.
    m.schema = 1;
    m.started = context.started;
    m.made_by = platform::tag_text(platform::own_tag());
    return true;
  });
  // The callback may have left the outcome at Added although the write failed, so the status
  // decides first. Callers take an entry back only on Added.
  if (!st) {
    log::warn(kSafekeepTarget, "Could not write the manifest of {}: {}", path_text(*folder),
              error_text(st.error()));
    return Recorded::Failed;
  }
  return outcome;
}

void record_kept_entry(const SafekeepContext& context, const Entry& entry) {
  (void)record_entry(context, entry);
}

void forget_kept_entry(const SafekeepContext& context, const Entry& entry) {
  if (!context.run_folder_made()) return;
  const fs::path folder = context.run_folder();
  Status st = update_manifest(folder, [&](Manifest& m, bool was_read) {
    // With no readable manifest there is nothing to take back, and returning false also leaves a
    // broken file where it is.
    if (!was_read) return false;
    for (auto it = m.entries.rbegin(); it != m.entries.rend(); ++it) {
      // All fields are compared, time and places included, so an earlier entry for the same path
      // with other details stays.
      if (*it == entry) {
        // A reverse iterator's base lies one element after the one it names, so it is advanced
        // first. For the last of three entries, it.base() is the end and std::next(it).base() is
        // index 2, the entry to erase.
        m.entries.erase(std::next(it).base());
        return true;
      }
    }
    return false;
  });
  if (!st)
    log::warn(kSafekeepTarget, "Could not write the manifest of {}: {}", path_text(folder),
              error_text(st.error()));
}

// A folder that cannot be opened gives an empty list, and an error on the way ends the list with
// what was found so far. The caller is not told of either.
std::vector<fs::path> list_backup_dirs(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || e2) continue;
    const std::string name = it->path().filename().string();
    if (is_backup_dir_name(name)) out.push_back(it->path());
  }
  return out;
}

namespace {

// Whether a run folder holds nothing: one made by a keep that has not written
// its manifest yet (or never will, its process was killed). One that cannot
// be read counts as holding something.
bool empty_run(const fs::path& run) {
  std::error_code ec;
  const bool empty = fs::is_empty(run, ec);
  return !ec && empty;
}

}  // namespace

void prune_old_backups(const SafekeepContext& context) {
  // exchange gives the former value, so only the first call for a shared flag goes on, even among
  // threads. The flag is set before the work, so a pass that fails is not tried again; without a
  // flag each call prunes.
  if (context.pruned && context.pruned->exchange(true)) return;
  std::error_code ec;
  // Opened only to report a folder that cannot be read, as list_backup_dirs would just return an
  // empty list.
  fs::directory_iterator probe(context.backup_root, ec);
  if (ec) {
    log::warn(kSafekeepTarget, "Could not remove older backups: {}",
              error_text(AppError::io_path(ec.value(), context.backup_root)));
    return;
  }
  std::vector<fs::path> runs = list_backup_dirs(context.backup_root);
  // The counting below depends on this order, with the oldest run first.
  std::sort(runs.begin(), runs.end(), [](const fs::path& a, const fs::path& b) {
    return backup_run_before(a.filename().string(), b.filename().string());
  });
  const fs::path own = context.run_folder();
  // Only runs that hold something count, and this context's own, which it is
  // about to fill: an empty folder is a run that a keep of another context or
  // copy has just made (and is about to fill) or one whose keep was killed.
  std::vector<bool> empty(runs.size());
  std::size_t filled = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    empty[i] = !same_path(runs[i], own) && empty_run(runs[i]);
    if (!empty[i]) ++filled;
  }
  // With exactly 20 filled runs the code goes on: no filled run is removed, but empty folders
  // older than all of them are.
  if (filled < kKeptRuns) return;
  // Everything before the oldest kept run goes: the older runs, and the empty
  // folders among them, older than all the runs kept, which no keep is about
  // to fill by now. An empty folder among the kept runs or newer stays.
  std::size_t oldest_kept = 0;
  // Steps past the filled runs that are too many, then past empties that follow. With 22 filled
  // runs beginning filled, empty, filled, empty, filled, `older` starts at 2, the loop stops at
  // index 3 and the next one moves to 4, so indexes 0 to 3 are up for removal. Twenty filled runs
  // are still ahead, so the second loop cannot run off the end.
  for (std::size_t older = filled - kKeptRuns; older > 0; ++oldest_kept)
    if (!empty[oldest_kept]) --older;
  while (empty[oldest_kept]) ++oldest_kept;
  for (std::size_t i = 0; i < oldest_kept; ++i) {
    // Runs skipped here were still counted as filled, so more than 20 can remain; no newer run is
    // removed in their place.
    if (same_path(runs[i], own) || is_run_pinned(runs[i])) continue;
    // Under the manifests' locks: a change of the run's manifest by another
    // copy of the program (a restore's marks) comes before the removal or
    // finds the run gone, never writes into a folder on its way out.
    auto held = hold_manifests(context.backup_root);
    if (!held) {
      log::warn(kSafekeepTarget, "Could not remove older backups: {}", error_text(held.error()));
      return;
    }
    if (empty[i]) {
      // Only while it is still empty: what a keep put there meanwhile stays.
      platform::remove_empty_folder(runs[i]);
      continue;
    }
    // The locks are taken anew for each run and freed at the end of its turn, so other updates can
    // get in between removals. A failure ends the pass and leaves the remaining runs.
    fs::remove_all(runs[i], ec);
    if (ec) {
      log::warn(kSafekeepTarget, "Could not remove older backups: {}",
                error_text(AppError::io_path(ec.value(), runs[i])));
      return;
    }
  }
}

}  // namespace vk
