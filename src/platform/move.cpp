/*
 * Moves, copies and flushes file system entries; a move or copy refuses a taken target, and
 * failures come back as an errno value or an AppError. Both renames try one atomic kernel call
 * first and fall back only when its flag is refused. Copies create their target exclusively and
 * undo it when a later step fails, while flushing works from the contents up to the parent folder.
 * Renames, links and copy creations announce themselves through before_step, and the two hooks
 * share one mutex, which is released before a hook runs.
 */
#include "platform/move.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/fs.h"

namespace vk::platform {

namespace {

// Serialises the renames that must check the target by hand, so two of them
// in this process never both find a target free.
std::mutex& checked_rename_mu() {
  static std::mutex mu;
  return mu;
}

// rename() only when nothing stands at `to` (checked under the lock above).
int checked_rename(const char* from, const char* to) {
  // The lock must span both the look and the rename, because a plain rename silently replaces a
  // file at `to`.
  std::lock_guard lock(checked_rename_mu());
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as taken.
  if (::lstat(to, &st) == 0) return EEXIST;
  // Only ENOENT shows that the name is free; after an error such as EACCES nothing is known, so
  // nothing is renamed.
  if (errno != ENOENT) return errno;
  before_step("rename");
  return ::rename(from, to) == 0 ? 0 : errno;
}

int renameat2_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  before_step("rename");
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  return errno;
}

// EINVAL also comes from moving a folder into itself. The fallback then ends in a plain rename
// that fails with EINVAL again, so the caller still gets the right error.
bool flag_refused(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

}  // namespace

int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  int err = renameat2_noreplace(from, to);
  if (err == 0 || !flag_refused(err)) return err;
  // The file system refuses the flag (ntfs-3g, vfat, exFAT, older kernels).
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    before_step("link");
    // link fails with EEXIST on a taken name in one atomic step, so this path needs no lock. Until
    // the unlink below, the file has both names.
    if (::link(from.c_str(), to.c_str()) == 0) {
      before_step("unlink");
      if (::unlink(from.c_str()) != 0) {
        // Saved before the cleanup, which may overwrite errno. Dropping the new name leaves the
        // file under `from`, as it was before the call.
        err = errno;
        ::unlink(to.c_str());
        return err;
      }
      return 0;
    }
    err = errno;
    // These errors are final. Others, such as EPERM, fall through to the checked rename.
    if (err == EEXIST || err == ENOENT || err == EXDEV || err == ENOSPC || err == EROFS) return err;
    // No hard links here either (vfat answers EPERM).
  }
  return checked_rename(from.c_str(), to.c_str());
}

int rename_to_reserved(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int err = renameat2_noreplace(from, to);
  if (err == 0 || !flag_refused(err)) return err;
  return checked_rename(from.c_str(), to.c_str());
}

bool same_file_system(const std::filesystem::path& item, const std::filesystem::path& folder) {
  struct stat a {
  }, b{};
  // The item itself is looked at, but the folder is followed through a link, since entries put in
  // it land where the link leads.
  return ::lstat(item.c_str(), &a) == 0 && ::stat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

int recreate_special(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  // Only the permission, set-id and sticky bits; mknod below gets the type bits added back.
  const mode_t perm = st.st_mode & 07777;
  int rc = -1;
  before_step("create");
  if (S_ISFIFO(st.st_mode))
    rc = ::mkfifo(to.c_str(), perm);
  else if (S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    rc = ::mknod(to.c_str(), (st.st_mode & S_IFMT) | perm, S_ISSOCK(st.st_mode) ? 0 : st.st_rdev);
  else
    return EINVAL;
  return rc == 0 ? 0 : errno;
}

Status copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                           CopyLinks links) {
  struct stat st {};
  int in = -1;
  if (links == CopyLinks::AsLinks) {
    if (::lstat(from.c_str(), &st) != 0) return AppError::io_path(errno, from);
    if (S_ISLNK(st.st_mode)) {
      // Some file systems report size 0 for a link, hence the 4096. readlink adds no terminator
      // and returns the length: a target of 12 bytes gets a 13-byte buffer, which is then cut to
      // 12.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0) return AppError::io_path(errno, from);
      target.resize(static_cast<std::size_t>(n));
      before_step("create");
      if (::symlink(target.c_str(), to.c_str()) != 0) return AppError::io_path(errno, to);
      return {};
    }
    // Non-blocking, and only a regular file is read: a FIFO or device put in
    // the file's place after the look above never holds the copy.
    in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return AppError::io_path(errno, from);
    // The path may name something else since the lstat, so the open file is checked again. From
    // here `st` describes what is really read, and its mode is what the copy is created with.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      int err = S_ISREG(st.st_mode) ? errno : EINVAL;
      ::close(in);
      return AppError::io_path(err, from);
    }
  } else {
    // Non-blocking, so a FIFO put in the file's place cannot hold the open.
    in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return AppError::io_path(errno, from);
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      int err = S_ISREG(st.st_mode) ? errno : EINVAL;
      ::close(in);
      return AppError::io_path(err, from);
    }
  }
  before_step("create");
  // O_EXCL fails with EEXIST on a taken name, a link included. That return must come before `fail`
  // can run, because `fail` unlinks `to` and would delete an entry this call did not make.
  int out =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return AppError::io_path(err, to);
  }
  auto fail = [&](int err, const std::filesystem::path& p) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    return AppError::io_path(err, p);
  };
  // 64 KiB on the stack of the calling thread. A file of 150000 bytes takes two full blocks and
  // one of 18928, and then a read of 0 ends the loop.
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno, from);
    }
    if (n == 0) break;
    if (int err = write_all(out, buf, static_cast<std::size_t>(n)); err != 0) return fail(err, to);
  }
  ::close(in);
  // close can report a write error that was held back until now. Both descriptors are already
  // given up here, so `fail`, which closes them, must not be used.
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return AppError::io_path(err, to);
  }
  return {};
}

Result<std::filesystem::path> make_unique_dir(const std::filesystem::path& parent,
                                              std::string_view prefix) {
  // mkdtemp writes the chosen characters over the six X in place, so `pattern` holds the real path
  // afterwards.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return AppError::io_path(errno, parent);
  // mkdtemp makes the folder 0700; a copy is a livery folder like any other.
  ::chmod(pattern.c_str(), 0755);
  return std::filesystem::path(pattern);
}

void remove_own_tree(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

std::mutex& flush_hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<Status(const std::filesystem::path&)>& flush_hook() {
  static std::function<Status(const std::filesystem::path&)> hook;
  return hook;
}

// fsync of one file or folder, opened without following a link. A file system
// that cannot sync (EINVAL) has nothing to force.
Status sync_one(const std::filesystem::path& p, bool dir) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (dir ? O_DIRECTORY : 0));
  if (fd < 0) return AppError::io_path(errno, p);
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0 && err != EINVAL) return AppError::io_path(err, p);
  return {};
}

Status sync_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return AppError::io_path(ec.value(), dir);
  for (; it != end; it.increment(ec)) {
    if (ec) return AppError::io_path(ec.value(), dir);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return AppError::io_path(errno, it->path());
    if (S_ISDIR(st.st_mode)) {
      // Contents are synced before the folder that lists them; the first failure ends the whole
      // walk.
      if (Status s = sync_tree(it->path()); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (Status s = sync_one(it->path(), false); !s) return s;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen here. Without this check a half-read folder would pass as flushed.
  if (ec) return AppError::io_path(ec.value(), dir);
  return sync_one(dir, true);
}

}  // namespace

Status flush_to_disk(const std::filesystem::path& path) {
  std::function<Status(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(flush_hook_mu());
    // Copied so that the hook runs without the lock and may itself call set_flush_hook.
    hook = flush_hook();
  }
  if (hook) return hook(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return AppError::io_path(errno, path);
  if (S_ISDIR(st.st_mode)) {
    if (Status s = sync_tree(path); !s) return s;
  } else if (S_ISREG(st.st_mode)) {
    if (Status s = sync_one(path, false); !s) return s;
  }
  // The parent is synced last, which makes the entry's name durable as well as its contents. A
  // bare file name has no parent path and lies in the current folder.
  const std::filesystem::path parent =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return sync_one(parent, true);
}

void set_flush_hook(std::function<Status(const std::filesystem::path&)> hook) {
  std::lock_guard lock(flush_hook_mu());
  flush_hook() = std::move(hook);
}

namespace {

std::atomic<bool> step_hook_set{false};
std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

void set_step_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(flush_hook_mu());
  // Read before `hook` is moved from, after which its state is unspecified.
  step_hook_set = static_cast<bool>(hook);
  step_hook() = std::move(hook);
}

void before_step(std::string_view step) {
  // With no hook set, a step costs one atomic load and no lock. Relaxed order is enough because
  // the hook itself is read under the mutex.
  if (!step_hook_set.load(std::memory_order_relaxed)) return;
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(flush_hook_mu());
    hook = step_hook();
  }
  // The hook may have been removed between the flag check and the copy, and calling an empty
  // function would throw.
  if (hook) hook(step);
}

}  // namespace vk::platform
