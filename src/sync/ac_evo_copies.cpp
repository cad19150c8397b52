#include "sync/ac_evo_copies.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "ac_evo/guid_map.h"
#include "ac_evo/texture_cache.h"
#include "ac_evo_link/external_livery.h"
#include "base/message.h"
#include "base/text.h"
#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "logging/log.h"
#include "platform/move.h"
#include "safekeep/remove.h"
#include "settings/folders.h"
#include "sync/detail/evaluate.h"
#include "sync/state.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// One AC EVO livery command at a time: two of them never interleave on the
// files or the record of one livery.
std::mutex& ac_evo_livery_mutex() {
  static std::mutex mu;
  return mu;
}

std::mutex seam_mu;
CopyFileFn copy_file_seam;

CopyFileFn current_copy_file() {
  std::lock_guard lock(seam_mu);
  return copy_file_seam;
}

constexpr std::size_t kSavedCarTail = 65;  // "_", the GUID, ".carfinalstatewithconsumable"

// The car id of a saved-car file name: the part before "_<GUID><extension>";
// nothing when the name holds no GUID or the part is empty.
std::optional<std::string> saved_car_id(std::string_view name) {
  if (!saved_car_guid(name) || name.size() <= kSavedCarTail) return std::nullopt;
  return std::string(name.substr(0, name.size() - kSavedCarTail));
}

LiveryState evaluate_again(const SyncServices& services, const LiveryState& item) {
  return evaluate_livery(load_sync_context(services), item, services.sync_state->md5_memo);
}

std::vector<std::string> recorded_copies(const SyncContext& ctx, std::int64_t livery_id) {
  const AcEvoInstalled installed = load_ac_evo_installed(ctx.ac_evo_installed_path);
  auto it = installed.find(livery_id);
  return it == installed.end() ? std::vector<std::string>{} : it->second.copies;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// The file work of the two copy commands, each under the record's lock.
Status make_copy(const SyncContext& ctx, const LiveryState& item, const std::string& guid,
                 bool share_textures);
Status remove_copy(const SyncContext& ctx, const LiveryState& item, const std::string& folder);

}  // namespace

void sweep_copy_builds(const fs::path& livery_folder, const AcEvoInstalled* installed) {
  remove_abandoned_copy_builds(livery_folder, [installed](std::string_view name) {
    if (!installed) return false;
    for (const auto& [id, rec] : *installed) {
      if (rec.folder == name) return true;
      for (const std::string& copy : rec.copies)
        if (copy == name) return true;
    }
    return false;
  });
}

std::optional<int> livery_mode_level(std::string_view mode) {
  if (mode == "own-car") return 0;
  if (mode == "team-copies") return 1;
  return std::nullopt;
}

void set_livery_copy_file_for_tests(CopyFileFn copy_file) {
  std::lock_guard lock(seam_mu);
  copy_file_seam = std::move(copy_file);
}

Result<LiveryState> with_ac_evo_livery(const SyncServices& services, AppHandle& app,
                                       std::int64_t livery_id, std::string_view needed_mode,
                                       const AcEvoLiveryWork& work) {
  SyncState& state = *services.sync_state;
  // Entering the gate is the running test; a run that starts meanwhile waits
  // until this command is done before it reads any folder.
  auto guard = VK_TRY(state.gate.enter_guarded());
  std::lock_guard one_at_a_time(ac_evo_livery_mutex());

  auto item = get_sync_item(state, livery_id);
  if (!item) return AppError::of_key("backend.error.unknownLivery");
  if (item->livery.game != Game::AcEvo) return AppError::of_key("backend.error.notAcEvo");
  std::error_code ec;
  if (item->folder.empty() || !fs::is_directory(item->folder, ec))
    return AppError::of_key("backend.error.notDownloaded");

  const SyncContext ctx = load_sync_context(services);
  if (auto needed = livery_mode_level(needed_mode)) {
    auto have = livery_mode_level(ctx.settings.ac_evo_livery_mode);
    if (!have || *have < *needed) return AppError::of_key("backend.error.enableLiveryMode");
  }

  Result<LiveryState> updated = AppError::raw("");
  try {
    updated = work(ctx, *item);
  } catch (const std::exception& e) {
    return AppError::raw(e.what());
  } catch (...) {
    return AppError::raw("the file work ended abnormally");
  }
  if (!updated) return std::move(updated).error();
  upsert_sync_item(state, app, *updated);
  app.emit("garage:changed", JsonText());
  return updated;
}

Result<LiveryState> link_livery_with_saved_car(const SyncServices& services, const SyncContext& ctx,
                                               const LiveryState& item,
                                               const std::string& saved_car) {
  const auto guid = saved_car_guid(saved_car);
  if (!guid || !is_plain_name(saved_car)) return AppError::of_key("backend.error.invalidSavedCar");
  if (!ctx.ac_evo.saved_cars_folder) return AppError::of_key("backend.error.noProfile");
  std::error_code ec;
  if (!fs::is_regular_file(*ctx.ac_evo.saved_cars_folder / saved_car, ec))
    return AppError::of(Message("backend.error.savedCarNotFound").text("car", saved_car));

  if (const auto car = saved_car_id(saved_car)) {
    for (const FileState& file : item.car_files) {
      const auto expected = saved_car_id(file.name);
      if (!expected) continue;
      if (!text::ascii_iequals(*expected, *car))
        return AppError::of(
            Message("backend.error.otherCar").text("expected", *expected).text("car", *car));
      break;
    }
  }

  const auto canonical = parse_guid(*guid);
  if (!canonical)
    return AppError::of(Message("backend.error.invalidGuid").text("guid", std::string(*guid)));

  const fs::path path = item.folder / kExternalLiveryFile;
  auto document = VK_TRY(read_external_livery_for_rewrite(path));
  VK_CHECK(set_external_livery_guid(document, *canonical));
  VK_CHECK(write_json_pretty(path, document));
  VK_CHECK(clear_texture_cache(item.folder));
  VK_CHECK(set_folder_lock(item.folder, true, item.foreign, ctx.settings.protect_foreign,
                           livery_info_from_api(item.livery)));
  log::info(kSyncTarget, "[{}] Linked with saved car {}", item.livery.folder_name, saved_car);
  return evaluate_again(services, item);
}

Result<LiveryState> create_livery_copy(const SyncServices& services, const SyncContext& ctx,
                                       const LiveryState& item, const std::string& guid,
                                       bool share_textures) {
  VK_CHECK(make_copy(ctx, item, guid, share_textures));
  return evaluate_again(services, item);
}

namespace {

Status make_copy(const SyncContext& ctx, const LiveryState& item, const std::string& guid,
                 bool share_textures) {
  // Another copy of the program making or removing a copy waits: the record
  // and the folders agree from the reading of the record to the new entry.
  InstalledStateLock hold(ctx.ac_evo_installed_path, InstalledStateLock::Unwind::Harmless);
  if (!hold.shared()) return hold.shared().error();
  const std::vector<std::string> recorded = recorded_copies(ctx, item.id);
  const auto canonical = parse_guid(guid);
  if (!canonical) return AppError::of(Message("backend.error.invalidGuid").text("guid", guid));

  const std::string& folder_name = item.livery.folder_name;
  if (!is_plain_name(folder_name)) return AppError::of_key("backend.error.notDownloaded");
  const std::string copy_name = copy_folder_name(folder_name, *canonical);
  if (!is_plain_name(copy_name))
    return AppError::of(Message("backend.error.folderExists").text("folder", copy_name));
  const fs::path source = ctx.ac_evo.livery_folder / folder_name;
  const fs::path target = ctx.ac_evo.livery_folder / copy_name;

  auto document = VK_TRY(read_external_livery_for_rewrite(source / kExternalLiveryFile));
  if (document.is_object()) {
    auto current = document.find("car_guid");
    if (current != document.end() && current->is_string() &&
        text::ascii_iequals(current->get_ref<const std::string&>(), *canonical))
      return AppError::of_key("backend.error.sameGuid");
  }

  // What stands at the copy's place: a recorded copy is made again, anything
  // else stays untouched. A link there is never a copy of ours, and the
  // livery's own folder is never taken for one.
  std::error_code ec;
  const fs::file_status there = fs::symlink_status(target, ec);
  const bool exists = fs::exists(there);
  if (exists && (fs::is_symlink(there) || !contains(recorded, copy_name) ||
                 same_place(target, source) || same_place(target, item.folder)))
    return AppError::of(Message("backend.error.folderExists").text("folder", copy_name));

  if (share_textures) {
    VK_CHECK(set_external_livery_guid(document, *canonical, "../" + folder_name + "/"));
  } else {
    VK_CHECK(set_external_livery_guid(document, *canonical));
  }

  // Build folders of a copy that a killed process never finished go first.
  const AcEvoInstalled installed = read_ac_evo_installed(ctx.ac_evo_installed_path);
  sweep_copy_builds(ctx.ac_evo.livery_folder, &installed);
  const fs::path built =
      VK_TRY(build_livery_copy(source, target, document, share_textures, current_copy_file()));
  auto discard = [&](AppError error) -> Status {
    platform::remove_own_tree(built);
    return error;
  };
  // The user may have changed files in a copy: the old one is kept, not deleted.
  if (exists) {
    Status kept = remove_dir_safekept(ctx.safekeep, target);
    if (!kept) return discard(std::move(kept).error());
  }
  // Recorded before it shows: a kill in between leaves a recorded copy whose
  // folder is missing, which the next copy makes and a removal forgets, never
  // an unrecorded folder that could be neither shown nor removed.
  const bool was_recorded = contains(recorded, copy_name);
  Status record = update_installed_copies(ctx.ac_evo_installed_path, item.id, copy_name, true);
  if (!record) return discard(std::move(record).error());
  if (int err = platform::rename_noreplace(built, target); err != 0) {
    if (!was_recorded) {
      Status forgot = update_installed_copies(ctx.ac_evo_installed_path, item.id, copy_name, false);
      (void)forgot;
    }
    return discard(AppError::io_path(err, target));
  }
  log::info(kSyncTarget, "[{}] Created copy {} for {}", folder_name, copy_name, guid);
  return {};
}

}  // namespace

Result<LiveryState> remove_livery_copy(const SyncServices& services, const SyncContext& ctx,
                                       const LiveryState& item, const std::string& folder) {
  VK_CHECK(remove_copy(ctx, item, folder));
  return evaluate_again(services, item);
}

namespace {

Status remove_copy(const SyncContext& ctx, const LiveryState& item, const std::string& folder) {
  // As when making a copy: the record and the folders agree for every process.
  InstalledStateLock hold(ctx.ac_evo_installed_path, InstalledStateLock::Unwind::Harmless);
  if (!hold.shared()) return hold.shared().error();
  const std::vector<std::string> recorded = recorded_copies(ctx, item.id);
  if (!contains(recorded, folder) || !is_plain_name(folder) || folder == item.livery.folder_name)
    return AppError::of_key("backend.error.notACopy");
  const fs::path target = ctx.ac_evo.livery_folder / folder;
  if (same_place(target, item.folder)) return AppError::of_key("backend.error.notACopy");

  std::error_code ec;
  const fs::file_status there = fs::symlink_status(target, ec);
  if (fs::is_symlink(there)) {
    // A link put in the copy's place: the link goes, never what it points at.
    if (fs::is_directory(target, ec))
      VK_CHECK(remove_file_safekept(ctx.safekeep, target, BackupAction::Removed));
  } else if (fs::is_directory(there)) {
    VK_CHECK(remove_dir_safekept(ctx.safekeep, target));
  }
  VK_CHECK(update_installed_copies(ctx.ac_evo_installed_path, item.id, folder, false));
  log::info(kSyncTarget, "[{}] Removed copy {}", item.livery.folder_name, folder);
  return {};
}

}  // namespace

}  // namespace vk
