/*
 * Finds livery folders that have a source png without its dds file, and removes chosen ones
 * through the safekeep code. inspect_livery_folder holds the rule for a single folder, and both
 * the listing and the removal go by it. The removal judges a folder again when it runs, so one
 * that got its dds files after it was listed stays. Folders that were not downloaded are left out
 * of both unless include_foreign is set.
 */
#include "sync/dds_cleanup.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "i18n/message.h"
#include "livery_store/meta.h"
#include "logging/log.h"
#include "safekeep/remove.h"
#include "settings/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSources[] = {"decals", "sponsors"};

// Follows links, so a link to a file counts. A path whose status cannot be read does not.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// The UTF-8 check is needed because a listed name passes through sanitize_utf8: an invalid name
// would be altered there, and the text sent back would no longer name the folder.
bool is_removable_name(std::string_view name) {
  return is_plain_name(name) && is_valid_utf8(name);
}

nlohmann::ordered_json livery_without_dds_json(const LiveryWithoutDds& entry) {
  nlohmann::ordered_json j;
  j["folder"] = entry.folder;
  j["path"] = path_text(entry.path);
  j["missing"] = entry.missing;
  j["velmora"] = entry.velmora;
  return j;
}

// A dds file is missing only when its png is there. A folder with decals.png, sponsors.png and
// sponsors_1.dds gives just "decals_1.dds"; a folder with neither png misses nothing.
std::vector<std::string> missing_dds_files(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const char* source : kSources) {
    const std::string dds = std::string(source) + "_1.dds";
    if (is_file(folder / (std::string(source) + ".png")) && !is_file(folder / dds))
      missing.push_back(dds);
  }
  return missing;
}

std::optional<LiveryWithoutDds> inspect_livery_folder(const fs::path& path) {
  // symlink_status: a link to a folder is not a livery folder of ours to judge.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::is_directory(st)) return std::nullopt;
  const LockState lock = livery_lock_state(path);
  // Either kind of lock keeps the folder out of the listing and also out of the removal.
  if (lock == LockState::LockFile || lock == LockState::Locked) return std::nullopt;
  std::vector<std::string> missing = missing_dds_files(path);
  if (missing.empty()) return std::nullopt;
  // A path that ends in a separator has an empty file name, which leaves nothing to list it by.
  const fs::path name = path.filename();
  if (name.empty()) return std::nullopt;
  LiveryWithoutDds entry;
  entry.folder = sanitize_utf8(name.native());
  entry.path = path;
  entry.missing = std::move(missing);
  entry.velmora = is_downloaded_folder(path);
  return entry;
}

Result<std::vector<LiveryWithoutDds>> list_liveries_without_dds(const fs::path& livery_folder,
                                                                bool include_foreign) {
  std::error_code ec;
  // A livery folder that does not exist gives an empty list, while one that exists but cannot be
  // opened is an error below.
  if (!fs::is_directory(fs::status(livery_folder, ec))) return std::vector<LiveryWithoutDds>{};

  std::vector<LiveryWithoutDds> kept;
  fs::directory_iterator it(livery_folder, ec);
  if (ec) return AppError::io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto entry = inspect_livery_folder(it->path());
    if (!entry || !(include_foreign || entry->velmora)) continue;
    // The page sends back the names it was given: list only those the removal takes.
    if (!is_removable_name(it->path().filename().native())) {
      log::warn(kDdsCleanupTarget, "[{}] Not listed, its name is not a plain folder name",
                entry->folder);
      continue;
    }
    kept.push_back(std::move(*entry));
  }
  // A failed read ends the listing (the directory stream cannot go on past it): what
  // was read so far is the answer.
  if (ec)
    log::warn(kDdsCleanupTarget, "Could not read all of {}: {}", path_text(livery_folder),
              error_text(AppError::io(ec)));

  std::vector<std::pair<std::string, LiveryWithoutDds>> keyed;
  keyed.reserve(kept.size());
  // The lower-case key is made once per entry instead of at each comparison. std::move is only a
  // cast here, so e.folder is still whole when the key is made from it. With the stable sort,
  // names with equal keys, such as "Red" and "red", keep the order in which they were read.
  for (auto& e : kept) keyed.emplace_back(text::unicode_lower(e.folder), std::move(e));
  // std::string compares its bytes as unsigned chars: UTF-8 byte order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LiveryWithoutDds> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, e] : keyed) sorted.push_back(std::move(e));
  return sorted;
}

Result<std::int64_t> remove_folders_without_dds(const fs::path& livery_folder,
                                                const std::vector<std::string>& folders,
                                                bool include_foreign,
                                                const SafekeepContext& context) {
  std::int64_t count = 0;
  const std::string done_text = translate(Message(removal_status(context)));
  for (const std::string& name : folders) {
    // A name that is not plain ends the whole call. With "a", "../b", "c", the folder "a" has been
    // dealt with by then and "c" is not looked at. A failed removal below ends the call in the
    // same way.
    if (!is_plain_name(name))
      return AppError::of(with_text(Message("backend.status.invalidFolder"), "folder", name));
    const fs::path folder = livery_folder / name;
    const auto entry = inspect_livery_folder(folder);
    // No entry also means a folder that is gone, a link or a locked livery. Such folders are
    // skipped without an error and are not counted.
    if (!entry || (!entry->velmora && !include_foreign)) {
      log::info(kDdsCleanupTarget, "[{}] Not removed, it has its dds files now", name);
      continue;
    }
    VK_CHECK(remove_dir_safekept(context, folder));
    log::info(kDdsCleanupTarget, "[{}] {}, it misses {}", name, done_text,
              join(entry->missing, ", "));
    ++count;
  }
  return count;
}

}  // namespace vk
