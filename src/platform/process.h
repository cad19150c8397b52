// Whether a program runs, seen through /proc. The games run under Wine or
// Proton, so the Windows executable shows up as the first word of a process's
// command line (often a Windows path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::platform {

// True when some process's argv[0], cut after its last "/" or "\", equals
// `exe_name` ignoring ASCII letter case. `proc_root` is "/proc" except in tests.
// A process that vanishes while it is looked at is passed by; an unreadable
// `proc_root` counts as nothing running.
bool process_running(std::string_view exe_name, const std::filesystem::path& proc_root = "/proc");

// This process's id.
long own_pid();

// Whether a process with this id lives (a zombie counts as gone).
bool process_alive(long pid);

// Who made a leftover: a process id and that process's start time (clock
// ticks after boot, as /proc/<pid>/stat gives it). The system hands a freed id
// to the next process, so an id alone cannot tell the process that named a
// file from a stranger that got its id later; the start time can.
struct ProcessTag {
  long pid = 0;
  std::uint64_t start = 0;
  bool operator==(const ProcessTag&) const = default;
};

// This process's tag (read once per process, so a child made by fork has its own).
const ProcessTag& own_tag();

// The tag as it stands in our file names: "<pid>-<start>".
std::string tag_text(const ProcessTag& tag);

// Reads a tag from the front of `text`: "<pid>-<start>", the id 1 to 4194304
// (the most Linux hands out) without a leading zero, the start time 1 to 20
// digits that fit 64 bits. Gives the tag and, in `used`, how many bytes it
// took; none for anything else, so a number beyond the id range never turns
// into another process's id.
std::optional<ProcessTag> parse_tag(std::string_view text, std::size_t* used = nullptr);

// Whether the process a tag names still lives: the id lives (a zombie counts
// as gone) and it started at the tag's time. Leftovers named after the process
// that made them are taken back only when this is false. `proc_root` is
// "/proc" except in tests.
bool tag_alive(const ProcessTag& tag, const std::filesystem::path& proc_root = "/proc");

}  // namespace vk::platform
