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

// The PID namespace of the first process of the system, which every other
// one descends from: its inode number is fixed by the kernel.
inline constexpr std::uint64_t kInitialPidNamespace = 0xEFFFFFFC;  // 4026531836
// A PID namespace this process could not make out: no tag is judged in it.
inline constexpr std::uint64_t kUnknownPidNamespace = 0;

// Who made a leftover: a process id, the PID namespace that id belongs to
// (the inode number of /proc/<pid>/ns/pid) and that process's start time
// (clock ticks after boot, as /proc/<pid>/stat gives it). The system hands a
// freed id to the next process, so an id alone cannot tell the process that
// named a file from a stranger that got its id later; the start time can. A
// copy of the program in a sandbox or container with a PID namespace of its
// own has ids that mean nothing in ours (nor ours in its), so an id is looked
// up only in the namespace it was handed out in.
struct ProcessTag {
  long pid = 0;
  std::uint64_t start = 0;
  std::uint64_t pid_ns = kInitialPidNamespace;
  bool operator==(const ProcessTag&) const = default;
};

// This process's tag (read once per process, so a child made by fork has its
// own). The namespace is kUnknownPidNamespace when it cannot be read, or when
// /proc is not this process's own (a new PID namespace without a /proc of its
// own shows the ids of another one).
const ProcessTag& own_tag();

// The tag as it stands in our file names: "<pid>-<start>" for a process of
// the initial PID namespace (the form every copy of the program has written),
// "<pid>.<namespace>-<start>" for any other ("<pid>.0-<start>" for an unknown
// one). A copy of the program that knows only the first form takes the second
// for a name of someone else's, and so leaves it alone.
std::string tag_text(const ProcessTag& tag);

// Reads a tag from the front of `text`, in either form of tag_text: the id 1
// to 4194304 (the most Linux hands out) without a leading zero; the namespace,
// when given, 0 or a number without a leading zero that fits 64 bits and is
// not the initial one (which is written in the first form only); the start
// time 1 to 20 digits that fit 64 bits. Gives the tag and, in `used`, how many
// bytes it took; none for anything else, so a number beyond the id range never
// turns into another process's id.
std::optional<ProcessTag> parse_tag(std::string_view text, std::size_t* used = nullptr);

// Whether the process a tag names is proved gone: its namespace is this
// process's own (and known), and /proc shows no process with that id, a zombie
// or one that started at another time. A tag of another namespace, or of one
// that is unknown, is never gone: a process there cannot be looked up from
// here. Leftovers named after the process that made them are taken back only
// when this is true. `proc_root` is "/proc" except in tests.
bool tag_gone(const ProcessTag& tag, const std::filesystem::path& proc_root = "/proc");

}  // namespace vk::platform
