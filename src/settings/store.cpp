/*
 * Loads settings.ini into a SettingsStore, saves it back and converts the record to and from JSON.
 * Reading goes from file to IniDocument to Settings, with the API key unprotected and the mode
 * words brought to a known form on the way. Saving sets the known keys in a copy of the kept
 * document and changes the store only once the file is written. ini_mutex guards the document and
 * the remembered key, settings_mutex the record; where both are held, ini_mutex comes first. The
 * table kMembers ties JSON names, INI keys and fields together for both directions.
 */
#include "settings/store.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "platform/app_handle.h"
#include "platform/fs.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "velmora_korrivane_lib::settings";

// A protected api-key text and the key it holds, as last read or written.
struct KnownKey {
  std::string text;
  std::string key;
};

// `known` goes in as the last protected text with its key and comes out describing this document,
// or empty.
Settings read_record(const IniDocument& doc, const KeyProtection& keys, KeyringWait wait,
                     KnownKey& known);

// Without Unicode white space at either end (a key pasted from a web page may end in a
// no-break space).
std::string trimmed(std::string_view s) {
  return std::string(text::trim_unicode_space(s));
}

// The members in JSON order: JSON key, INI key and where the member lives.
struct Member {
  int kind;  // 0 text, 1 flag
  const char* json;
  const char* ini;
  std::string Settings::*text;
  bool Settings::*flag;
};

// T leaves `flag` null and F leaves `text` null, so code that walks the table must test `kind`
// before it follows either pointer.
constexpr Member T(const char* j, const char* i, std::string Settings::*m) {
  return {0, j, i, m, nullptr};
}
constexpr Member F(const char* j, const char* i, bool Settings::*m) {
  return {1, j, i, nullptr, m};
}

// A new member needs an entry here and its INI key in kWriteOrder; with only the first it would be
// read, but a save would not set it.
const Member kMembers[] = {
    T("apiKey", "api-key", &Settings::api_key),
    F("ddsOnly", "dds-only", &Settings::dds_only),
    F("syncOnStart", "sync-on-start", &Settings::sync_on_start),
    F("preRelease", "pre-release", &Settings::pre_release),
    T("logLevel", "log-level", &Settings::log_level),
    F("generateDds", "generate-dds", &Settings::generate_dds),
    T("ddsVariants", "dds-variants", &Settings::dds_variants),
    T("log", "log", &Settings::log),
    T("liveryFolder", "livery-folder", &Settings::livery_folder),
    T("accDocumentsFolder", "acc-documents-folder", &Settings::acc_documents_folder),
    T("accCarsFolder", "acc-cars-folder", &Settings::acc_cars_folder),
    T("newsSeenAt", "news-seen-at", &Settings::news_seen_at),
    F("accEnabled", "acc-enabled", &Settings::acc_enabled),
    F("acEvoEnabled", "ac-evo-enabled", &Settings::ac_evo_enabled),
    T("acEvoFolder", "ac-evo-folder", &Settings::ac_evo_folder),
    T("acEvoProfile", "ac-evo-profile", &Settings::ac_evo_profile),
    T("acEvoLiveryFolder", "ac-evo-livery-folder", &Settings::ac_evo_livery_folder),
    T("acEvoSavedCarsFolder", "ac-evo-saved-cars-folder", &Settings::ac_evo_saved_cars_folder),
    F("protectForeign", "protect-foreign", &Settings::protect_foreign),
    T("fileBackup", "file-backup", &Settings::file_backup),
    T("backupFolder", "backup-folder", &Settings::backup_folder),
    F("closeAfterSync", "close-after-sync", &Settings::close_after_sync),
    T("acEvoLiveryMode", "ac-evo-livery-mode", &Settings::ac_evo_livery_mode),
};

// The order in which a save sets the keys (close-after-sync before the backup keys,
// protect-foreign after them).
const char* const kWriteOrder[] = {
    "api-key",
    "dds-only",
    "sync-on-start",
    "pre-release",
    "log-level",
    "generate-dds",
    "dds-variants",
    "log",
    "livery-folder",
    "acc-documents-folder",
    "acc-cars-folder",
    "news-seen-at",
    "acc-enabled",
    "ac-evo-enabled",
    "ac-evo-folder",
    "ac-evo-profile",
    "ac-evo-livery-folder",
    "ac-evo-saved-cars-folder",
    "close-after-sync",
    "file-backup",
    "backup-folder",
    "protect-foreign",
    "ac-evo-livery-mode",
};

const Member& member_by_ini(std::string_view key) {
  for (const auto& m : kMembers) {
    if (key == m.ini) return m;
  }
  return kMembers[0];  // not reached: the write order names only known keys
}

// Reads and parses the file; the error says why it could not be.
Result<IniDocument> read_ini_file(const fs::path& path) {
  std::string bytes = VK_TRY(platform::read_file(path));
  std::string_view text = bytes;
  // Drops a UTF-8 byte order mark, which would else reach the parser as part of the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return parse_ini(text);
}

// symlink_status does not follow a link, so a link that points nowhere still counts as there. A
// path that cannot be examined counts as absent.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Gives the type alone, so an error text built from it does not carry the value, which may be the
// API key.
std::string json_type(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::number_float:
      return "floating point";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    default:
      return "value";
  }
}

}  // namespace

SettingsStore::SettingsStore(fs::path path, IniDocument doc, Settings record, KeyProtection keys)
    : ini(std::move(doc)),
      settings(std::move(record)),
      path_(std::move(path)),
      keys_(std::move(keys)) {}

std::shared_ptr<SettingsStore> SettingsStore::open(fs::path path, KeyProtection keys) {
  // Started before the file is read, so that the service can answer in the meantime.
  start_keyring_lookup(keys);
  bool unreadable = false;
  IniDocument doc = load_ini(path, unreadable);
  KnownKey known;
  // May block until the service answers, but only if the stored key is protected and no key at
  // hand opens it.
  Settings record = read_record(doc, keys, KeyringWait::AtStart, known);
  auto store = std::make_shared<SettingsStore>(std::move(path), std::move(doc), std::move(record),
                                               std::move(keys));
  // No lock is needed yet: no other thread has the store before it is returned.
  store->ini_unreadable = unreadable;
  store->known_key_text = std::move(known.text);
  store->known_key = std::move(known.key);
  return store;
}

Settings settings_snapshot(const SettingsStore& store) {
  // Copies under the shared lock, so the caller can work on the record while a save replaces the
  // stored one.
  std::shared_lock lock(store.settings_mutex);
  return store.settings;
}

IniDocument load_ini(const fs::path& path) {
  bool unreadable = false;
  return load_ini(path, unreadable);
}

IniDocument load_ini(const fs::path& path, bool& unreadable) {
  unreadable = false;
  std::error_code ec;
  (void)fs::status(path, ec);
  // A path whose status cannot be had, such as a missing file, gives an empty document and leaves
  // `unreadable` false. Only a file that is there and fails to read or parse sets it, which tells
  // the next save to put that file aside.
  if (ec) return {};
  auto doc = read_ini_file(path);
  if (!doc) {
    unreadable = true;
    const AppError& e = doc.error();
    log::error(kTarget, "Could not load settings from {}: {}", path_text(path),
               e.kind == ErrorKind::Message ? error_text(e) : e.detail);
    return {};
  }
  return std::move(doc).value();
}

// Keeps a missing key apart from an empty one: in read_record a missing flag keeps its default,
// while an empty one reads as false.
std::optional<std::string> ini_value(const IniDocument& doc, std::string_view key) {
  auto v = doc.get(key);
  if (!v) return std::nullopt;
  return trimmed(*v);
}

// Any other word, the empty text included, is false, so a misspelt value turns off a flag whose
// default is true.
bool parse_bool(std::string_view text) {
  std::string v = text::ascii_lower(std::string(text));
  return v == "1" || v == "t" || v == "y" || v == "on" || v == "yes" || v == "true";
}

Settings read_settings_ini(const IniDocument& doc) {
  return read_settings_ini(doc, default_key_protection());
}

Settings read_settings_ini(const IniDocument& doc, const KeyProtection& keys) {
  KnownKey known;
  // With no remembered key to pass in, a protected API key is opened afresh on each call, without
  // waiting for the service.
  return read_record(doc, keys, KeyringWait::No, known);
}

namespace {

Settings read_record(const IniDocument& doc, const KeyProtection& keys, KeyringWait wait,
                     KnownKey& known) {
  Settings s = default_settings();
  for (const auto& m : kMembers) {
    auto value = ini_value(doc, m.ini);
    if (m.kind == 1) {
      // A missing flag keeps its default, but a missing text becomes empty even where the default
      // is not; the steps after the loop bring back "auto", "trash" and "original".
      if (value) s.*m.flag = parse_bool(*value);
    } else {
      s.*m.text = value.value_or("");
    }
  }
  s.dds_variants = normalize_dds_variants(s.dds_variants);
  if (auto fb = ini_value(doc, "file-backup"))
    s.file_backup = std::string(file_backup_word(parse_file_backup(*fb)));
  else
    s.file_backup = "trash";
  s.ac_evo_livery_mode = normalize_ac_evo_livery_mode(s.ac_evo_livery_mode);
  // The remembered key also serves when no key can be reached just now; without it, a reload
  // before the service has answered could read an unchanged API key as empty.
  if (!s.api_key.empty() && s.api_key == known.text) {
    s.api_key = trimmed(known.key);  // the same protected text as before: the same key
  } else if (s.api_key.empty()) {
    known = {};
  } else {
    // Copied because s.api_key is overwritten below, while `known` must pair the key with the text
    // as it stands in the file.
    const std::string stored = s.api_key;
    auto key = unprotect_secret(keys, stored, wait);
    known = {};
    if (key) {
      s.api_key = trimmed(*key);
      // A key in the clear is not remembered, so known.text holds a protected text or nothing.
      if (is_protected_value(stored)) known = {stored, *key};
    } else {
      log::warn(kTarget,
                "The API key in the settings file could not be unprotected, so it reads "
                "as empty: {}",
                error_text(key.error()));
      // Left in place, the protected text would pass for the key itself.
      s.api_key.clear();
    }
  }
  // These two are not in kMembers: a save does not set them, so their entries stay in the document
  // as read, and the JSON form lacks them.
  s.api_url = ini_value(doc, "api-url").value_or("");
  s.api_basic_auth = ini_value(doc, "api-basic-auth").value_or("");
  return s;
}

}  // namespace

// Stores the record as given; trimming and normalising are up to the caller. ini_mutex is held
// from the copy of the document until file and memory agree, so two saves cannot interleave, and
// an error return leaves the store's document and record as they were.
Result<Settings> write_settings_ini(SettingsStore& store, const Settings& settings) {
  // A line break or NUL in a value would end its INI line early and inject further keys.
  for (const auto& m : kMembers) {
    if (m.kind != 0) continue;
    const std::string& v = settings.*m.text;
    // The length is given because a plain literal would end at its NUL and leave that character
    // unchecked.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return AppError::ini(std::string("the value of ") + m.ini +
                           " holds a line break or a NUL character, which the settings file "
                           "cannot keep");
  }
  // Done before the lock, so that work on the key file does not hold up other users of the
  // document, and a failure ends the save with the settings file untouched.
  std::string stored_key = VK_TRY(protect_secret(store.keys(), settings.api_key));

  std::unique_lock ini_lock(store.ini_mutex);
  IniDocument doc = store.ini;
  // `set` moves a key behind all others, so after a save the unknown keys of the general section
  // stand first and the known ones follow in this order.
  for (const char* key : kWriteOrder) {
    // A name that kMembers lacks would get the api-key entry, so each name in kWriteOrder must
    // have its own entry there.
    const Member& m = member_by_ini(key);
    if (m.kind == 1)
      doc.set(key, settings.*m.flag ? "true" : "false");
    else if (m.text == &Settings::api_key)
      doc.set(key, stored_key);
    else
      doc.set(key, settings.*m.text);
  }

  // A settings.ini that is a link (a dotfiles set-up) stays one: the file it names is replaced.
  const fs::path path = VK_TRY(platform::link_target_path(store.path()));
  std::error_code ec;
  // A bare file name has no parent, and create_directories reports an error for an empty path.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return AppError::io(ec);
  }
  // What the user had in a file we could not read is kept beside it, never overwritten.
  if (exists_at(path)) {
    // With ini_unreadable set, the document in memory began empty, so writing over the file would
    // lose its content. Otherwise the file is parsed again, as another program may have damaged it
    // since it was loaded.
    if (store.ini_unreadable || !read_ini_file(path)) {
      auto aside = platform::set_aside_broken(path);
      if (!aside) return std::move(aside).error();
      log::warn(kTarget, "Set the unreadable settings file {} aside as {}", path_text(path),
                path_text(*aside));
    }
  }
  VK_CHECK(platform::write_file_atomic(path, write_ini(doc), 0600));
  store.ini = std::move(doc);
  store.ini_unreadable = false;
  // Lets a later reload recognise this text and skip the unprotecting; an empty API key clears
  // both members.
  store.known_key_text = is_protected_value(stored_key) ? stored_key : std::string();
  store.known_key = store.known_key_text.empty() ? std::string() : settings.api_key;
  {
    // Still under ini_mutex, so that a second save cannot slip in between document and record.
    // Taking the two locks in the other order elsewhere could deadlock.
    std::unique_lock lock(store.settings_mutex);
    store.settings = settings;
  }
  log::info(kTarget, "Settings saved to {}", path_text(store.path()));
  return settings;
}

// Reading the file and unprotecting the key run without a lock, on a copy of the remembered key;
// the locks are taken one after the other just to copy or swap. It does not wait for the service,
// so it may run while the window is up.
Settings reload_settings(SettingsStore& store) {
  bool unreadable = false;
  IniDocument doc = load_ini(store.path(), unreadable);
  KnownKey known;
  {
    std::shared_lock lock(store.ini_mutex);
    known = {store.known_key_text, store.known_key};
  }
  Settings record = read_record(doc, store.keys(), KeyringWait::No, known);
  {
    std::unique_lock lock(store.ini_mutex);
    // A broken file puts an empty document here; ini_unreadable goes with it under the same lock,
    // so that a save cannot see one without the other.
    store.ini = std::move(doc);
    store.ini_unreadable = unreadable;
    store.known_key_text = std::move(known.text);
    store.known_key = std::move(known.key);
  }
  {
    std::unique_lock lock(store.settings_mutex);
    store.settings = record;
  }
  return record;
}

Result<Settings> store_settings(SettingsStore& store, const Settings& in) {
  // Starting from the current record keeps what is not taken from `in`: news_seen_at, api_url,
  // api_basic_auth and the log file name.
  Settings s = settings_snapshot(store);
  s.api_key = trimmed(in.api_key);
  s.livery_folder = trimmed(in.livery_folder);
  s.acc_documents_folder = trimmed(in.acc_documents_folder);
  s.acc_cars_folder = trimmed(in.acc_cars_folder);
  s.ac_evo_folder = trimmed(in.ac_evo_folder);
  s.ac_evo_profile = trimmed(in.ac_evo_profile);
  s.ac_evo_livery_folder = trimmed(in.ac_evo_livery_folder);
  s.ac_evo_saved_cars_folder = trimmed(in.ac_evo_saved_cars_folder);
  s.backup_folder = trimmed(in.backup_folder);
  s.dds_only = in.dds_only;
  s.sync_on_start = in.sync_on_start;
  s.pre_release = in.pre_release;
  s.generate_dds = in.generate_dds;
  s.acc_enabled = in.acc_enabled;
  s.ac_evo_enabled = in.ac_evo_enabled;
  s.protect_foreign = in.protect_foreign;
  s.close_after_sync = in.close_after_sync;
  s.dds_variants = normalize_dds_variants(in.dds_variants);
  s.file_backup = std::string(file_backup_word(parse_file_backup(in.file_backup)));
  s.ac_evo_livery_mode = normalize_ac_evo_livery_mode(in.ac_evo_livery_mode);
  // " Info " becomes "info". "off" is stored as empty and drops the log file name too, so the next
  // real level starts with "debug.log". Other words are kept unchecked; log_level_filter reads
  // those it does not know as Warn.
  std::string level = text::ascii_lower(trimmed(in.log_level));
  if (level.empty() || level == "off") {
    s.log_level.clear();
    s.log.clear();
  } else {
    s.log_level = level;
    if (s.log.empty()) s.log = "debug.log";
  }
  return write_settings_ini(store, s);
}

Result<Settings> store_news_seen(SettingsStore& store, std::string_view published_at) {
  Settings s = settings_snapshot(store);
  std::string seen = trimmed(published_at);
  if (seen == s.news_seen_at) return s;  // already stored: the file stays as it is
  s.news_seen_at = std::move(seen);
  return write_settings_ini(store, s);
}

// ordered_json keeps the order of insertion, so the members come out as kMembers lists them; plain
// json would sort them by name.
nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& m : kMembers) {
    if (m.kind == 1)
      j[m.json] = s.*m.flag;
    else
      j[m.json] = s.*m.text;
  }
  return j;
}

// A missing member keeps its default and an unknown one is ignored, but a null or wrongly typed
// one fails the whole read. Texts are taken as they come; store_settings does the trimming and
// normalising.
Result<Settings> read_settings_json(const nlohmann::json& value) {
  if (!value.is_object())
    return AppError::json("invalid type: " + json_type(value) + ", expected struct Settings");
  Settings s = default_settings();
  for (const auto& m : kMembers) {
    auto it = value.find(m.json);
    if (it == value.end()) continue;
    if (m.kind == 1) {
      if (!it->is_boolean())
        return AppError::json("invalid type: " + json_type(*it) + ", expected a boolean for `" +
                              m.json + "`");
      s.*m.flag = it->get<bool>();
    } else {
      if (!it->is_string())
        return AppError::json("invalid type: " + json_type(*it) + ", expected a string for `" +
                              m.json + "`");
      s.*m.text = it->get<std::string>();
    }
  }
  return s;
}

void emit_settings_saved(AppHandle& app, const Settings& settings) {
  app.emit("settings:saved", JsonText::of(settings_to_json(settings)));
}

// Compares exactly, so it needs the trimmed lower-case form that store_settings keeps. The empty
// text gives Warn, as "warn" does.
log::Level log_level_filter(std::string_view text) {
  if (text == "trace") return log::Level::Trace;
  if (text == "debug") return log::Level::Debug;
  if (text == "info") return log::Level::Info;
  if (text == "error") return log::Level::Error;
  return log::Level::Warn;
}

// Unknown and empty words give Trash, so a misspelt value does not end up as None.
FileBackup parse_file_backup(std::string_view text) {
  std::string v = text::ascii_lower(trimmed(text));
  if (v == "none") return FileBackup::None;
  if (v == "folder") return FileBackup::Folder;
  return FileBackup::Trash;
}

std::string_view file_backup_word(FileBackup mode) {
  // Without a default label, a compiler that checks enum switches can point out a mode added
  // later; the return below still covers a value outside the enum.
  switch (mode) {
    case FileBackup::None:
      return "none";
    case FileBackup::Folder:
      return "folder";
    case FileBackup::Trash:
      break;
  }
  return "trash";
}

AcEvoLiveryMode parse_ac_evo_livery_mode(std::string_view text) {
  std::string v = text::ascii_lower(trimmed(text));
  if (v == "own-car") return AcEvoLiveryMode::OwnCar;
  if (v == "team-copies") return AcEvoLiveryMode::TeamCopies;
  return AcEvoLiveryMode::Original;
}

std::string_view ac_evo_livery_mode_word(AcEvoLiveryMode mode) {
  switch (mode) {
    case AcEvoLiveryMode::OwnCar:
      return "own-car";
    case AcEvoLiveryMode::TeamCopies:
      return "team-copies";
    case AcEvoLiveryMode::Original:
      break;
  }
  return "original";
}

// Reading and writing back leaves one of three words: " OWN-CAR " gives "own-car", and an empty or
// unknown text gives "original".
std::string normalize_ac_evo_livery_mode(std::string_view text) {
  return std::string(ac_evo_livery_mode_word(parse_ac_evo_livery_mode(text)));
}

// Gives a level from 0 to 2 or nothing. Leading underscores and one sign are accepted: "_1", "+2"
// and "-0" give 1, 2 and 0, while "-1", "12", "+" and "x" give nothing.
std::optional<int> next_dds_variant(std::string_view item) {
  std::string v = trimmed(item);
  size_t i = v.find_first_not_of('_');
  if (i == std::string::npos) return std::nullopt;
  bool negative = false;
  if (v[i] == '+' || v[i] == '-') {
    negative = v[i] == '-';
    ++i;
  }
  if (i >= v.size()) return std::nullopt;
  long value = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    value = value * 10 + (v[i] - '0');
    // Leaving as soon as the value passes 2 also keeps a long run of digits from overflowing it.
    if (value > 2) {
      // Any longer run of digits is out of range too; keep reading only to reject non-digits.
      for (++i; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return std::nullopt;
      }
      return std::nullopt;
    }
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<int>(value);
}

// No value stands for "auto" and also for a list without a usable item, so a vector that is
// returned has at least one level.
std::optional<std::vector<int>> parse_dds_variants(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty() || text::ascii_lower(t) == "auto") return std::nullopt;
  std::vector<int> levels;
  size_t pos = 0;
  for (;;) {
    size_t comma = t.find(',', pos);
    std::string_view item = std::string_view(t).substr(
        pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // Unusable items are skipped and do not spoil the rest: "2, 0,2,x" collects 2, 0 and 2.
    if (auto level = next_dds_variant(item)) levels.push_back(*level);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (levels.empty()) return std::nullopt;
  // unique removes only equal neighbours, so the sort must come first; 2, 0, 2 becomes 0, 2.
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  return levels;
}

// Gives the one spelling that is stored: "2, 0,2,x" becomes "0,2" and "7" becomes "auto". Its own
// output comes back unchanged, so it can run on each load and each save.
std::string normalize_dds_variants(std::string_view text) {
  auto levels = parse_dds_variants(text);
  if (!levels) return "auto";
  std::string out;
  for (int l : *levels) {
    if (!out.empty()) out += ',';
    out += std::to_string(l);
  }
  return out;
}

}  // namespace vk
