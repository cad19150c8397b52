// The running program as a file, and what replacing it or starting another
// program needs: where the executable lies, whether a file is an executable
// this machine can run, the rename that swaps a new executable in, a private
// temporary folder, a detached process start, and a short wait for a program
// such as the system's opener to tell how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vk::platform {

namespace fs = std::filesystem;

// The path of the running executable as the system reports it (/proc/self/exe).
Result<fs::path> current_executable();

// Which file a path names: device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The file at `path` (links followed).
Result<FileIdentity> file_identity(const fs::path& path);
// The file the running process was started from, even when its path now names another file.
Result<FileIdentity> running_executable_identity();

// Whether the user may create files in `folder` (a missing folder is not writable).
bool folder_writable(const fs::path& folder);

// True when `path` is a regular, non-empty ELF executable (or shared object) of the same
// class, byte order and machine as the running program. The file is opened without following
// a link at its last component. A file too short for a header answers false; a file that
// cannot be opened or read is an Io error.
Result<bool> is_native_executable(const fs::path& path);

// Puts `new_file` in place of `target`: gives `new_file` the permission bits of `target`,
// flushes it to disk, renames it over `target` and flushes the folder. `new_file` must lie in
// the folder of `target` and is not followed through a link. The process that runs `target`
// goes on with the file it was started from. On failure `target` is unchanged and `new_file`
// stays for the caller to remove.
Status replace_executable(const fs::path& new_file, const fs::path& target);

// A new folder only the user can enter (0700) under $TMPDIR, or /tmp when that is unset or
// not absolute; its name begins with `prefix`.
Result<fs::path> make_private_temp_dir(std::string_view prefix);

// Makes a file (not followed through a link) executable by its owner only: mode 0700.
Status make_owner_executable(const fs::path& path);

// Starts `program` with `args` (argv[0] is the program path), the process's own environment,
// working folder and standard streams (and no other descriptor of ours), and does not wait
// for it; a thread of ours collects it when it ends. Failing to start it (a
// missing or not executable file) is an Io error naming the program.
Status spawn_detached(const fs::path& program, const std::vector<std::string>& args = {});

// How a program ended that was given a while to run.
struct ProgramEnd {
  bool ended = false;  // false: still running when the while was over (it runs on, and is
                       // collected when it ends)
  int exit_code = 0;   // when ended: its exit code, or 128 + the signal that ended it
};

// Starts `program` (searched in PATH when it names no folder) with `args` (argv[0] is the
// program), its standard streams on /dev/null and no other descriptor of ours, and waits at
// most `patience` for it to end.
// Failing to start it is an Io error naming the program.
Result<ProgramEnd> run_for_a_while(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds patience);

// Opens `target` with an opener program such as xdg-open and gives it a few seconds: when it
// ends with a code other than 0 the error says so, with the reason xdg-open documents for
// the code. An opener still running then counts as having opened the target (its handler
// runs in the foreground). It waits, so the thread that serves commands never calls it.
Status run_opener(const std::string& opener, const std::string& target);

}  // namespace vk::platform
