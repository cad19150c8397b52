/*
 * Works out folder locations from environment variables, the password database and small text
 * files of the desktop and Steam. home_dir is the base: data_home falls back to it, and the log,
 * Documents and Steam lookups build on those two. steam_libraries gives the library folders that
 * exist, proton_user_folders looks through their prefixes, and proton_folder_holding picks the
 * first match. Nothing is cached, and a folder that cannot be worked out comes back as nullopt or
 * is left out of the list.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/read_file.h"

namespace vk::platform {
namespace {

// These files are a few kilobytes; anything far larger is not theirs.
constexpr std::size_t kMaxUserDirsBytes = std::size_t(1) << 20;
constexpr std::size_t kMaxLibraryFoldersBytes = std::size_t(16) << 20;

// The text of a file of the desktop or of Steam, read without blocking (a FIFO
// or device at the name must never hold up the window's thread); empty when it
// cannot be read.
std::string desktop_file_text(const fs::path& path, std::size_t max_bytes) {
  auto bytes = read_regular_file(path, max_bytes);
  return bytes ? std::move(bytes).value() : std::string();
}

// An empty value counts as unset, so a caller falls back just as it does for a missing variable.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // the XDG rules ignore relative values
  return p;
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs: "$HOME/Documents" or an absolute path.
std::optional<fs::path> user_dirs_documents(const fs::path& home) {
  fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
  // An unreadable file gives empty text, so the loop never runs and documents_dir falls back to
  // ~/Documents.
  std::istringstream in(desktop_file_text(config / "user-dirs.dirs", kMaxUserDirsBytes));
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string prefix = "XDG_DOCUMENTS_DIR=";
    if (line.compare(start, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(start + prefix.size());
    // Trailing blanks and a carriage return go first, because the check below needs the closing
    // quote to be the last character.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      // The backslash is dropped and the character after it kept as it is; a lone backslash at the
      // very end stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    if (unescaped.rfind("$HOME", 0) == 0) {
      std::string rest = unescaped.substr(5);
      // $HOME must stand as a whole name: "$HOME/Docs" leaves "/Docs" and goes on, while
      // "$HOMES/Docs" leaves "S/Docs" and is refused.
      if (!rest.empty() && rest.front() != '/') return std::nullopt;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      // "$HOME/" alone names the home folder itself, which xdg-user-dirs treats as unset.
      if (rest.empty()) return std::nullopt;
      // The leading slashes had to go first, since joining an absolute path with / would throw
      // home away and give "/Docs".
      return home / rest;
    }
    if (!unescaped.empty() && unescaped.front() == '/') return fs::path(unescaped);
    return std::nullopt;
  }
  return std::nullopt;
}

// The "path" values of a libraryfolders.vdf.
std::vector<fs::path> vdf_library_paths(const fs::path& vdf) {
  std::vector<fs::path> out;
  std::istringstream in(desktop_file_text(vdf, kMaxLibraryFoldersBytes));
  std::string line;
  while (std::getline(in, line)) {
    // A line of two quoted words: "path"  "/mnt/games/SteamLibrary"
    std::vector<std::string> words;
    size_t i = 0;
    // Up to three words are gathered, not two, so that a line with more than a pair fails the size
    // test below.
    while (i < line.size() && words.size() < 3) {
      size_t open = line.find('"', i);
      if (open == std::string::npos) break;
      std::string word;
      size_t j = open + 1;
      bool closed = false;
      for (; j < line.size(); ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) {
          word.push_back(line[++j]);
        } else if (line[j] == '"') {
          closed = true;
          break;
        } else {
          word.push_back(line[j]);
        }
      }
      // A word without its closing quote is dropped, so a cut-off "path" line yields one word and
      // no library.
      if (!closed) break;
      words.push_back(std::move(word));
      i = j + 1;
    }
    if (words.size() == 2 && words[0] == "path" && !words[1].empty() && words[1].front() == '/')
      out.emplace_back(words[1]);
  }
  return out;
}

}  // namespace

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

std::optional<fs::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  struct passwd pw {};
  struct passwd* result = nullptr;
  // The strings in pw point into buf, so the folder is copied into a path before buf goes. An
  // entry too long for buf makes the call fail, which gives nullopt.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] == '/')
    return fs::path(result->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> data_home() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> app_log_dir() {
  if (auto d = data_home()) return *d / std::string(kAppIdentifier) / "logs";
  return std::nullopt;
}

std::optional<fs::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto d = user_dirs_documents(*home)) return d;
  return *home / "Documents";
}

std::optional<fs::path> saved_games_dir() {
  if (auto home = home_dir()) return *home / "Saved Games";
  return std::nullopt;
}

std::vector<fs::path> steam_libraries() {
  std::vector<fs::path> roots;
  if (auto home = home_dir()) roots.push_back(*home / ".steam" / "steam");
  if (auto data = data_home()) roots.push_back(*data / "Steam");
  std::vector<fs::path> out;
  std::vector<fs::path> seen;  // canonical forms, so a link to the same library counts once
  auto add = [&](const fs::path& p) {
    if (!is_dir(p)) return;
    std::error_code ec;
    fs::path canon = fs::canonical(p, ec);
    // A path that cannot be resolved is compared as written, so it is still listed.
    if (ec) canon = p;
    if (std::find(seen.begin(), seen.end(), canon) != seen.end()) return;
    seen.push_back(canon);
    // The path goes out as it was found; the canonical form serves the comparison alone.
    out.push_back(p);
  };
  for (const auto& root : roots) add(root);
  // Both roots were added before this loop, which keeps them ahead of the listed libraries. When
  // both lead to one folder, its list is read twice and add drops the repeats.
  for (const auto& root : roots) {
    for (const auto& lib : vdf_library_paths(root / "steamapps" / "libraryfolders.vdf")) add(lib);
  }
  return out;
}

std::vector<fs::path> proton_user_folders(std::string_view which) {
  std::vector<fs::path> out;
  for (const auto& lib : steam_libraries()) {
    std::error_code ec;
    fs::directory_iterator it(lib / "steamapps" / "compatdata", ec);
    // A library without a readable compatdata folder is passed over and the others still count.
    if (ec) continue;
    std::vector<fs::path> prefixes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      prefixes.push_back(it->path());
    }
    // A directory is listed in no fixed order; sorting makes the first match in
    // proton_folder_holding the same on each run. The order is that of text, so "1000" comes
    // before "250".
    std::sort(prefixes.begin(), prefixes.end());
    for (const auto& prefix : prefixes) {
      fs::path folder = prefix / "pfx" / "drive_c" / "users" / "steamuser" / std::string(which);
      if (is_dir(folder)) out.push_back(folder);
    }
  }
  return out;
}

std::optional<fs::path> proton_folder_holding(std::string_view which,
                                              std::string_view game_folder) {
  for (const auto& folder : proton_user_folders(which)) {
    if (is_dir(folder / std::string(game_folder))) return folder;
  }
  return std::nullopt;
}

}  // namespace vk::platform
