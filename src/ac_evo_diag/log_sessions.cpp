/*
 * Sums up each of the game's newest logs as a session: the player, the cars set, the network cars
 * seen and signs of multiplayer. read_log_sessions picks the files, and parse_log_sessions cuts
 * them into lines and feeds them to a fresh LogSessionParser per file. add_line gathers facts in
 * session_ and netcars_; finish must come last, as it derives the collisions from both and resets
 * the parser. Logs that can't be read are left out without an error.
 */
#include "ac_evo_diag/log_sessions.h"

#include <algorithm>
#include <system_error>

#include "ac_evo/text.h"
#include "i18n/message.h"
#include "platform/read_file.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// A line longer than this is cut (the rest up to its line feed is dropped), so a
// log without line feeds is never held whole.
constexpr std::size_t kMaxLineBytes = 1u << 20;

// Markers that add_line looks for. They match anywhere in a line, byte for byte and with case, so
// whatever the log puts before them doesn't matter.
constexpr std::string_view kSetNewCar = "Set new car ";
constexpr std::string_view kCreatingCar = "] Creating Car (";
constexpr std::string_view kDespawning = "Despawning Netcar ";
constexpr std::string_view kVehicleSystem = "[VehicleSystem][";
constexpr std::string_view kCantDespawn = "Can't despawn Netcar ";
constexpr std::string_view kSpawnNetCar = "SpawnVehicle(NetCar)";
constexpr std::string_view kNetcarParen = "Netcar (";

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// The text after the first occurrence of `marker`, when it occurs.
std::optional<std::string_view> after(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + marker.size());
}

// The third piece of a path split at "\" and "/", when there are at least two
// separators.
std::string car_of_path(std::string_view path) {
  // "a\b\c\d" gives the pieces a, b, c and d, and the result is c. The loop runs up to and
  // including path.size() so that the last piece is pushed too.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces.size() >= 3 ? std::string(pieces[2]) : std::string();
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

ojson id_names_json(const IdNames& n) {
  ojson o = ojson::object();
  o["id"] = n.id;
  o["names"] = n.names;
  return o;
}

}  // namespace

// Brings an id into one form, lower case in groups of 8-4-4-4-12, so that ids can be compared as
// strings. Dashes are dropped wherever they stand; what remains must be exactly 32 hex digits,
// otherwise there is no id.
std::optional<std::string> normalize_log_id(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == '-') continue;
    // Only ASCII letters lower-case to hex digits; anything else stays invalid.
    digits.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    // Ends the loop early, since the text can be as long as a whole log line.
    if (digits.size() > 32) return std::nullopt;
  }
  if (digits.size() != 32) return std::nullopt;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

void LogSessionParser::add_line(std::string_view raw) {
  // Must live to the end of the method: line, rest and the words are views into it.
  const std::string decoded = sanitize_utf8(raw);
  const std::string_view line = text::trim_unicode_space(decoded);
  // Turned off when a set-car or despawn line has no usable id; such a line then can't mark the
  // session as multiplayer through the text test at the end. The first marker that matches decides
  // the branch, so the order of the branches matters.
  bool test_multiplayer = true;
  if (auto rest = after(line, kSetNewCar)) {
    const auto words = text::split_unicode_space(*rest);
    std::optional<std::string> id;
    // Both the id and the path are needed; a line with the id alone counts as unusable.
    if (words.size() >= 2) id = normalize_log_id(words[0]);
    if (id) {
      // A car that is set again keeps its first entry, so cars holds each id once, in order of
      // first appearance.
      const bool known = std::any_of(session_.cars.begin(), session_.cars.end(),
                                     [&](const LogCar& c) { return c.id == *id; });
      if (!known) session_.cars.push_back({*id, car_of_path(words[1])});
    } else {
      test_multiplayer = false;
    }
  } else if (auto rest = after(line, kCreatingCar)) {
    // The first name that isn't empty stays for the whole session.
    if (!session_.player) {
      // The name ends at the tab, or at the end of the line when there is none, as substr accepts
      // npos. "Player1)" then becomes "Player1".
      std::string_view name = rest->substr(0, rest->find('\t'));
      while (!name.empty() && name.back() == ')') name.remove_suffix(1);
      name = text::trim_unicode_space(name);
      if (!name.empty()) session_.player = std::string(name);
    }
  } else if (auto rest = after(line, kDespawning)) {
    const std::size_t space = rest->find(' ');
    std::optional<std::string> id;
    if (space != std::string_view::npos) id = normalize_log_id(rest->substr(0, space));
    if (id) {
      const std::string name(trim_quotes(text::trim_unicode_space(rest->substr(space + 1))));
      auto& names = netcars_[*id];
      // Each name is kept once per id, because finish takes two entries to mean two different
      // names.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    } else {
      test_multiplayer = false;
    }
  } else if (auto rest = after(line, kVehicleSystem)) {
    const std::size_t close = rest->find(']');
    if (close != std::string_view::npos) {
      auto id = normalize_log_id(rest->substr(0, close));
      // The lookup alone creates an entry with no names, so a spawned car is listed even if no
      // despawn line ever names it.
      if (id && contains(rest->substr(close + 1), kSpawnNetCar)) netcars_[*id];
    }
  } else if (contains(line, kCantDespawn)) {
    ++session_.despawn_errors;
  }
  if (test_multiplayer && (contains(line, kSpawnNetCar) || contains(line, kNetcarParen)))
    session_.multiplayer = true;
}

LogSession LogSessionParser::finish(std::string file) {
  LogSession s = std::move(session_);
  s.file = std::move(file);
  // A network car is proof enough, even when no single line passed the text test in add_line.
  if (!netcars_.empty()) s.multiplayer = true;
  for (auto& [id, names] : netcars_) {
    IdNames entry{id, std::move(names)};
    const bool ours = std::any_of(s.cars.begin(), s.cars.end(),
                                  [&](const LogCar& c) { return c.id == entry.id; });
    // An id collides when it was seen under two or more names or is also one of the session's own
    // cars. The copy has to be made before entry is moved into netcars.
    if (entry.names.size() >= 2 || ours) s.collisions.push_back(entry);
    s.netcars.push_back(std::move(entry));
  }
  // session_ was moved from, so it is replaced to give the next log a clean start.
  session_ = LogSession();
  netcars_.clear();
  return s;
}

std::vector<fs::path> newest_log_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Files found before a listing error are still used.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.size() < 8 || !name.starts_with("log-") ||
        !name.ends_with(".txt"))
      continue;
    files.push_back(it->path());
  }
  // Newest is judged by name, not by file time: the paths are sorted, reversed and cut to the
  // first ten.
  std::sort(files.begin(), files.end());
  std::reverse(files.begin(), files.end());
  if (files.size() > 10) files.resize(10);
  return files;
}

std::vector<LogSession> parse_log_sessions(const std::vector<fs::path>& files) {
  std::vector<LogSession> sessions;
  std::string line;
  char buf[8192];
  for (const fs::path& path : files) {
    // Not following a link, not waiting on a FIFO, reading regular files only.
    auto file = platform::ReadFile::open(path, platform::Links::Refuse);
    if (!file) continue;
    LogSessionParser parser;
    // The buffer is shared by all files, and a read error can leave part of the previous log in
    // it.
    line.clear();
    bool failed = false;
    for (;;) {
      auto got = file->read_some(buf, sizeof buf);
      if (!got) {
        failed = true;
        break;
      }
      if (*got == 0) break;
      std::string_view chunk(buf, *got);
      auto append = [&](std::string_view part) {
        // Adds only what still fits: with 3 bytes left below kMaxLineBytes, a part of 10 gives 3,
        // and later parts give nothing until line is cleared.
        line.append(part.substr(0, kMaxLineBytes - std::min(kMaxLineBytes, line.size())));
      };
      for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
        append(chunk.substr(0, nl));
        parser.add_line(line);
        line.clear();
        chunk.remove_prefix(nl + 1);
      }
      // What follows the last line feed waits in line for the next read, so a line may span
      // several chunks.
      append(chunk);
    }
    // A log that fails midway is dropped whole, along with the lines already parsed.
    if (failed) continue;
    // The last line may lack a line feed.
    if (!line.empty()) parser.add_line(line);
    sessions.push_back(parser.finish(path.filename().string()));
  }
  return sessions;
}

std::vector<LogSession> read_log_sessions(const fs::path& game_folder) {
  return parse_log_sessions(newest_log_files(game_folder / "Logs"));
}

ojson log_session_to_json(const LogSession& s) {
  // ordered_json keeps insertion order, so these assignments set the order of the keys in the
  // output.
  ojson o = ojson::object();
  o["file"] = s.file;
  o["player"] = s.player ? ojson(*s.player) : ojson(nullptr);
  ojson cars = ojson::array();
  for (const LogCar& c : s.cars) {
    ojson car = ojson::object();
    car["id"] = c.id;
    car["car"] = c.car;
    cars.push_back(std::move(car));
  }
  o["cars"] = std::move(cars);
  ojson netcars = ojson::array(), collisions = ojson::array();
  for (const IdNames& n : s.netcars) netcars.push_back(id_names_json(n));
  for (const IdNames& n : s.collisions) collisions.push_back(id_names_json(n));
  o["netcars"] = std::move(netcars);
  o["collisions"] = std::move(collisions);
  o["despawn_errors"] = s.despawn_errors;
  o["multiplayer"] = s.multiplayer;
  return o;
}

ojson log_sessions_to_json(const std::vector<LogSession>& sessions) {
  ojson out = ojson::array();
  for (const LogSession& s : sessions) out.push_back(log_session_to_json(s));
  return out;
}

}  // namespace vk
