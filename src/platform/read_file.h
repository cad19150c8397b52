// Reading files from outside without surprises: only regular files are read, a
// FIFO or device never blocks the reader, a link is followed only where the
// caller allows it, and sizes are known before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace vk::platform {

namespace fs = std::filesystem;

enum class Links { Follow, Refuse };

// One file open for reading; closed with the object.
class ReadFile {
 public:
  // Opens `path` read-only and non-blocking, then keeps it only when it is a
  // regular file (a FIFO, socket, device or folder gives an Io error "not a
  // regular file" without being read). With Links::Refuse a symbolic link as
  // the last component is refused (ELOOP) instead of followed. Errors carry the
  // system's text without the path.
  static Result<ReadFile> open(const fs::path& path, Links links);

  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  // The size when the file was opened.
  std::uint64_t size() const { return size_; }
  // Last write time as nanoseconds since the Unix epoch (negative before 1970).
  std::int64_t mtime_ns() const { return mtime_ns_; }
  // Up to `n` bytes into `buf`; 0 at the end of the file.
  Result<std::size_t> read_some(char* buf, std::size_t n);
  // Up to `n` bytes (fewer only when the file ends first).
  Result<std::string> read_up_to(std::size_t n);

 private:
  explicit ReadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ns_ = 0;
};

// The whole regular file (links followed) when it holds at most `max_bytes`;
// a larger file is refused before it is read (EFBIG). Errors carry the
// system's text without the path.
Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes);

// The same for a file the client does not own (or one an outsider can put in
// place: a game's file, a marker or state file in a game folder, a backup
// run's manifest), with the link rule chosen by the caller; the errors name
// the path: "<system message> (os error N): <path>", or "not a regular file:
// <path>" for a FIFO, socket, device or folder.
Result<std::string> read_outside_file(const fs::path& path, std::size_t max_bytes, Links links);

}  // namespace vk::platform
