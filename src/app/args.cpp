/*
 * Reads the command-line switches, gives them a text form for the log and finds the settings file.
 * Both parse_args overloads end in the one taking a vector, and args_debug_text quotes each
 * unrecognised argument through debug_quoted. The functions share no state.
 */
#include <cstdio>
#include <system_error>

#include "app/args.h"
#include "base/text.h"
#include "platform/dirs.h"

namespace vk {

Args parse_args(const std::vector<std::string>& argv) {
  Args args;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    size_t start = arg.find_first_not_of("-/");
    // An argument made only of dashes and slashes, or an empty one, gives an empty word, matches
    // no switch and lands in `ignored`. "--Sync" and "/SYNC" both become "sync".
    const std::string word =
        start == std::string::npos ? std::string() : text::ascii_lower(arg.substr(start));
    if (word == "minimized")
      args.minimized = true;
    else if (word == "sync")
      args.sync = true;
    else if (word == "exit")
      args.exit = true;
    else
      args.ignored.push_back(arg);
  }
  return args;
}

Args parse_args(int argc, char** argv) {
  std::vector<std::string> list;
  // A null entry becomes an empty string, as building a std::string from a null pointer is
  // undefined.
  for (int i = 0; i < argc; ++i) list.emplace_back(argv[i] ? argv[i] : "");
  return parse_args(list);
}

namespace {

const char* flag(bool b) {
  return b ? "true" : "false";
}

}  // namespace

std::string args_debug_text(const Args& args) {
  std::string list = "[";
  for (size_t i = 0; i < args.ignored.size(); ++i) {
    if (i) list += ", ";
    list += debug_quoted(args.ignored[i]);
  }
  list += "]";
  return std::string("Args { sync: ") + flag(args.sync) + ", exit: " + flag(args.exit) +
         ", minimized: " + flag(args.minimized) + ", ignored: " + list + " }";
}

std::filesystem::path settings_file_path() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status("settings.ini", ec);
  if (!ec && fs::exists(st)) {
    fs::path resolved = fs::canonical("settings.ini", ec);
    // If resolving fails although the file exists, the relative name is still returned, and it
    // depends on the working directory.
    return ec ? fs::path("settings.ini") : resolved;
  }
  fs::path base = platform::data_home().value_or(fs::path("."));
  return base / "velmora-korrivane" / "settings.ini";
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace vk
