/*
 * Inspects and replaces the running executable and starts other programs. A candidate file is
 * judged by comparing its ELF header with that of the running program, and a replacement is
 * prepared completely before one rename puts it in place. Both ways of starting a program build
 * their argument list and descriptor actions alike; they differ in the standard streams and in
 * whether they wait. A child that is not collected by the waiting code is handed to a detached
 * thread, so its exit status is still picked up.
 */
#include "platform/program.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vk::platform {

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";

// e_ident (16 bytes), e_type (2), e_machine (2): enough to tell what runs where.
constexpr std::size_t kHeadSize = 20;
using Head = std::array<unsigned char, kHeadSize>;

// Reads the first bytes of an open file; gives how many were read or -errno.
ssize_t read_head(int fd, Head& head) {
  // A read may give fewer bytes than asked for, so the loop goes on until the header is full or
  // the file ends. A result below 20 that is not negative therefore means a short file.
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Closes its descriptor at the end of the scope, so the early error returns below need no cleanup
// of their own. A negative value means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Joins two header bytes into a number by the file's byte order: the bytes 3e 00 give 0x003e when
// little, 0x3e00 otherwise. The caller keeps `at` + 1 below the header size.
std::uint16_t half(const Head& h, std::size_t at, bool little) {
  return little ? static_cast<std::uint16_t>(h[at] | (h[at + 1] << 8))
                : static_cast<std::uint16_t>((h[at] << 8) | h[at + 1]);
}

// Collects a child that nobody waits for once it ends, on a thread of its own, so that no
// zombie stays behind while we run on.
void reap_when_it_ends(pid_t pid) {
  // The thread holds its own copy of the pid and outlives this call. Nothing else may wait for the
  // same pid afterwards, since a collected id can be given to another process.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// File actions that leave a started program only the standard streams: whatever this
// process holds open from 3 up (a socket, a lock, a file a library opened without
// close-on-exec) is closed in the child before it runs. With `null_streams` the standard
// streams are /dev/null.
struct OnlyStandardStreams {
  posix_spawn_file_actions_t actions;
  int error = 0;
  // Tells the destructor that init succeeded. Adding an action may still fail after that, and then
  // the actions must be destroyed although `error` is set.
  bool made = false;
  // A constructor cannot return an error, so it stays in `error`, and callers check that before
  // they spawn.
  explicit OnlyStandardStreams(bool null_streams) {
    error = ::posix_spawn_file_actions_init(&actions);
    if (error != 0) return;
    made = true;
    for (int fd = 0; null_streams && fd <= 2 && error == 0; ++fd)
      error = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                 fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Actions run in the child in the order they were added, so the standard streams are in place
    // before everything from 3 up is closed.
    if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  ~OnlyStandardStreams() {
    if (made) ::posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would destroy the same actions a second time.
  OnlyStandardStreams(const OnlyStandardStreams&) = delete;
  OnlyStandardStreams& operator=(const OnlyStandardStreams&) = delete;
};

// A rename changes the folder's entries, not the file's data, so making the new name durable takes
// a flush of the folder itself.
Status fsync_folder(const fs::path& folder) {
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return AppError::io_path(errno, folder);
  if (::fsync(dir.fd) != 0) return AppError::io_path(errno, folder);
  return ok_status();
}

}  // namespace

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink(kSelfExe, ec);
  if (ec) return AppError::io(ec);
  return path;
}

Result<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return AppError::io_path(errno, path);
  return FileIdentity{st.st_dev, st.st_ino};
}

Result<FileIdentity> running_executable_identity() {
  // stat goes through this link to the running file itself instead of looking its path up again,
  // so the answer holds after a rename over that path.
  return file_identity(kSelfExe);
}

bool folder_writable(const fs::path& folder) {
  // Adding an entry to a folder takes both write and search permission.
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

Result<bool> is_native_executable(const fs::path& path) {
  Head own{};
  {
    Fd self{::open(kSelfExe, O_RDONLY | O_CLOEXEC)};
    if (self.fd < 0) return AppError::io_path(errno, kSelfExe);
    if (read_head(self.fd, own) != static_cast<ssize_t>(kHeadSize))
      return AppError::io("could not read the running program's header");
  }
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming ours. The type is then checked on the open descriptor, so the check and
  // the read concern the same file.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return AppError::io_path(errno, path);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return AppError::io_path(errno, path);
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  Head head{};
  ssize_t n = read_head(file.fd, head);
  if (n < 0) return AppError::io_path(static_cast<int>(-n), path);
  if (n != static_cast<ssize_t>(kHeadSize)) return false;
  // Magic, class (4), byte order (5) and version (6) as the running program has them.
  if (std::memcmp(head.data(),
                  "\x7f"
                  "ELF",
                  4) != 0)
    return false;
  if (head[4] != own[4] || head[5] != own[5] || head[6] != own[6]) return false;
  // The byte order was just found equal to our own, so this one flag decodes both headers.
  const bool little = head[5] == 1;
  const std::uint16_t type = half(head, 16, little);
  // Position-independent executables carry the same type as shared objects, so both types have to
  // pass.
  constexpr std::uint16_t kExec = 2, kDyn = 3;
  if (type != kExec && type != kDyn) return false;
  return half(head, 18, little) == half(own, 18, little);
}

Status replace_executable(const fs::path& new_file, const fs::path& target) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return AppError::io_path(errno, target);
  {
    Fd file{::open(new_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return AppError::io_path(errno, new_file);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return AppError::io_path(errno, new_file);
    if (!S_ISREG(st.st_mode)) return AppError::io_path(EINVAL, new_file);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100755 becomes 0755. This comes before the flush and the rename, so the file never stands
    // at `target` with other permissions.
    if (::fchmod(file.fd, old.st_mode & 07777) != 0) return AppError::io_path(errno, new_file);
    if (::fsync(file.fd) != 0) return AppError::io_path(errno, new_file);
  }
  if (::rename(new_file.c_str(), target.c_str()) != 0) return AppError::io_path(errno, target);
  // The new name is in place; a failed folder flush only weakens durability.
  (void)fsync_folder(target.parent_path());
  return ok_status();
}

Result<fs::path> make_private_temp_dir(std::string_view prefix) {
  fs::path base = "/tmp";
  if (const char* t = ::getenv("TMPDIR"); t && *t && fs::path(t).is_absolute()) base = t;
  // With the prefix "x-" and no TMPDIR this is "/tmp/x-XXXXXX"; mkdtemp overwrites the six X in
  // place, so the string then holds the real name.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return AppError::io_path(errno, base);
  return fs::path(pattern);
}

Status make_owner_executable(const fs::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return AppError::io_path(errno, path);
  if (::fchmod(file.fd, 0700) != 0) return AppError::io_path(errno, path);
  return ok_status();
}

Status spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once `words` is complete, because a growing vector would move its
  // strings. `words` must outlive the spawn call.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  OnlyStandardStreams actions(false);
  if (actions.error != 0) return AppError::io_path(actions.error, program);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), &actions.actions, nullptr, argv.data(), environ);
  if (err != 0) return AppError::io_path(err, program);
  reap_when_it_ends(pid);
  return ok_status();
}

Result<ProgramEnd> run_for_a_while(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds patience) {
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  OnlyStandardStreams actions(true);
  if (actions.error != 0) return AppError::io_path(actions.error, program);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), &actions.actions, nullptr, argv.data(), environ);
  if (err != 0) return AppError::io_path(err, program);

  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Asks about the child every 10 ms without blocking. The deadline is tested after the question,
  // so even a patience of zero asks once.
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ProgramEnd end;
      end.ended = true;
      // A child ended by signal 9 gives 137, as a shell would report it.
      end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return end;
    }
    // waitpid gives 0 while the child runs; that and an interrupted call both go on to the
    // deadline test.
    if (done < 0 && errno != EINTR) return AppError::io_path(errno, program);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached only while the child is still uncollected, so the thread is the only one to wait for
  // it.
  reap_when_it_ends(pid);
  return ProgramEnd{};
}

Status run_opener(const std::string& opener, const std::string& target) {
  constexpr std::chrono::milliseconds kPatience{3000};
  // An error here means the opener could not be started or waited for, and it is passed on as it
  // is.
  const ProgramEnd end = VK_TRY(run_for_a_while(opener, {target}, kPatience));
  if (!end.ended || end.exit_code == 0) return ok_status();
  const char* reason = nullptr;
  switch (end.exit_code) {
    case 1:
      reason = "error in command line syntax";
      break;
    case 2:
      reason = "the file or folder does not exist";
      break;
    case 3:
      reason = "a required tool could not be found";
      break;
    case 4:
      reason = "the action failed";
      break;
    default:
      break;
  }
  // For "xdg-open" and code 3 the text is "xdg-open ended with exit code 3: a required tool could
  // not be found"; a code without a reason ends after the number.
  std::string text = opener + " ended with exit code " + std::to_string(end.exit_code);
  if (reason) text += std::string(": ") + reason;
  return AppError::raw(text);
}

}  // namespace vk::platform
