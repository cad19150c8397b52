#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace vk::platform {

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return AppError::io_path(errno, path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return AppError::io_path(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<fs::path> link_target_path(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;  // nothing there yet: the write creates it
      return AppError::io_path(errno, p);
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return AppError::io_path(errno, p);
    if (static_cast<size_t>(n) >= target.size()) return AppError::io_path(ENAMETOOLONG, p);
    target.resize(static_cast<size_t>(n));
    fs::path next(target);
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return AppError::io_path(ELOOP, path);
}

fs::path part_path(const fs::path& path) {
  fs::path p = path;
  p += ".part";
  return p;
}

int write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

Status write_file_atomic(const fs::path& dest, std::string_view bytes, unsigned mode) {
  return write_file_atomic_via(dest, part_path(dest), bytes, mode);
}

Status write_file_atomic_via(const fs::path& dest, const fs::path& temp, std::string_view bytes,
                             unsigned mode) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return AppError::io_path(errno, temp);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return AppError::io_path(err, temp);
  };
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (int err = write_all(fd, bytes.data(), bytes.size())) return fail(err);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return AppError::io_path(err, temp);
  }
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return AppError::io_path(err, dest);
  }
  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<fs::path> set_aside_broken(const fs::path& path) {
  const std::string base = path.string() + ".broken-" + std::to_string(unix_now());
  fs::path target = base;
  for (int i = 1; ::access(target.c_str(), F_OK) == 0 || errno != ENOENT; ++i) {
    if (i > 1000) return AppError::io("no free name to set aside " + path_text(path));
    target = base + "-" + std::to_string(i);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return AppError::io_path(errno, path);
  return target;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utc_time_text(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace vk::platform
