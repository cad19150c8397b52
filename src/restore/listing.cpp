/*
 * Turns the run folders on disk into the list of backups a user can restore from, and that list
 * into JSON text. Each folder with a valid run name and a readable manifest becomes one run, and
 * its entries are checked against the disk as it is at that moment. The flags are therefore a
 * snapshot: restore_backup_run looks for the source again before it moves anything. The same text
 * check of an entry's backup place serves both the listing and the restore.
 */
#include <algorithm>
#include <system_error>

#include "platform/fs.h"
#include "restore/restore.h"

namespace vk {

namespace fs = std::filesystem;

std::optional<std::vector<std::string>> backup_parts(const std::string& backup) {
  if (backup.empty() || backup.front() == '/' || backup.find('\0') != std::string::npos)
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t i = 0;
  // A doubled or trailing "/" refuses the whole text: for "a/b/" the last round starts at i = 4,
  // the text's length, where substr gives an empty part.
  for (;;) {
    std::size_t j = backup.find('/', i);
    std::string part = backup.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return parts;
}

namespace {

// Paths are looked at as text: a path object would split every one of
// hundreds of thousands of paths into its parts first.
bool exists_follow(const std::string& path) {
  // A system call reads a path only up to its first NUL, so such a path could be answered for a
  // shorter one.
  return path.find('\0') == std::string::npos && platform::something_at(path, true);
}

bool kept_copy_available(const std::string& run_folder, const Entry& e) {
  // A Trash entry that names its item is available while that item and its
  // info file are there; an older one, without the name, always reads so.
  if (e.kept == KeptIn::Trash) return !e.trash_item || named_trash_item(e).has_value();
  if (!e.backup || !backup_parts(*e.backup)) return false;
  // A kept link is there even when it points nowhere.
  return platform::something_at(run_folder + "/" + *e.backup, false);
}

}  // namespace

std::vector<BackupRun> list_backup_runs(const fs::path& backups, const RestoreRoots* roots) {
  std::vector<BackupRun> runs;
  std::error_code ec;
  fs::directory_iterator it(backups, ec), end;
  // An error opening or advancing the iterator ends the loop, and the runs read so far are still
  // returned.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = sanitize_utf8(it->path().filename().string());
    if (!is_backup_dir_name(name)) continue;
    auto manifest = read_manifest(it->path());
    if (!manifest) continue;
    const std::string run_folder = it->path().string();
    BackupRun run;
    run.name = name;
    run.started = manifest->started;
    run.entries.reserve(manifest->entries.size());
    for (std::size_t i = 0; i < manifest->entries.size(); ++i) {
      BackupRunEntry r;
      // The position in the manifest is what restore_backup_run takes to pick an entry, so it must
      // not be renumbered or filtered.
      r.index = i;
      r.entry = std::move(manifest->entries[i]);
      r.exists = exists_follow(r.entry.path);
      r.available = kept_copy_available(run_folder, r.entry) &&
                    (!roots || entry_path_allowed(r.entry, *roots));
      run.entries.push_back(std::move(r));
    }
    runs.push_back(std::move(run));
  }
  // The swapped arguments put the newest first. Suffixes compare as numbers, so of one second
  // "-10" comes before "-2", and the name without a suffix comes last.
  std::stable_sort(runs.begin(), runs.end(), [](const BackupRun& a, const BackupRun& b) {
    return backup_run_before(b.name, a.name);
  });
  return runs;
}

JsonText backup_runs_text(const std::vector<BackupRun>& runs) {
  JsonWriter w;
  w.begin_array();
  for (const BackupRun& run : runs) {
    w.begin_object();
    w.key("name").string(run.name);
    w.key("started").number(run.started);
    w.key("entries").begin_array();
    for (const BackupRunEntry& r : run.entries) {
      const Entry& e = r.entry;
      w.begin_object();
      w.key("index").number(r.index);
      // The members of the entry as entry_to_json writes them.
      w.key("path").string(e.path);
      w.key("dir").boolean(e.dir);
      w.key("action").string(backup_action_word(e.action));
      w.key("kept").string(kept_in_word(e.kept));
      w.key("area").string(e.area);
      // An unset optional member is left out, not written as null.
      if (e.backup) w.key("backup").string(*e.backup);
      if (e.trash_item) w.key("trash_item").string(*e.trash_item);
      w.key("time").number(e.time);
      if (e.livery) {
        w.key("livery").begin_object();
        w.key("folder").string(e.livery->folder);
        w.key("id").number(e.livery->id);
        w.key("title").string(e.livery->title);
        w.key("game").string(game_word(e.livery->game));
        w.end_object();
      }
      if (e.restored) w.key("restored").number(*e.restored);
      w.key("exists").boolean(r.exists);
      w.key("available").boolean(r.available);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return std::move(w).finish();
}

}  // namespace vk
