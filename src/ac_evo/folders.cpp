/*
 * Turns a settings snapshot into the set of AC EVO paths and reports their state. ac_evo_folders
 * settles the game folder first, since other paths are built on it, and then the profile, because
 * the derived saved cars path contains its name. check_ac_evo_data starts from that result and
 * adds what the disk shows at that moment; ac_evo_check_json turns the record into the reply.
 * Nothing is cached here, so each call lists the profile folder again.
 */
#include "ac_evo/folders.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "i18n/message.h"
#include "platform/fs.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

struct Profile {
  std::string name;
  std::int64_t written = 0;  // last-write time in 100-nanosecond units
};

// fs::status follows links, so a link to a folder counts. With the error code given, a missing or
// unreadable path yields false and does not throw.
bool is_directory_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::status(p, ec));
}

}  // namespace

std::vector<std::string> list_ac_evo_profiles(const fs::path& game_folder) {
  const fs::path root = game_folder / "ProfileData";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  std::vector<Profile> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure partway through the listing keeps the profiles found so far.
    if (ec) break;
    // The entry's own data: a link (to a folder or not) is not a profile.
    auto info = platform::entry_info(it->path(), false);
    if (!info || info->kind != platform::EntryKind::Folder) continue;
    std::string name = it->path().filename().string();
    if (!vk::is_valid_utf8(name)) continue;
    // Both parts are brought to 100-nanosecond units: 2 s and 350 ns give 20,000,003. Times that
    // differ by less than a unit can come out equal and are then ordered by name.
    const std::int64_t written = info->modified_sec * 10'000'000 + info->modified_nsec / 100;
    found.push_back({std::move(name), written});
  }
  std::stable_sort(found.begin(), found.end(), [](const Profile& a, const Profile& b) {
    if (a.written != b.written) return a.written > b.written;
    return a.name < b.name;  // byte order; a prefix comes first
  });
  std::vector<std::string> names;
  names.reserve(found.size());
  for (Profile& p : found) names.push_back(std::move(p.name));
  return names;
}

AcEvoFolders ac_evo_folders(const Settings& settings) {
  AcEvoFolders f;
  if (!settings.ac_evo_folder.empty()) {
    f.folder = fs::path(settings.ac_evo_folder);
    f.source = AcEvoSource::Setting;
  } else {
    auto [folder, source] = default_ac_evo_folder();
    f.folder = std::move(folder);
    f.source = source;
  }
  // The list is sorted newest first, so front() is the profile written last. A profile named in
  // the settings counts only if it is in the list; with an empty list, profile stays unset.
  const std::vector<std::string> profiles = list_ac_evo_profiles(f.folder);
  if (!profiles.empty()) {
    const bool chosen =
        !settings.ac_evo_profile.empty() &&
        std::find(profiles.begin(), profiles.end(), settings.ac_evo_profile) != profiles.end();
    f.profile = chosen ? settings.ac_evo_profile : profiles.front();
  }
  f.livery_folder = settings.ac_evo_livery_folder.empty() ? f.folder / "ExternalLiveries"
                                                          : fs::path(settings.ac_evo_livery_folder);
  // A folder from the settings wins even when there is no profile. With neither, saved_cars_folder
  // stays unset, and callers must test it before use.
  if (!settings.ac_evo_saved_cars_folder.empty())
    f.saved_cars_folder = fs::path(settings.ac_evo_saved_cars_folder);
  else if (f.profile)
    f.saved_cars_folder = f.folder / "ProfileData" / *f.profile / "OpenData" / "SavedCars";
  // These two have no setting of their own and follow the game folder, even when the livery or
  // saved cars folder is set elsewhere.
  f.thumbnails = f.folder / "SavedCars" / "Thumbnails";
  f.guid_map = f.folder / "guid_map.carhashguid";
  return f;
}

std::string_view ac_evo_source_text(AcEvoSource source) {
  switch (source) {
    case AcEvoSource::Setting:
      return "setting";
    case AcEvoSource::Documents:
      return "documents";
    case AcEvoSource::SavedGames:
      // Leaves the switch for the return below, which also gives the function a value for an enum
      // value outside the listed ones.
      break;
  }
  return "saved_games";
}

AcEvoCheck check_ac_evo_data(const Settings& settings) {
  const AcEvoFolders f = ac_evo_folders(settings);
  AcEvoCheck check;
  check.enabled = settings.ac_evo_enabled;
  check.active =
      active_game_flags(settings.acc_enabled, settings.ac_evo_enabled, f.folder, f.livery_folder)
          .ac_evo;
  check.folder = f.folder;
  // Either folder is enough, so a livery folder set outside a missing game folder still gives
  // true.
  check.folder_exists = is_directory_followed(f.folder) || is_directory_followed(f.livery_folder);
  check.source = f.source;
  check.livery_folder = f.livery_folder;
  // Listed again because ac_evo_folders keeps only the name it chose, not the whole list.
  check.profiles = list_ac_evo_profiles(f.folder);
  check.profile = f.profile;
  check.saved_cars_folder = f.saved_cars_folder;
  return check;
}

Result<nlohmann::ordered_json> ac_evo_check_json(const AcEvoCheck& check) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = check.enabled;
  j["active"] = check.active;
  j["folder"] = VK_TRY(folder_reply_text(check.folder));
  j["folder_exists"] = check.folder_exists;
  j["source"] = std::string(ac_evo_source_text(check.source));
  j["livery_folder"] = VK_TRY(folder_reply_text(check.livery_folder));
  j["profiles"] = check.profiles;  // valid UTF-8 by construction
  // An absent profile is written as null, so the member is present in every reply;
  // saved_cars_folder below works the same way.
  j["profile"] = check.profile ? nlohmann::ordered_json(*check.profile) : nullptr;
  j["saved_cars_folder"] =
      check.saved_cars_folder
          ? nlohmann::ordered_json(VK_TRY(folder_reply_text(*check.saved_cars_folder)))
          : nullptr;
  return j;
}

}  // namespace vk
