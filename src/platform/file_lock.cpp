#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace vk::platform {

namespace fs = std::filesystem;

namespace {

// The lock files this process holds or waits for.
struct Holding {
  int fd = -1;
  std::thread::id owner;
  int depth = 0;  // takings by `owner` not yet given back
  int waiting = 0;
};

struct Table {
  std::mutex mu;
  std::condition_variable freed;
  std::map<std::string, Holding> held;
};

Table& table() {
  static Table t;
  return t;
}

std::string key_of(const fs::path& lock_file) {
  std::error_code ec;
  fs::path abs = fs::absolute(lock_file, ec);
  if (ec) abs = lock_file;
  return abs.lexically_normal().string();
}

}  // namespace

fs::path FileLock::lock_path_for(const fs::path& record) {
  return record.parent_path() / ("." + record.filename().string() + ".lock");
}

Result<FileLock> FileLock::acquire_for(const fs::path& record) {
  return acquire(lock_path_for(record));
}

Result<FileLock> FileLock::acquire(const fs::path& lock_file) {
  std::string key = key_of(lock_file);
  Table& t = table();
  std::unique_lock lk(t.mu);
  {
    Holding& h = t.held[key];
    if (h.depth > 0 && h.owner == std::this_thread::get_id()) {
      ++h.depth;
      return FileLock(std::move(key));
    }
    ++h.waiting;
  }
  // Another thread of ours holds it: wait for it here, not in flock, where two
  // threads of one process could not tell each other apart.
  t.freed.wait(lk, [&] { return t.held[key].depth == 0; });
  Holding& h = t.held[key];
  --h.waiting;
  h.owner = std::this_thread::get_id();
  h.depth = 1;
  lk.unlock();

  int err = 0;
  const int fd =
      ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    err = errno;
  } else if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = S_ISREG(st.st_mode) ? errno : EINVAL;  // only a plain file serves as a lock file
    ::close(fd);
  } else {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // A file system that cannot lock at all: only our own threads are kept
      // apart there, as before any lock file.
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP) break;
      err = errno;
      ::close(fd);
      break;
    }
  }

  lk.lock();
  Holding& mine = t.held[key];
  if (err != 0) {
    mine.depth = 0;
    mine.owner = std::thread::id();
    if (mine.waiting == 0) t.held.erase(key);
    t.freed.notify_all();
    return AppError::io_path(err, lock_file);
  }
  mine.fd = fd;
  return FileLock(std::move(key));
}

FileLock::FileLock(FileLock&& other) noexcept : key_(std::move(other.key_)) {
  other.key_.clear();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (key_.empty()) return;
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.held.find(key_);
  key_.clear();
  if (it == t.held.end() || it->second.depth == 0) return;
  Holding& h = it->second;
  if (--h.depth > 0) return;
  if (h.fd >= 0) {
    ::flock(h.fd, LOCK_UN);
    ::close(h.fd);
  }
  h.fd = -1;
  h.owner = std::thread::id();
  if (h.waiting == 0)
    t.held.erase(it);
  else
    t.freed.notify_all();
}

}  // namespace vk::platform
