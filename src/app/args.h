// The command-line switches.
#pragma once

#include <string>
#include <vector>

namespace vk {

struct Args {
  bool sync = false;
  bool exit = false;
  bool minimized = false;
  std::vector<std::string> ignored;  // unrecognised arguments as typed
};

}  // namespace vk
