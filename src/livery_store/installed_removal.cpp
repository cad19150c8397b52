// Removing what the client installed in a livery folder, and recording an AC
// EVO livery after its file sync.

#include <cerrno>
#include <set>

#include "ac_evo/texture_cache.h"
#include "base/text.h"
#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "safekeep/context.h"
#include "safekeep/remove.h"
#include "settings/folders.h"

namespace vk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAcEvoTarget = "velmora_korrivane_lib::sync::ac_evo";

bool is_file(const fs::path& p) {
  return platform::entry_kind_or_none(p, true) == platform::EntryKind::File;
}

// A file with one of these statuses is recorded under the service's digest. "failed" is handled
// apart when recording, and a file with another status gets no entry.
bool keeps_file(const std::string& status) {
  return status == "unchanged" || status == "created" || status == "updated";
}

}  // namespace

Result<bool> remove_installed_files(const fs::path& folder,
                                    const std::map<std::string, std::string>& files, Md5Memo& memo,
                                    const SafekeepContext& safekeep,
                                    const std::map<std::string, std::string>& landing) {
  if (!is_downloaded_folder(folder)) return false;
  // The set joins both maps, so a name that stands in `files` and in `landing` is handled once.
  std::set<std::string> names;  // in byte-wise order
  for (const auto& [name, md5] : files) names.insert(name);
  for (const auto& [name, md5] : landing) names.insert(name);
  auto matches = [&](const std::map<std::string, std::string>& digests, const std::string& name,
                     const fs::path& file) {
    const auto it = digests.find(name);
    return it != digests.end() && md5_matches(memo, file, it->second);
  };
  for (const std::string& name : names) {
    // Names come from the stored record, so one that is not plain is skipped before it is joined
    // to the folder.
    if (!is_plain_name(name)) continue;
    const fs::path file = folder / name;
    // A sync killed midway can leave either the old or the new version. With `files` giving digest
    // X and `landing` giving Y for one name, a file hashing to X or Y goes, while one hashing to Z
    // was changed since and stays.
    if (!matches(files, name, file) && !matches(landing, name, file)) continue;
    VK_CHECK(remove_file_safekept(safekeep, file, BackupAction::Removed));
  }
  VK_TRY(clear_texture_cache(folder));
  for (const char* marker : {kMetaFileName, kLegacyMarkerName}) {
    const fs::path p = folder / marker;
    if (is_file(p)) VK_TRY(platform::remove_file(p));
  }
  // The result is ignored: a folder that still holds other files stays, and the answer is true all
  // the same.
  platform::remove_empty_folder(folder);  // only succeeds when the folder is now empty
  return true;
}

Result<bool> record_installed_livery(const RecordedLivery& item, bool folder_existed,
                                     const fs::path& ac_evo_livery_folder,
                                     const fs::path& installed_path,
                                     const SafekeepContext& safekeep, Md5Memo& memo) {
  const bool downloaded = is_downloaded_folder(item.folder);
  const std::string& current = item.livery.folder_name;
  return update_state_file(
      installed_path, read_ac_evo_installed_file, [&](AcEvoInstalled& map) -> Result<bool> {
        // A copy, since the map's entry is replaced or erased below. Without a record it stays
        // empty, which the tests below treat as nothing installed.
        Installed old;
        if (auto it = map.find(item.id); it != map.end()) old = it->second;
        // Example: an existing folder B without the download mark is claimed when the record
        // already names B, but not when the record names A or no folder.
        const bool claim = downloaded || !folder_existed || old.folder == current;

        // The livery now has another folder name, so its former folder is cleared, whether or not
        // the new one is claimed. A failure is only logged and the recording goes on.
        if (!old.folder.empty() && old.folder != current && is_plain_name(old.folder)) {
          const fs::path former = ac_evo_livery_folder / old.folder;
          auto removed = remove_installed_files(former, old.files, memo, safekeep, old.landing);
          if (!removed)
            log::warn(kAcEvoTarget, "[{}] Could not remove {}: {}", current, path_text(former),
                      error_text(removed.error()));
          else if (*removed)
            log::info(kAcEvoTarget, "[{}] Removed the former folder {}", current,
                      path_text(former));
        }

        if (claim) {
          VK_CHECK(write_downloaded_meta(item.folder, item.livery));
          // Built afresh, so `landing` ends empty and files no longer in the item drop out. Old
          // digests are carried over only when the folder is the same, as they say nothing about
          // files in another one.
          Installed entry;
          entry.folder = current;
          for (const SyncedFile& f : item.files) {
            if (keeps_file(f.status)) {
              entry.files[f.name] = text::ascii_lower(f.md5);
            } else if (f.status == "failed" && old.folder == current) {
              // A failed download leaves the file it was to replace, which is
              // still the one recorded.
              if (auto it = old.files.find(f.name); it != old.files.end())
                entry.files[f.name] = it->second;
            }
          }
          entry.saved_car = old.saved_car;
          entry.copies = old.copies;
          map[item.id] = std::move(entry);
          return false;
        }
        // Not claimed: the folder and file digests are forgotten, but a saved car or copies keep
        // the entry alive with an empty folder name.
        if (!old.saved_car && old.copies.empty()) {
          map.erase(item.id);
        } else {
          Installed entry;
          entry.saved_car = old.saved_car;
          entry.copies = old.copies;
          map[item.id] = std::move(entry);
        }
        return true;
      });
}

}  // namespace vk
