/*
 * Reads and creates a small file kept for its owner alone. A new file is written in full under a
 * temporary name in the same folder, flushed, and then linked to its final name, so a reader finds
 * either no file or all of its bytes.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs.h"

namespace vk::platform {

Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return AppError::io_path(errno, path);
  }
  std::string bytes = VK_TRY(read_file(path));
  return std::optional<std::string>(std::move(bytes));
}

Result<bool> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return AppError::io(ec);
  if (::chmod(dir.c_str(), 0700) != 0) return AppError::io_path(errno, dir);

  std::string tmpl = (dir / ".new-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return AppError::io_path(errno, dir);
  // The error number comes in as an argument, so errno is read before close and unlink can
  // overwrite it.
  auto fail = [&](int err) -> AppError {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return AppError::io_path(err, path);
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (int err = write_all(fd, bytes.data(), bytes.size())) return fail(err);
  if (::fsync(fd) != 0) return fail(errno);
  ::close(fd);
  // link() refuses to replace an existing file, so two writers never swap keys under each other.
  int rc = ::link(tmpl.c_str(), path.c_str());
  // Saved at once, because the unlink below may change errno.
  int err = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return AppError::io_path(err, path);
  }
  // The new name is an entry of the folder, so the folder is flushed too; a failure here does not
  // change the result.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace vk::platform
