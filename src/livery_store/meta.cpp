/*
 * Turns the TOML meta file of a livery folder into a LiveryMeta and back, and answers from it and
 * two marker files whether the folder is locked or was downloaded. Reading goes from size-limited
 * text through a UTF-8 check and the parser into typed fields; writing builds the text by hand.
 * Malformed and WriteError are thrown by the helpers of each direction and caught here, so callers
 * see an empty optional or an error result. Changes run through update_meta, which reads, applies
 * a callback and replaces the file. New folders are filled under a private name and then renamed,
 * and a sweep removes those whose process is gone.
 */
#include "livery_store/meta.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/process.h"
#include "platform/read_file.h"

namespace vk {

namespace {

namespace fs = std::filesystem;

// Lies below none of the library targets of the log, so its ceiling is Trace and the info lines
// pass whenever the global level lets them.
constexpr std::string_view kTarget = "velmora_korrivane_lib::sync::meta";

// A regular file (links followed); a directory of that name does not count.
bool is_file(const fs::path& p) {
  return platform::entry_kind_or_none(p, true) == platform::EntryKind::File;
}

// ---- Reading ---------------------------------------------------------------

struct Malformed {
  std::string text;
};

std::string type_error(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for key `{}`: expected {}", key, expected);
}

std::string read_text(const toml::node& n, std::string_view key) {
  if (!n.is_string()) throw Malformed{type_error(key, "a string")};
  return n.as_string()->get();
}

bool read_bool(const toml::node& n, std::string_view key) {
  if (!n.is_boolean()) throw Malformed{type_error(key, "a boolean")};
  return n.as_boolean()->get();
}

// An unknown word gives Game::Other instead of making the file malformed; only a value that is not
// a string throws.
Game read_game(const toml::node& n) {
  std::string word = read_text(n, "game");
  if (word == "acc") return Game::Acc;
  if (word == "ac_evo") return Game::AcEvo;
  return Game::Other;
}

// Members that are absent stay empty strings, and other keys are ignored. `key` only names the
// table in the error, so author and artist share this code.
Person read_person(const toml::node& n, std::string_view key) {
  if (!n.is_table()) throw Malformed{type_error(key, "a table")};
  Person p;
  for (auto&& [k, v] : *n.as_table()) {
    if (k.str() == "name") p.name = read_text(v, "name");
    if (k.str() == "url") p.url = read_text(v, "url");
  }
  return p;
}

// Keys that are absent keep the defaults of LiveryInfo. Unknown keys in this table are skipped;
// only unknown root keys are carried along.
LiveryInfo read_livery_table(const toml::node& n) {
  if (!n.is_table()) throw Malformed{type_error("livery", "a table")};
  LiveryInfo info;
  for (auto&& [k, v] : *n.as_table()) {
    std::string_view key = k.str();
    if (key == "id") {
      // The type test has to come first, since as_integer() gives a null pointer for a node of
      // another type. A negative id is refused because the cast would turn -1 into
      // 18446744073709551615.
      if (!v.is_integer() || v.as_integer()->get() < 0)
        throw Malformed{type_error("id", "a non-negative integer")};
      info.id = static_cast<std::uint64_t>(v.as_integer()->get());
    } else if (key == "uuid") {
      info.uuid = read_text(v, key);
    } else if (key == "game") {
      info.game = read_game(v);
    } else if (key == "title") {
      info.title = read_text(v, key);
    } else if (key == "source") {
      info.source = read_text(v, key);
    } else if (key == "car") {
      info.car = read_text(v, key);
    } else if (key == "folder") {
      info.folder = read_text(v, key);
    } else if (key == "author") {
      info.author = read_person(v, key);
    } else if (key == "artist") {
      info.artist = read_person(v, key);
    } else if (key == "changed") {
      info.changed = read_text(v, key);
    } else if (key == "readme") {
      info.readme = read_text(v, key);
    }
  }
  return info;
}

LiveryMeta meta_from_table(const toml::table& root) {
  LiveryMeta meta;
  // Starts as a full copy from which the known keys are erased. Erasing from the copy leaves
  // `root`, which the loop walks, unchanged.
  meta.extra = root;
  for (auto&& [k, v] : root) {
    std::string_view key = k.str();
    if (key == "schema") {
      // Accepts 0 to 4294967295; 4294967296 would become 0 in the cast below.
      if (!v.is_integer() || v.as_integer()->get() < 0 ||
          v.as_integer()->get() > std::numeric_limits<std::uint32_t>::max())
        throw Malformed{type_error(key, "an unsigned 32-bit integer")};
      meta.schema = static_cast<std::uint32_t>(v.as_integer()->get());
    } else if (key == "downloaded") {
      meta.downloaded = read_bool(v, key);
    } else if (key == "locked") {
      meta.locked = read_bool(v, key);
    } else if (key == "livery") {
      meta.livery = read_livery_table(v);
    } else if (key == "synced") {
      meta.synced = read_text(v, key);
    } else if (key == "client_version") {
      meta.client_version = read_text(v, key);
    } else {
      // Skips the erase, so an unknown key stays in `extra` and is written back by
      // serialize_or_throw.
      continue;
    }
    meta.extra.erase(k);
  }
  return meta;
}

// Keeps "no file" apart from "a file that makes no sense": both leave `meta` empty, but only a
// broken file has to be moved aside before a write.
struct MetaRead {
  std::optional<LiveryMeta> meta;
  bool broken = false;  // a file is there but could not be read or parsed
};

MetaRead read_meta_checked(const fs::path& folder) {
  MetaRead out;
  // With an empty folder the path would be the bare file name, looked up in the working directory.
  if (folder.empty()) return out;
  const fs::path path = folder / kMetaFileName;
  auto text = platform::read_outside_file(path, kMaxMetaFileBytes, platform::Links::Follow);
  if (!text) {
    const platform::EntryKind kind = platform::entry_kind_or_none(path, true);
    // A missing file, or a folder of that name, is not broken; whatever else stands there and gave
    // no text is.
    out.broken = kind != platform::EntryKind::None && kind != platform::EntryKind::Folder;
    return out;
  }
  if (!is_valid_utf8(*text)) {
    out.broken = true;
    return out;
  }
  try {
    toml::table root = toml::parse(std::string_view(*text), std::string_view(path.string()));
    // Assigned only after the whole table was converted, so an exception leaves `meta` empty, not
    // half filled.
    out.meta = meta_from_table(root);
  } catch (const toml::parse_error& e) {
    log::warn(kTarget, "Ignoring {}: {} at line {}, column {}", path_text(path), e.description(),
              e.source().begin.line, e.source().begin.column);
    out.broken = true;
  } catch (const Malformed& e) {
    log::warn(kTarget, "Ignoring {}: {}", path_text(path), e.text);
    out.broken = true;
  }
  return out;
}

// ---- Writing ---------------------------------------------------------------

struct WriteError {
  std::string text;
};

// Gives a TOML basic string. The UTF-8 test comes first because bytes from 0x80 up are copied
// unchanged below, and a TOML file must be valid UTF-8.
std::string quote(std::string_view s) {
  if (!is_valid_utf8(s)) throw WriteError{"a text is not valid UTF-8"};
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed. Without the cast the bytes of "é" would be negative, count as
    // below 0x20 and be escaped as control characters.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

// Leaves a key bare only when TOML allows it: `my-key` stays as it is, while `my key`, `a.b` and
// the empty key are quoted. An unquoted `a.b` would read back as key b in table a.
std::string key_text(std::string_view k) {
  bool bare = !k.empty();
  for (char c : k) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      bare = false;
  }
  return bare ? std::string(k) : quote(k);
}

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back as the same double,
  // whatever the locale.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // 5.0 comes out of to_chars as "5", which TOML would read as an integer, so it is written "5.0".
  // "1e+20" has an exponent and is already a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// An empty array does not count: it would produce no `[[key]]` header at all and the key would be
// lost. As a plain value it is written `key = []`.
bool is_array_of_tables(const toml::node& n) {
  return n.is_array() && !n.as_array()->empty() && n.as_array()->is_array_of_tables();
}

bool is_section_value(const toml::node& n) {
  return n.is_table() || is_array_of_tables(n);
}

// Writes a value on one line and calls itself for nested ones. Tables that are direct members get
// sections of their own, so the table branch serves those inside arrays that are not purely
// tables: `[1, { a = 2 }]`.
std::string value_text(const toml::node& n) {
  if (n.is_string()) return quote(n.as_string()->get());
  if (n.is_integer()) return std::to_string(n.as_integer()->get());
  if (n.is_floating_point()) return float_text(n.as_floating_point()->get());
  if (n.is_boolean()) return n.as_boolean()->get() ? "true" : "false";
  std::ostringstream os;
  if (n.is_date()) {
    os << n.as_date()->get();
    return os.str();
  }
  if (n.is_time()) {
    os << n.as_time()->get();
    return os.str();
  }
  if (n.is_date_time()) {
    os << n.as_date_time()->get();
    return os.str();
  }
  if (n.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const toml::node& e : *n.as_array()) {
      if (!first) out += ", ";
      first = false;
      out += value_text(e);
    }
    return out + "]";
  }
  if (n.is_table()) {
    const toml::table& t = *n.as_table();
    if (t.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (auto&& [k, v] : t) {
      if (!first) out += ", ";
      first = false;
      out += key_text(k.str()) + " = " + value_text(v);
    }
    return out + " }";
  }
  throw WriteError{"a value of unknown type"};
}

std::string line(std::string_view key, std::string_view value) {
  return fmt::format("{} = {}\n", key, value);
}

// The plain keys of a table (neither tables nor arrays of tables), in key order.
std::string plain_lines(const toml::table& t) {
  std::string out;
  for (auto&& [k, v] : t) {
    // Section values are left out because a header ends the list of plain keys: a plain key
    // written after it would belong to the wrong table. child_sections writes them afterwards.
    if (!is_section_value(v)) out += line(key_text(k.str()), value_text(v));
  }
  return out;
}

void table_sections(const std::string& path, const toml::table& t,
                    std::vector<std::string>& sections);

// The sections of the table-valued members of `t` below `path`.
void child_sections(const std::string& path, const toml::table& t,
                    std::vector<std::string>& sections) {
  for (auto&& [k, v] : t) {
    // Each part is quoted on its own, so the dots between parts stay separators: path `a` with key
    // `b c` gives `a."b c"`.
    std::string child = path.empty() ? key_text(k.str()) : path + "." + key_text(k.str());
    if (v.is_table()) {
      table_sections(child, *v.as_table(), sections);
    } else if (is_array_of_tables(v)) {
      for (const toml::node& e : *v.as_array()) {
        const toml::table& et = *e.as_table();
        sections.push_back("[[" + child + "]]\n" + plain_lines(et));
        // Has to follow this element's header directly. TOML attaches `[a.b]` to the latest
        // `[[a]]`, so writing all elements first would move every subtable to the last one.
        child_sections(child, et, sections);
      }
    }
  }
}

void table_sections(const std::string& path, const toml::table& t,
                    std::vector<std::string>& sections) {
  // The header is written even when the table has no plain keys, so an empty table survives being
  // read and written back.
  sections.push_back("[" + path + "]\n" + plain_lines(t));
  child_sections(path, t, sections);
}

std::string bool_text(bool b) {
  return b ? "true" : "false";
}

std::string toml_game_word(Game g) {
  switch (g) {
    case Game::Acc:
      return "acc";
    case Game::AcEvo:
      return "ac_evo";
    default:
      return "other";
  }
}

// Puts the file together as a list of sections. The root keys form the first one, since after the
// first header no key can belong to the root any more.
std::string serialize_or_throw(const LiveryMeta& meta) {
  std::vector<std::string> sections;
  std::string root = line("schema", std::to_string(meta.schema));
  root += line("downloaded", bool_text(meta.downloaded));
  // Unset is not the same as false: livery_lock_state reads a missing key as Unknown and `locked =
  // false` as Unlocked, so an unset value writes no line.
  if (meta.locked) root += line("locked", bool_text(*meta.locked));
  if (!meta.synced.empty()) root += line("synced", quote(meta.synced));
  if (!meta.client_version.empty()) root += line("client_version", quote(meta.client_version));
  // Cannot repeat a key written above for a meta that was read from a file, because
  // meta_from_table erased the known keys from `extra`.
  root += plain_lines(meta.extra);
  sections.push_back(root);
  if (meta.livery) {
    const LiveryInfo& l = *meta.livery;
    // TOML integers are read as signed 64-bit numbers, so 9223372036854775807 is the largest id
    // that can be read back.
    if (l.id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw WriteError{fmt::format("livery id {} is beyond the signed 64-bit range", l.id)};
    std::string s = "[livery]\n";
    s += line("id", std::to_string(l.id));
    s += line("uuid", quote(l.uuid));
    s += line("game", quote(toml_game_word(l.game)));
    s += line("title", quote(l.title));
    s += line("source", quote(l.source));
    s += line("car", quote(l.car));
    s += line("folder", quote(l.folder));
    s += line("changed", quote(l.changed));
    if (!l.readme.empty()) s += line("readme", quote(l.readme));
    sections.push_back(s);
    sections.push_back("[livery.author]\n" + line("name", quote(l.author.name)) +
                       line("url", quote(l.author.url)));
    sections.push_back("[livery.artist]\n" + line("name", quote(l.artist.name)) +
                       line("url", quote(l.artist.url)));
  }
  child_sections("", meta.extra, sections);
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    // Every section ends with a line end, so this one more makes a blank line between sections and
    // none at the end of the file.
    if (i > 0) out += '\n';
    out += sections[i];
  }
  return out;
}

Status delete_file(const fs::path& p) {
  VK_TRY(platform::remove_file(p));
  return {};
}

}  // namespace

std::optional<LiveryMeta> read_livery_meta(const fs::path& folder) {
  return read_meta_checked(folder).meta;
}

Result<std::string> serialize_livery_meta(const LiveryMeta& meta) {
  try {
    return serialize_or_throw(meta);
  } catch (const WriteError& e) {
    return AppError::toml(e.text);
  }
}

LockState livery_lock_state(const fs::path& folder) {
  if (folder.empty()) return LockState::Unknown;
  // The lock file is tested before the meta and outranks it: with velmora.lock present, even
  // `locked = false` gives LockFile.
  if (is_file(folder / kLockFileName)) return LockState::LockFile;
  auto meta = read_livery_meta(folder);
  if (!meta || !meta->locked) return LockState::Unknown;
  return *meta->locked ? LockState::Locked : LockState::Unlocked;
}

bool is_downloaded_folder(const fs::path& folder) {
  if (folder.empty()) return false;
  // The legacy marker alone is enough, whatever the meta says. Without it, a meta that is missing
  // or malformed gives false.
  if (is_file(folder / kLegacyMarkerName)) return true;
  auto meta = read_livery_meta(folder);
  return meta && meta->downloaded;
}

LiveryInfo livery_info_from_api(const Livery& livery) {
  LiveryInfo info;
  info.id = static_cast<std::uint64_t>(livery.id);
  info.uuid = livery.uuid;
  info.game = livery.game;
  info.title = livery.title;
  info.source = livery.url;
  info.car = livery.car;
  info.folder = livery.folder_name;
  info.author = Person{livery.author.name, livery.author.url};
  // Copies the author, so it has to come after the author is set.
  if (livery.artist.type == "myself")
    info.artist = info.author;
  else
    info.artist = Person{livery.artist.title, livery.artist.uri};
  // A time of zero or below counts as not known and leaves the text empty, not 1970.
  if (livery.changed > 0) info.changed = format_utc_timestamp(livery.changed);
  info.readme = livery.readme;
  return info;
}

std::string format_utc_timestamp(std::int64_t s) {
  // Division in C++ rounds towards zero, which is wrong before 1970. For s = -1, -1 / 86400 is 0,
  // but the day wanted is -1, leaving 86399 seconds: 1969-12-31T23:59:59Z.
  auto floor_div = [](std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  const std::int64_t days = floor_div(s, 86400);
  const std::int64_t sod = s - days * 86400;
  // Counts days from 0000-03-01. With March as the first month the leap day falls at the end of
  // the counted year. 1970-01-01 is day 0 and becomes 719468.
  const std::int64_t z = days + 719468;
  // The Gregorian calendar repeats every 400 years, or 146097 days. 719468 gives era 4 and day
  // 135080 within it.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The three corrections take out the leap days, so that 365 divides evenly enough: (135080 - 92
  // + 3 - 0) / 365 = 369. Below, day 135080 less the 134774 days of 369 years leaves day 306 of
  // the year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March = 0, using that five months from March hold 153 days. Day 306 gives
  // (1530 + 2) / 153 = 10, which is January, and day 306 - 306 + 1 = 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so they need one
  // more: 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, sod / 3600,
                     (sod % 3600) / 60, sod % 60);
}

namespace {

Status update_meta(const fs::path& folder, const std::function<void(LiveryMeta&)>& change,
                   platform::Durability durability) {
  // An empty path would put the file into the working directory.
  if (folder.empty()) return AppError::io("no livery folder to write velmora.toml into");
  MetaRead read = read_meta_checked(folder);
  LiveryMeta meta = read.meta ? std::move(*read.meta) : LiveryMeta{};
  const fs::path marker = folder / kLegacyMarkerName;
  // Set before `change` runs, so the callback sees the migrated value and has the last word on it.
  if (is_file(marker)) meta.downloaded = true;
  change(meta);
  // Stamped after the callback, so no caller can store another schema or client version.
  meta.schema = 1;
  meta.client_version = VK_VERSION;
  // Comes before anything on disk is touched: a text or id that cannot be written returns here
  // with the old file still in place.
  std::string text = VK_TRY(serialize_livery_meta(meta));
  const fs::path path = folder / kMetaFileName;
  // Has to come before the write, whose rename would replace the broken file and lose its content.
  // If it cannot be moved, nothing is written.
  if (read.broken) {
    auto aside = platform::set_aside_broken(path);
    if (!aside) return std::move(aside).error();
    log::warn(kTarget, "Set {} aside as {}", path_text(path), path_text(*aside));
  }
  VK_CHECK(platform::write_file_atomic(path, text, 0644, durability));
  // Last on purpose: until the new file is in place, the marker is the only record that the folder
  // was downloaded.
  if (is_file(marker)) VK_CHECK(delete_file(marker));
  return {};
}

}  // namespace

Status update_livery_meta(const fs::path& folder, const std::function<void(LiveryMeta&)>& change) {
  return update_meta(folder, change, platform::Durability::Synced);
}

Status set_folder_lock(const fs::path& folder, bool locked, bool foreign, bool protect_foreign,
                       LiveryInfo info) {
  if (!locked) {
    const fs::path lock_file = folder / kLockFileName;
    // Has to be gone before the state is read, since livery_lock_state returns LockFile without
    // looking at the meta.
    if (is_file(lock_file)) VK_CHECK(delete_file(lock_file));
    LockState state = livery_lock_state(folder);
    if (state == LockState::Unlocked) return {};
    // A folder with no recorded state needs no write, unless it is foreign and protected: then
    // `locked = false` is stored, so that it reads as Unlocked from now on.
    if (state == LockState::Unknown && !(foreign && protect_foreign)) return {};
  }
  return update_livery_meta(folder, [&](LiveryMeta& meta) {
    meta.locked = locked;
    // Keeps a livery table that is already there; `info` only fills a gap.
    if (!meta.livery) meta.livery = std::move(info);
  });
}

Status write_downloaded_meta(const fs::path& folder, const Livery& livery) {
  LiveryInfo info = livery_info_from_api(livery);
  std::int64_t now = platform::unix_now();
  if (now < 0) now = 0;
  // Written again from the service's record at every sync of the livery; what
  // a crash may leave (the old file, none, an empty one) only reads as "not
  // known", which makes a later run more careful, never lose a file. A
  // velmora.txt migrated on the way is deleted only after a synced write.
  const bool migrating = is_file(folder / kLegacyMarkerName);
  return update_meta(
      folder,
      [&](LiveryMeta& meta) {
        meta.downloaded = true;
        // Moving out of the captured `info` works because update_meta calls the callback once.
        meta.livery = std::move(info);
        meta.synced = format_utc_timestamp(now);
      },
      migrating ? platform::Durability::Synced : platform::Durability::Unsynced);
}

namespace {

// The owner of a folder named by create_downloaded_folder, or none for any
// other name.
std::optional<platform::ProcessTag> new_folder_owner(std::string_view name) {
  const std::string_view prefix = kNewFolderPrefix;
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::size_t used = 0;
  const auto tag = platform::parse_tag(name, &used);
  // After the tag come a dash and six characters, hence used + 7. For a tag of 10 characters the
  // rest of the name must be 17 long, with the dash at index 10.
  if (!tag || name.size() != used + 7 || name[used] != '-') return std::nullopt;
  for (char c : name.substr(used + 1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  return tag;
}

// Our meta file, or one of the part files it is written through.
bool is_meta_or_its_part(std::string_view name) {
  return name.starts_with(kMetaFileName);
}

// Empties and removes a folder that holds only our meta file and its part
// files; anything else in it keeps the folder whole.
bool remove_new_folder(const fs::path& folder) {
  // Works in two passes: the first only collects, so one entry that is not ours returns false
  // before anything is deleted.
  std::error_code ec;
  std::vector<fs::path> ours;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, because `ec` steers the loop. symlink_status does not follow links, so a
    // link bearing our file name also keeps the folder.
    std::error_code e2;
    if (!is_meta_or_its_part(it->path().filename().string()) ||
        it->symlink_status(e2).type() != fs::file_type::regular)
      return false;
    ours.push_back(it->path());
  }
  // A listing that broke off may have missed an entry of someone else's, so nothing is deleted.
  if (ec) return false;
  for (const fs::path& p : ours)
    if (!platform::remove_file(p)) return false;
  return platform::remove_empty_folder(folder);
}

}  // namespace

Result<bool> create_downloaded_folder(const fs::path& folder, const Livery& livery) {
  const fs::path parent = folder.parent_path();
  // A path ending in a slash has no file name, and a bare name has no parent; neither gives a
  // place to build beside.
  if (folder.filename().empty() || parent.empty())
    return AppError::io("no place for the livery folder: " + path_text(folder));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return AppError::io_path(ec.value(), parent);
  // Built in the same parent, so that the move is a rename within one directory. The tag in the
  // name lets remove_abandoned_new_folders find the owner.
  const fs::path building = VK_TRY(platform::make_unique_dir(
      parent, std::string(kNewFolderPrefix) + platform::tag_text(platform::own_tag()) + "-"));
  Status written = write_downloaded_meta(building, livery);
  if (!written) {
    remove_new_folder(building);
    return std::move(written).error();
  }
  // The folder gets its real name only now, with the meta file already inside. When the name is
  // taken the rename fails, and the private folder is removed again in either failure case.
  const int rc = platform::rename_noreplace(building, folder);
  if (rc == 0) return true;
  remove_new_folder(building);
  if (rc == EEXIST) return false;
  return AppError::io_path(rc, folder);
}

void remove_abandoned_new_folders(const fs::path& root) {
  std::error_code ec;
  // Collected first and removed after the loop, so that `root` does not change while it is being
  // listed.
  std::vector<fs::path> abandoned;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = new_folder_owner(it->path().filename().string());
    // A folder of a process that may still be running is skipped, as it could be in the middle of
    // create_downloaded_folder.
    if (!owner || !platform::tag_gone(*owner)) continue;
    std::error_code e2;
    if (it->symlink_status(e2).type() != fs::file_type::directory) continue;
    abandoned.push_back(it->path());
  }
  for (const fs::path& p : abandoned) {
    if (remove_new_folder(p))
      log::info(kTarget, "Removed {}, left unfinished by a process that is gone", path_text(p));
    else
      log::warn(kTarget, "Leaving {}: it holds more than the client put there", path_text(p));
  }
}

}  // namespace vk
