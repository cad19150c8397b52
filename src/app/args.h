// The command-line switches.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

struct Args {
  bool sync = false;
  bool exit = false;
  bool minimized = false;
  std::vector<std::string> ignored;  // unrecognised arguments as typed
};

// The switches of the process's arguments; `argv[0]` (the program path) is skipped. Leading
// "-" and "/" are stripped and ASCII letters lower-cased before matching "sync", "exit" and
// "minimized"; every other argument goes to `ignored` as typed.
Args parse_args(const std::vector<std::string>& argv);
Args parse_args(int argc, char** argv);

// A text quoted for the log: quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

// The text form used in the log: Args { sync: false, exit: true, minimized: false, ignored: ["x"] }
std::string args_debug_text(const Args& args);

// Where settings.ini lives: "settings.ini" in the working directory when anything of that name
// exists there (absolute and resolved), else <local app data>/velmora-korrivane/settings.ini.
// The folder is not created.
std::filesystem::path settings_file_path();

}  // namespace vk
