/*
 * Reads regular files through an object that owns one descriptor, with a limit on the size for
 * whole-file reads. Opening checks the type on the descriptor itself and records size and
 * modification time from that moment. The whole-file functions share one helper and differ in how
 * links are treated and whether the error names the path.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/text.h"
#include "platform/memory.h"

namespace vk::platform {

Result<ReadFile> ReadFile::open(const fs::path& path, Links links) {
  // O_NONBLOCK lets the open return at once on a pipe without a writer, which the type check then
  // turns away.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return AppError::io_errno(errno);
  // From here `file` owns the descriptor, so the error returns below close it.
  ReadFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return AppError::io_errno(errno);
  if (!S_ISREG(st.st_mode)) return AppError::io("not a regular file");
  // Regular files never block; reads go on as usual.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
  file.mtime_ns_ = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return file;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
ReadFile::ReadFile(ReadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), mtime_ns_(other.mtime_ns_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    mtime_ns_ = other.mtime_ns_;
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives 0 at the end of the file when `n` is not 0; an interrupted read is simply repeated.
Result<std::size_t> ReadFile::read_some(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return AppError::io_errno(errno);
  }
}

Result<std::string> ReadFile::read_up_to(std::size_t n) {
  std::string out;
  size_fresh_buffer(out, n);
  std::size_t have = 0;
  while (have < n) {
    const std::size_t got = VK_TRY(read_some(out.data() + have, n - have));
    // The file ended early, so the buffer is cut to what was read.
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

namespace {

Result<std::string> read_whole(const fs::path& path, std::size_t max_bytes, Links links) {
  ReadFile file = VK_TRY(ReadFile::open(path, links));
  if (file.size() > max_bytes) return AppError::io_errno(EFBIG);
  // One byte more than allowed tells a file that grew meanwhile.
  std::string bytes = VK_TRY(file.read_up_to(std::min<std::uint64_t>(file.size(), max_bytes) + 1));
  if (bytes.size() > max_bytes) return AppError::io_errno(EFBIG);
  return bytes;
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  return read_whole(path, max_bytes, Links::Follow);
}

Result<std::string> read_outside_file(const fs::path& path, std::size_t max_bytes, Links links) {
  auto bytes = read_whole(path, max_bytes, links);
  if (bytes) return bytes;
  AppError error = std::move(bytes).error();
  error.detail += ": " + path_text(path);
  return error;
}

}  // namespace vk::platform
