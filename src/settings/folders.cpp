/*
 * Resolves the folders the program works with and turns folder kinds, paths and names into checked
 * values. A set text in the settings wins; otherwise a default is derived, with Proton prefixes
 * asked before the user's own directories. Folder kinds arrive as JSON, are matched against one
 * word table, and fail with an error built from that same table. No state is kept, so a result
 * reflects the settings and the disk at the moment of the call.
 */
#include "settings/folders.h"

#include <system_error>

#include "base/text.h"
#include "i18n/message.h"
#include "platform/app_handle.h"
#include "platform/dirs.h"
#include "settings/store.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kAccFolder = "Assetto Corsa Competizione";
constexpr std::string_view kAcEvoFolder = "ACE";

struct KindWord {
  FolderKind kind;
  const char* word;
};
// Both the lookup and the list in the error text walk this table, so a new kind needs a row here
// to be accepted and named; the row order is the order shown to the user.
constexpr KindWord kKinds[] = {
    {FolderKind::Liveries, "liveries"},
    {FolderKind::Cars, "cars"},
    {FolderKind::AcEvoLiveries, "ac_evo_liveries"},
    {FolderKind::AcEvoCars, "ac_evo_cars"},
    {FolderKind::Logs, "logs"},
    {FolderKind::Settings, "settings"},
    {FolderKind::Backups, "backups"},
};

}  // namespace

fs::path default_acc_documents_folder() {
  if (auto prefix = platform::proton_folder_holding("Documents", kAccFolder))
    return *prefix / std::string(kAccFolder);
  return platform::documents_dir().value_or(fs::path(".")) / std::string(kAccFolder);
}

// The first match wins, and a plain directory counts only if "ACE" already exists in it. With
// ~/Saved Games present but no "ACE" there, an existing Documents/ACE is chosen.
std::pair<fs::path, AcEvoSource> default_ac_evo_folder() {
  const std::string ace(kAcEvoFolder);
  if (auto prefix = platform::proton_folder_holding("Saved Games", kAcEvoFolder))
    return {*prefix / ace, AcEvoSource::SavedGames};
  auto saved_games = platform::saved_games_dir();
  if (saved_games && platform::is_dir(*saved_games / ace))
    return {*saved_games / ace, AcEvoSource::SavedGames};
  if (auto prefix = platform::proton_folder_holding("Documents", kAcEvoFolder))
    return {*prefix / ace, AcEvoSource::Documents};
  auto documents = platform::documents_dir();
  if (documents && platform::is_dir(*documents / ace))
    return {*documents / ace, AcEvoSource::Documents};
  // Nothing was found on disk, so this path may not exist yet; callers have to check it before
  // use.
  if (saved_games) return {*saved_games / ace, AcEvoSource::SavedGames};
  return {fs::path(ace), AcEvoSource::SavedGames};
}

AccFolders acc_folders(const Settings& s) {
  AccFolders f;
  // Must be settled first, because the two folders below are built from it: documents set to "/d"
  // gives "/d/Customs/Liveries" unless the livery folder has its own setting.
  f.documents = s.acc_documents_folder.empty() ? default_acc_documents_folder()
                                               : fs::path(s.acc_documents_folder);
  f.liveries =
      s.livery_folder.empty() ? f.documents / "Customs" / "Liveries" : fs::path(s.livery_folder);
  f.cars =
      s.acc_cars_folder.empty() ? f.documents / "Customs" / "Cars" : fs::path(s.acc_cars_folder);
  return f;
}

fs::path backup_folder(const fs::path& settings_path, const Settings& settings) {
  if (!settings.backup_folder.empty()) return fs::path(settings.backup_folder);
  return settings_path.parent_path() / "backups";
}

fs::path backup_folder(const SettingsStore& store) {
  return backup_folder(store.path(), settings_snapshot(store));
}

Result<FolderKind> read_folder_kind(const nlohmann::json& value) {
  std::string word;
  if (value.is_string()) {
    word = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    word = value.begin().key();
  } else {
    return AppError::json("invalid type, expected enum FolderKind");
  }
  if (auto kind = folder_kind_of(word)) return *kind;
  return AppError::json("unknown variant `" + sanitize_utf8(word) + "`, expected " +
                        folder_kind_choices());
}

std::optional<FolderKind> folder_kind_of(std::string_view word) {
  for (const auto& k : kKinds) {
    if (word == k.word) return k.kind;
  }
  return std::nullopt;
}

std::string folder_kind_choices() {
  std::string out = "one of ";
  for (const auto& k : kKinds) {
    // Comparing addresses finds the first row, which works only because the loop takes each row by
    // reference.
    if (&k != &kKinds[0]) out += ", ";
    out += '`';
    out += k.word;
    out += '`';
  }
  return out;
}

Status open_path_in_shell(AppHandle& app, const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // status() also sets the error code for a missing file, so one test covers that and a path that
  // cannot be examined, such as one below an unreadable folder.
  if (ec) return AppError::of(Message("backend.error.notExisting").path("path", path));
  auto opened = app.open_path(path);
  if (!opened) return AppError::raw(error_text(opened.error()));
  return {};
}

GameFlags active_game_flags(bool acc_enabled, bool ac_evo_enabled,
                            const fs::path& ac_evo_game_folder,
                            const fs::path& ac_evo_livery_folder) {
  GameFlags g;
  g.acc = acc_enabled;
  // A disabled game short-circuits here, so its folders are not looked up on disk.
  g.ac_evo = ac_evo_enabled &&
             (platform::is_dir(ac_evo_game_folder) || platform::is_dir(ac_evo_livery_folder));
  return g;
}

Result<std::string> folder_reply_text(const fs::path& folder) {
  const std::string& text = folder.native();
  if (is_valid_utf8(text)) return text;
  return AppError::of(Message("backend.error.invalidFile")
                          .path("path", folder)
                          .text("error", "path contains invalid UTF-8 characters"));
}

bool is_plain_name(std::string_view name) {
  if (text::trim_unicode_space(name).empty()) return false;
  if (name == "." || name == "..") return false;
  // Read as unsigned, the bytes of non-ASCII UTF-8 characters stay at 0x80 or above; as signed
  // values they would fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  // With no separator left, the name is its own last component.
  return fs::path(name).filename() == fs::path(name);
}

}  // namespace vk
