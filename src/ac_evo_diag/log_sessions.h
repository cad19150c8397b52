// The game's logs condensed for the multiplayer diagnostics: per launch, the
// ids of the user's cars, the driver name, the other cars seen with their
// driver names, the ids that collide, the failed despawns, and whether the
// launch was a multiplayer one. Nothing here writes a file or a log line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vk {

struct LogCar {
  std::string id;   // normalised
  std::string car;  // the car's folder from the path, may be empty
  bool operator==(const LogCar&) const = default;
};

struct IdNames {
  std::string id;  // normalised
  std::vector<std::string> names;
  bool operator==(const IdNames&) const = default;
};

struct LogSession {
  std::string file;
  std::optional<std::string> player;
  std::vector<LogCar> cars;
  std::vector<IdNames> netcars;     // ascending id
  std::vector<IdNames> collisions;  // netcars with two names or one of our ids
  std::uint64_t despawn_errors = 0;
  bool multiplayer = false;
  bool operator==(const LogSession&) const = default;
};

// An id as the log writes it, with or without dashes in any letter case, as
// 32 lower-case hex digits grouped 8-4-4-4-12; nothing when it is no id.
std::optional<std::string> normalize_log_id(std::string_view text);

// Condenses one log line by line.
class LogSessionParser {
 public:
  // One line without its line end (trailing white space is ignored).
  void add_line(std::string_view line);
  LogSession finish(std::string file);

 private:
  LogSession session_;
  std::map<std::string, std::vector<std::string>> netcars_;
};

// At most 10 files of `folder` named "log-*.txt" (exact, case-sensitive, valid
// UTF-8), the greatest names first. Empty when the folder cannot be listed.
std::vector<std::filesystem::path> newest_log_files(const std::filesystem::path& folder);

// One record per file that could be opened and read to its end, in order. A
// file that is not a regular file (folder, FIFO, socket, link) is skipped
// without being read; files are streamed, never held whole.
std::vector<LogSession> parse_log_sessions(const std::vector<std::filesystem::path>& files);

// The sessions of the newest logs in <game folder>/Logs.
std::vector<LogSession> read_log_sessions(const std::filesystem::path& game_folder);

nlohmann::ordered_json log_session_to_json(const LogSession& session);
nlohmann::ordered_json log_sessions_to_json(const std::vector<LogSession>& sessions);

}  // namespace vk
