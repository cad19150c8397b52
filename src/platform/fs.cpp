/*
 * Wraps the system calls that read, replace, remove and inspect files, and turns errno into error
 * values. Replacement runs through PartFile: create makes a uniquely named file, append and
 * overwrite fill it, then commit renames it into place or keep leaves it to the caller. A
 * descriptor in fd_ means the object still owns the part file and discard will delete it; -1 means
 * it was committed, kept, removed or moved to another object. The test hook for part creation is
 * shared between threads and sits behind a mutex.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/own_names.h"
#include "platform/read_file.h"

namespace vk::platform {

Result<std::string> read_file(const fs::path& path) {
  // No string can grow past max_size, so this limit never triggers EFBIG.
  return read_file(path, std::string().max_size());
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return AppError::io_path(errno, path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return AppError::io_path(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each piece is added: a file of exactly max_bytes passes, and a longer one is
    // given up at most one buffer past the limit.
    if (out.size() > max_bytes) {
      ::close(fd);
      return AppError::io_path(EFBIG, path);
    }
  }
  ::close(fd);
  return out;
}

Status read_chunks(const fs::path& path, std::size_t chunk,
                   const std::function<void(std::string_view)>& piece) {
  auto named = [&](AppError e) {
    e.detail += ": " + path_text(path);
    return e;
  };
  auto opened = ReadFile::open(path, Links::Follow);
  if (!opened) return named(std::move(opened).error());
  ReadFile& file = *opened;
  // A buffer of no bytes would make each read return 0, which the loop takes for the end of the
  // file, so a chunk of 0 becomes 1.
  std::vector<char> buf(chunk == 0 ? 1 : chunk);
  for (;;) {
    auto got = file.read_some(buf.data(), buf.size());
    if (!got) return named(std::move(got).error());
    if (*got == 0) break;
    piece(std::string_view(buf.data(), *got));
  }
  return {};
}

Result<fs::path> link_target_path(const fs::path& path) {
  fs::path p = path;
  // The hop limit is what ends a loop of links; without it, two links naming each other would keep
  // this running forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;  // nothing there yet: the write creates it
      return AppError::io_path(errno, p);
    }
    if (!S_ISLNK(st.st_mode)) return p;
    // One byte more than the reported length, so that a full buffer shows the target was cut: a
    // 10-byte target gets 11 bytes and readlink returns 10. Some file systems report a length of 0
    // for links, hence the 255.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return AppError::io_path(errno, p);
    if (static_cast<size_t>(n) >= target.size()) return AppError::io_path(ENAMETOOLONG, p);
    target.resize(static_cast<size_t>(n));
    fs::path next(target);
    // A relative target counts from the folder of the link, not the working directory:
    // /home/a/conf pointing to dots/conf gives /home/a/dots/conf.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return AppError::io_path(ELOOP, path);
}

fs::path part_path(const fs::path& path) {
  // "a/b/" and "a/b/." both become "a/b" and give "a/b.part"; "a/.." has no usable name and gives
  // "a/../.part".
  fs::path p = path;
  // Trailing separators and "." components name the component before them.
  while (!p.empty() && p.has_relative_path() && (p.filename().empty() || p.filename() == "."))
    p = p.parent_path();
  if (p.filename().empty() || p.filename() == "..") return path / ".part";
  return p.parent_path() / (p.filename().string() + ".part");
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

Status sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return AppError::io_path(errno, path);
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // EINVAL is how fsync says that the file does not support syncing, so it passes as success.
  if (err != 0 && err != EINVAL) return AppError::io_path(err, path);
  return {};
}

void sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which open would refuse; "." names the same folder.
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

namespace {

// The write-out of a growing part file is started each time this much more
// has been appended.
constexpr std::uint64_t kWriteBehindBytes = 256 * 1024;

std::mutex& part_hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<int(const fs::path&)>& part_hook() {
  static std::function<int(const fs::path&)> hook;
  return hook;
}

// The hook is copied under the lock and called after it is released, so a hook that calls
// set_part_create_hook does not deadlock.
int part_hook_fault(const fs::path& part) {
  std::function<int(const fs::path&)> hook;
  {
    std::lock_guard lock(part_hook_mu());
    hook = part_hook();
  }
  return hook ? hook(part) : 0;
}

}  // namespace

void set_part_create_hook(std::function<int(const fs::path& part)> hook) {
  std::lock_guard lock(part_hook_mu());
  part_hook() = std::move(hook);
}

Result<PartFile> PartFile::create(const fs::path& dest, unsigned mode) {
  return create_at(dest, part_stem(dest), mode);
}

Result<PartFile> PartFile::create_at(const fs::path& dest, const fs::path& stem, unsigned mode) {
  const fs::path folder = stem.parent_path();
  const std::string stem_name = stem.filename().string();
  // A fresh name each time: another process's part, or a leftover, is never
  // touched. Exclusive and without following links, so nothing that appears at
  // the name is ever written through.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path part = folder / VK_TRY(own_name(stem_name));
    // Errors name the destination: the part's name differs from run to run.
    if (const int fault = part_hook_fault(part); fault != 0) return AppError::io_path(fault, dest);
    // The umask cuts down the mode given to open: 0644 under a umask of 077 would make 0600. The
    // fchmod below sets the exact bits.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      // The name is taken, so the next round draws another; any other failure would only repeat
      // and ends the attempt.
      if (errno == EEXIST) continue;
      return AppError::io_path(errno, dest);
    }
    // A file system without permission bits of its own (vfat, exFAT: the mount
    // decides them) refuses the change; the file is new and ours either way.
    if (::fchmod(fd, mode) != 0 && errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != ENOTSUP) {
      int err = errno;
      ::close(fd);
      ::unlink(part.c_str());
      return AppError::io_path(err, dest);
    }
    return PartFile(dest, part, fd);
  }
  return AppError::io_path(EEXIST, dest);
}

PartFile::PartFile(PartFile&& other) noexcept
    : dest_(std::move(other.dest_)),
      part_(std::move(other.part_)),
      fd_(other.fd_),
      written_(other.written_),
      flushed_(other.flushed_) {
  // With -1 the destructor of the moved-from object does nothing; otherwise it would close the
  // descriptor and delete the part file now owned here.
  other.fd_ = -1;
}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    // The part file held so far must go before its descriptor and name are overwritten, or both
    // would leak.
    discard();
    dest_ = std::move(other.dest_);
    part_ = std::move(other.part_);
    fd_ = other.fd_;
    written_ = other.written_;
    flushed_ = other.flushed_;
    other.fd_ = -1;
  }
  return *this;
}

PartFile::~PartFile() {
  discard();
}

Status PartFile::append(std::string_view bytes) {
  if (fd_ < 0) return AppError::io("the part file is not open: " + path_text(part_));
  if (int err = write_all(fd_, bytes.data(), bytes.size())) {
    // A partly written file is of no use, so it is removed at once; later calls then fail on the
    // closed descriptor. part_ keeps its value, so the error can still name it.
    discard();
    return AppError::io_path(err, part_);
  }
  written_ += bytes.size();
  // Three appends of 100 KiB reach 300 KiB on the third, which passes 256 KiB: the range from 0 to
  // 300 KiB is started and counting resumes from there.
  if (written_ - flushed_ >= kWriteBehindBytes) {
    // Only a hint: where the system cannot, the fsync does it all.
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return {};
}

Status PartFile::overwrite(std::uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return AppError::io("the part file is not open: " + path_text(part_));
  // offset is tested first so that the subtraction cannot wrap below zero. With 100 bytes written,
  // 10 bytes at offset 90 fit and 11 do not.
  if (offset > written_ || bytes.size() > written_ - offset) {
    discard();
    return AppError::io_path(EINVAL, part_);
  }
  // pwrite leaves the file position alone, so a later append still goes on at the end. written_
  // does not change either, as no bytes are added.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      discard();
      return AppError::io_path(err, part_);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status PartFile::close_file(Durability durability) {
  if (fd_ < 0) return AppError::io("the part file is not open: " + path_text(part_));
  if (durability == Durability::Synced && ::fsync(fd_) != 0 && errno != EINVAL) {
    int err = errno;
    discard();
    return AppError::io_path(err, part_);
  }
  int rc = ::close(fd_);
  // Linux releases the descriptor even when close reports an error, so it is never closed twice; a
  // second close could hit a file another thread has just opened.
  fd_ = -1;
  if (rc != 0) {
    int err = errno;
    ::unlink(part_.c_str());
    return AppError::io_path(err, part_);
  }
  return {};
}

// The bytes are synced before the rename, so that after a crash the destination name does not lead
// to data that never reached the disk.
Status PartFile::commit(Durability durability) {
  VK_CHECK(close_file(durability));
  // close_file has already set fd_ to -1, so discard would do nothing here and a failed rename
  // must unlink the part file itself.
  if (::rename(part_.c_str(), dest_.c_str()) != 0) {
    int err = errno;
    ::unlink(part_.c_str());
    return AppError::io_path(err, dest_);
  }
  if (durability == Durability::Synced) sync_folder(dest_.parent_path());
  return {};
}

Result<fs::path> PartFile::keep(Durability durability) {
  VK_CHECK(close_file(durability));
  // With fd_ at -1 the destructor leaves the file alone; moving or removing it is now up to the
  // caller.
  return part_;
}

void PartFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(part_.c_str());
}

// An early return needs no clean-up, since the destructor of part removes what is left. The rename
// replaces a link at dest itself; a caller that wants to keep the link passes the result of
// link_target_path.
Status write_file_atomic(const fs::path& dest, std::string_view bytes, unsigned mode,
                         Durability durability) {
  PartFile part = VK_TRY(PartFile::create(dest, mode));
  VK_CHECK(part.append(bytes));
  return part.commit(durability);
}

// temp_stem must lie in the folder of dest: rename cannot cross file systems, and commit syncs
// only that folder.
Status write_file_atomic_via(const fs::path& dest, const fs::path& temp_stem,
                             std::string_view bytes, unsigned mode) {
  PartFile part = VK_TRY(PartFile::create_at(dest, temp_stem, mode));
  VK_CHECK(part.append(bytes));
  return part.commit();
}

Status rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return AppError::io_path(errno, to);
  return {};
}

Result<bool> remove_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return AppError::io_path(errno, path);
  }
  if (S_ISDIR(st.st_mode)) return AppError::io_path(EISDIR, path);
  if (::unlink(path.c_str()) == 0) return true;
  // Something else removed it between the lstat and the unlink, which counts as nothing there.
  if (errno == ENOENT) return false;
  return AppError::io_path(errno, path);
}

bool remove_empty_folder(const fs::path& path) {
  // rmdir itself refuses a folder with entries, so no separate look is needed that could be out of
  // date by the time of the removal.
  return ::rmdir(path.c_str()) == 0;
}

Result<EntryInfo> entry_info(const fs::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  EntryInfo info;
  if (rc != 0) {
    // ENOTDIR means that a parent in the path is a file, so nothing can stand below it.
    if (errno == ENOENT || errno == ENOTDIR) return info;
    return AppError::io_path(errno, path);
  }
  info.kind = S_ISREG(st.st_mode)   ? EntryKind::File
              : S_ISDIR(st.st_mode) ? EntryKind::Folder
              : S_ISLNK(st.st_mode) ? EntryKind::Link
                                    : EntryKind::Other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.modified_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return info;
}

Result<EntryKind> entry_kind(const fs::path& path, bool follow_links) {
  return VK_TRY(entry_info(path, follow_links)).kind;
}

EntryKind entry_kind_or_none(const fs::path& path, bool follow_links) {
  auto kind = entry_kind(path, follow_links);
  return kind ? *kind : EntryKind::None;
}

bool something_at(const std::string& path, bool follow_links) {
  struct stat st {};
  return (follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

Result<std::FILE*> open_for_append(const fs::path& path, bool truncate) {
  // The "e" in the mode sets close-on-exec, so programs started later do not inherit the log or
  // text file.
  std::FILE* f = std::fopen(path.c_str(), truncate ? "we" : "ae");
  if (!f) return AppError::io_path(errno, path);
  return f;
}

Status random_bytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may give fewer bytes than asked for, so the loop goes on behind those already
  // filled. After an error, out may be partly filled and must not be used.
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<fs::path> set_aside_broken(const fs::path& path) {
  const std::string base = path.string() + ".broken-" + std::to_string(unix_now());
  fs::path target = base;
  // Only ENOENT marks a name as free; another failure to look counts as taken. The names tried are
  // "x.broken-<time>", then the same with "-1", "-2" and so on up to "-1000".
  for (int i = 1; ::access(target.c_str(), F_OK) == 0 || errno != ENOENT; ++i) {
    if (i > 1000) return AppError::io("no free name to set aside " + path_text(path));
    target = base + "-" + std::to_string(i);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return AppError::io_path(errno, path);
  return target;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  // This is wall-clock time, which can jump when the system clock is set, so differences between
  // two calls may be negative.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vk::platform
