#include "sync/detail/cleanup.h"

#include <system_error>

#include "ac_evo/proto.h"
#include "base/text.h"
#include "livery_store/meta.h"
#include "logging/log.h"
#include "safekeep/manifest.h"
#include "safekeep/remove.h"
#include "settings/folders.h"
#include "sync/detail/file_sync.h"
#include "sync/state.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// A recorded saved car is acted on only where the client installs saved cars:
// a plain saved-car file name directly in the current saved-cars folder. The
// state file may have been edited or come from elsewhere.
bool is_own_saved_car_place(const SyncContext& ctx, const fs::path& path) {
  if (!ctx.ac_evo.saved_cars_folder || !path.is_absolute()) return false;
  const std::string name = path_text(path.filename());
  if (!is_plain_name(name) || !text::ends_with_ascii_icase(name, proto::kSavedCarSuffix))
    return false;
  return path_parts(path.parent_path().string()) ==
         path_parts(ctx.ac_evo.saved_cars_folder->string());
}

// The livery's files as the installed entry knows them, in the form of the
// item whose part files remove_stale_part_files takes away.
LiveryState recorded_files_of(const fs::path& folder, const Installed& installed) {
  LiveryState item;
  item.folder = folder;
  for (const auto* digests : {&installed.files, &installed.landing})
    for (const auto& [name, md5] : *digests) {
      if (!is_plain_name(name)) continue;
      FileState f;
      f.name = name;
      f.local_path = folder / name;
      item.livery_files.push_back(std::move(f));
    }
  return item;
}

}  // namespace

Result<std::vector<Message>> remove_orphan(const SyncContext& ctx, Md5Memo& memo,
                                           std::int64_t livery_id, const Installed& installed) {
  std::vector<Message> messages;
  const fs::path& root = ctx.ac_evo.livery_folder;

  // 1. The livery folder, when the recorded name is one plain component.
  if (is_plain_name(installed.folder)) {
    const fs::path folder = root / installed.folder;
    // The part files a killed sync left beside the livery's files.
    if (is_downloaded_folder(folder)) remove_stale_part_files(recorded_files_of(folder, installed));
    const bool cleaned = VK_TRY(
        remove_installed_files(folder, installed.files, memo, ctx.safekeep, installed.landing));
    if (cleaned)
      messages.push_back(Message("backend.sync.removedLivery").text("folder", installed.folder));
    else if (metadata_readable(folder))
      messages.push_back(Message("backend.sync.keptForeignFolder").path("folder", folder));
  }

  // 2. The copies made for team mates.
  for (const std::string& name : installed.copies) {
    if (!is_plain_name(name)) continue;
    const fs::path copy = root / name;
    std::error_code ec;
    const auto st = fs::symlink_status(copy, ec);
    if (ec || st.type() != fs::file_type::directory) continue;
    VK_CHECK(remove_dir_safekept(ctx.safekeep, copy));
    messages.push_back(Message("backend.sync.removedCopy").text("folder", name));
  }

  // 3. The saved car, unless the game changed it.
  if (installed.saved_car) {
    const fs::path& path = installed.saved_car->path;
    const std::string car = path_text(path.filename());
    if (!is_own_saved_car_place(ctx, path)) {
      log::warn(kSyncTarget,
                "Leaving {} recorded as the saved car of livery {}: it is not a saved car in the "
                "saved-cars folder",
                path_text(path), livery_id);
    } else if (md5_matches(memo, path, installed.saved_car->md5)) {
      VK_CHECK(remove_file_safekept(ctx.safekeep, path, BackupAction::Removed));
      messages.push_back(Message("backend.sync.removedSavedCar").text("car", car));
    } else if (metadata_readable(path)) {
      messages.push_back(Message("backend.sync.keptSavedCar").text("car", car));
    }
  }

  // 4. The entry, read afresh under the installed-state lock.
  VK_CHECK(update_state_file<AcEvoInstalled>(ctx.ac_evo_installed_path, &read_ac_evo_installed_file,
                                             [&](AcEvoInstalled& map) -> Status {
                                               map.erase(livery_id);
                                               return ok_status();
                                             }));
  return messages;
}

}  // namespace vk
