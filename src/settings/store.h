// The settings as the program holds them: the settings document and the
// Settings record, each behind a read-write lock, and the operations that read,
// store and reload them. Only the core writes them; every other module reads a
// copy through settings_snapshot and never holds a settings lock.
//
// Lock order: the document before the record; no file work under the record's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/error.h"
#include "logging/log.h"
#include "settings/ini.h"
#include "settings/key_protection.h"
#include "settings/settings.h"

namespace vk {

class AppHandle;

class SettingsStore {
 public:
  // A store over the file at `path` holding the given document and record. `keys` says where
  // the key that protects the API key lives (tests point it at a temporary folder).
  SettingsStore(std::filesystem::path path, IniDocument ini, Settings settings,
                KeyProtection keys = default_key_protection());
  // Loads the file at `path` (load_ini, read_settings_ini); never fails. This is the start-up
  // read: it begins the keyring lookup and may wait for its answer when no other key opens
  // the stored API key.
  static std::shared_ptr<SettingsStore> open(std::filesystem::path path,
                                             KeyProtection keys = default_key_protection());

  const std::filesystem::path& path() const { return path_; }
  const KeyProtection& keys() const { return keys_; }

  // The loaded settings document, under its read-write lock.
  mutable std::shared_mutex ini_mutex;
  IniDocument ini;
  // The file could not be read or parsed when `ini` was loaded (under `ini_mutex`): the next
  // save sets it aside first, even when it has become readable since.
  bool ini_unreadable = false;
  // The settings record, under its read-write lock.
  mutable std::shared_mutex settings_mutex;
  Settings settings;
  // The protected api-key text last read or written and the key it holds (under `ini_mutex`):
  // a re-read of the same text needs no key, so `get_settings` never asks the keyring.
  std::string known_key_text;
  std::string known_key;

 private:
  std::filesystem::path path_;
  KeyProtection keys_;
};

// A copy of the current record, under the read lock of the record.
Settings settings_snapshot(const SettingsStore& store);

// Reads settings.ini: a missing file gives an empty document without a log line; a file that
// cannot be read or parsed gives an empty document and the error line
// "Could not load settings from {}: {}". A leading UTF-8 byte order mark is skipped.
IniDocument load_ini(const std::filesystem::path& path);
// The same, telling whether a file was there but could not be read or parsed.
IniDocument load_ini(const std::filesystem::path& path, bool& unreadable);

// The value of `key` in the general section, trimmed; none when absent.
std::optional<std::string> ini_value(const IniDocument& doc, std::string_view key);

// "1", "t", "y", "on", "yes", "true" (any case) are true; everything else is false.
bool parse_bool(std::string_view text);

// Builds a record from the document; never fails. The API key is unprotected with `keys`;
// a protected value that cannot be unprotected reads as empty (with a warning that never
// shows the value); a value in the clear is taken as the key itself.
Settings read_settings_ini(const IniDocument& doc, const KeyProtection& keys);
Settings read_settings_ini(const IniDocument& doc);

// Puts the record into the document, writes settings.ini (part file, fsync, rename, mode
// 0600; a file that cannot be read or parsed is set aside first), replaces the record and
// gives it back. Values holding CR, LF or NUL are refused before anything changes.
Result<Settings> write_settings_ini(SettingsStore& store, const Settings& settings);

// Re-reads the file and replaces document and record; a vanished or unreadable file gives
// the defaults in memory (the file is not written).
Settings reload_settings(SettingsStore& store);

// Merges and normalises a record sent by the front end against the current one, then saves.
Result<Settings> store_settings(SettingsStore& store, const Settings& incoming);

// Stores `newsSeenAt` (trimmed) and saves; when that is the stored value already,
// gives the settings without writing the file.
Result<Settings> store_news_seen(SettingsStore& store, std::string_view published_at);

// The JSON form: the 23 members, camelCase keys, in declared order.
nlohmann::ordered_json settings_to_json(const Settings& settings);
inline nlohmann::ordered_json write_settings_json(const Settings& settings) {
  return settings_to_json(settings);
}
// Reads the JSON form: a known key must hold a string (texts) or a boolean (flags); a missing
// key takes its default; unknown keys are ignored. The error is a Json error whose text names
// the expected type ("struct Settings" for a value that is not an object).
Result<Settings> read_settings_json(const nlohmann::json& value);

// Sends "settings:saved" with the record's JSON form to every page.
void emit_settings_saved(AppHandle& app, const Settings& settings);

// The global log level of a `logLevel` text: "trace", "debug", "info", "error" (exact
// match) give those levels; anything else gives warn.
log::Level log_level_filter(std::string_view text);

// The safekeep mode: "none" and "folder" (trimmed, any case); anything else is trash.
FileBackup parse_file_backup(std::string_view text);
// "none", "trash", "folder".
std::string_view file_backup_word(FileBackup mode);

// The AC EVO livery mode.
enum class AcEvoLiveryMode { Original, OwnCar, TeamCopies };
AcEvoLiveryMode parse_ac_evo_livery_mode(std::string_view text);
// "original", "own-car", "team-copies".
std::string_view ac_evo_livery_mode_word(AcEvoLiveryMode mode);
// "own-car" and "team-copies" (trimmed, any case) stay; anything else is "original".
std::string normalize_ac_evo_livery_mode(std::string_view text);

// The DDS level list: none means automatic; otherwise the levels 0, 1, 2 ascending, each once.
std::optional<std::vector<int>> parse_dds_variants(std::string_view text);
// One item of the comma-separated list: trimmed, leading "_" dropped, a signed decimal
// integer that is 0, 1 or 2; none otherwise.
std::optional<int> next_dds_variant(std::string_view item);
// "auto" or the levels joined by ",".
std::string normalize_dds_variants(std::string_view text);

}  // namespace vk
