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

bool exists_follow(const fs::path& p) {
  return platform::entry_kind_or_none(p, true) != platform::EntryKind::None;
}

bool kept_copy_available(const fs::path& run_folder, const Entry& e) {
  if (e.kept == KeptIn::Trash) return true;
  if (!e.backup) return false;
  auto parts = backup_parts(*e.backup);
  if (!parts) return false;
  fs::path p = run_folder;
  for (const auto& part : *parts) p /= part;
  std::error_code ec;  // a kept link is there even when it points nowhere
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::vector<BackupRun> list_backup_runs(const fs::path& backups, const RestoreRoots* roots) {
  std::vector<BackupRun> runs;
  std::error_code ec;
  fs::directory_iterator it(backups, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = sanitize_utf8(it->path().filename().string());
    if (!is_backup_dir_name(name)) continue;
    auto manifest = read_manifest(it->path());
    if (!manifest) continue;
    BackupRun run;
    run.name = name;
    run.started = manifest->started;
    for (std::size_t i = 0; i < manifest->entries.size(); ++i) {
      BackupRunEntry r;
      r.index = i;
      r.entry = manifest->entries[i];
      r.exists = r.entry.path.find('\0') == std::string::npos && exists_follow(r.entry.path);
      r.available = kept_copy_available(it->path(), r.entry) &&
                    (!roots || entry_path_allowed(r.entry, *roots));
      run.entries.push_back(std::move(r));
    }
    runs.push_back(std::move(run));
  }
  std::stable_sort(runs.begin(), runs.end(), [](const BackupRun& a, const BackupRun& b) {
    return backup_run_before(b.name, a.name);
  });
  return runs;
}

nlohmann::ordered_json backup_runs_to_json(const std::vector<BackupRun>& runs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const BackupRun& run : runs) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = run.name;
    j["started"] = run.started;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const BackupRunEntry& r : run.entries) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      e["index"] = r.index;
      const nlohmann::ordered_json fields = entry_to_json(r.entry);
      for (auto it = fields.begin(); it != fields.end(); ++it) e[it.key()] = it.value();
      e["exists"] = r.exists;
      e["available"] = r.available;
      entries.push_back(std::move(e));
    }
    j["entries"] = std::move(entries);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace vk
