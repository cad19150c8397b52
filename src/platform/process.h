// Whether a program runs, seen through /proc. The games run under Wine or
// Proton, so the Windows executable shows up as the first word of a process's
// command line (often a Windows path).
#pragma once

#include <filesystem>
#include <string_view>

namespace vk::platform {

// True when some process's argv[0], cut after its last "/" or "\", equals
// `exe_name` ignoring ASCII letter case. `proc_root` is "/proc" except in tests.
// A process that vanishes while it is looked at is passed by; an unreadable
// `proc_root` counts as nothing running.
bool process_running(std::string_view exe_name, const std::filesystem::path& proc_root = "/proc");

// This process's id.
long own_pid();

// Whether a process with this id lives (a zombie counts as gone). Leftovers
// named after the process that made them are taken back only when it is gone.
bool process_alive(long pid);

}  // namespace vk::platform
