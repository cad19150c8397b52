// File helpers that every state file goes through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vk::platform {

namespace fs = std::filesystem;

// The whole file as bytes; an Io error names the path. With `max_bytes`, a
// longer file fails with EFBIG.
Result<std::string> read_file(const fs::path& path);
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes);

// How far a commit of a part file goes before it returns.
enum class Durability {
  // The bytes and then the rename are on the disk (fsync of the file, then of
  // its folder): for the user's files and the state files that record them.
  Synced,
  // Renamed over the destination in one step, so readers see the old or the
  // new bytes whole, but left to the system's write-back: a crash soon after
  // may bring back the old file, or leave none or an empty one where there was
  // none. Only for a file that a later run writes again from data held
  // elsewhere, and whose loss or emptiness its readers take as "not known".
  Unsynced,
};

// A new file written under a part name beside its destination and then moved
// over it in one step. The part name is this process's own (own_names.h):
// "<name>.part-<tag>-<six random characters>", created exclusively and
// without following links, so two processes writing one destination never
// share a part file, nothing already there is removed or written through, and
// no byte is ever written outside the destination's folder. A PartFile that is
// neither committed nor kept is removed when it goes; a leftover of a killed
// process is taken back by remove_leftover_parts once that process is proved
// gone.
class PartFile {
 public:
  // Creates a per-process part file named after `part_stem(dest)`, or after
  // `stem` (a path in `dest`'s folder) when given.
  static Result<PartFile> create(const fs::path& dest, unsigned mode = 0644);
  static Result<PartFile> create_at(const fs::path& dest, const fs::path& stem,
                                    unsigned mode = 0644);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Adds bytes at the end. Past every few hundred kilobytes the system is asked
  // to start writing them out, so a large file's fsync finds little left to do.
  Status append(std::string_view bytes);
  // Writes over bytes already appended, from `offset` on; they must end
  // within what was appended (a format that fills in a header once the data
  // after it is written). On failure the part file is gone.
  Status overwrite(std::uint64_t offset, std::string_view bytes);
  // fsync, close, rename over the destination, fsync the folder (Synced); or
  // close and rename only (Unsynced). On failure the part file is gone and the
  // destination is as it was.
  Status commit(Durability durability = Durability::Synced);
  // fsync (Synced only) and close, leaving the part file for the caller to
  // move. On failure the part file is gone.
  Result<fs::path> keep(Durability durability = Durability::Synced);
  // Closes and removes the part file (nothing when already committed or kept).
  void discard();

  const fs::path& part() const { return part_; }
  const fs::path& dest() const { return dest_; }

 private:
  PartFile(fs::path dest, fs::path part, int fd)
      : dest_(std::move(dest)), part_(std::move(part)), fd_(fd) {}
  Status close_file(Durability durability);
  fs::path dest_;
  fs::path part_;
  int fd_ = -1;
  std::uint64_t written_ = 0;  // bytes appended
  std::uint64_t flushed_ = 0;  // bytes whose write-out has been started
};

// Tests only: called with the path of each part file about to be created; a
// non-zero errno fails that creation with it (a part file that cannot be made).
// An empty function restores the real behaviour.
void set_part_create_hook(std::function<int(const fs::path& part)> hook);

// Replaces `dest` so that readers see either the old or the new bytes, never a
// mix: writes a PartFile in the same folder, fsyncs it, renames it over `dest`
// and fsyncs the folder (the fsyncs only when Synced). On failure the part file
// is removed and `dest` is untouched. `mode` is applied to the new file.
Status write_file_atomic(const fs::path& dest, std::string_view bytes, unsigned mode = 0644,
                         Durability durability = Durability::Synced);
// The same through a per-process temporary file named after `temp_stem`, in
// `dest`'s folder.
Status write_file_atomic_via(const fs::path& dest, const fs::path& temp_stem,
                             std::string_view bytes, unsigned mode = 0644);

// Hands the bytes of the regular file (links followed) to `piece` in chunks of
// at most `chunk` bytes; a FIFO, socket, device or folder is an Io error "not a
// regular file: <path>", never a wait.
Status read_chunks(const fs::path& path, std::size_t chunk,
                   const std::function<void(std::string_view)>& piece);

// Writes every byte to an open file, retrying short writes; gives 0 or the errno.
int write_all(int fd, const void* data, size_t size);

// fsyncs a regular file, opened without following a link; a file system that
// cannot sync is not a failure.
Status sync_file(const fs::path& path);

// fsyncs a folder, so the renames and removals done in it survive a crash; a
// file system that cannot sync a folder is not a failure.
void sync_folder(const fs::path& folder);

// Renames `from` onto `to` (replacing a file there) without following links; an
// Io error names `to`.
Status rename(const fs::path& from, const fs::path& to);
// Removes a file or a link (never what it points to) and never a folder; gives
// whether something was there.
Result<bool> remove_file(const fs::path& path);

// Removes an empty folder; a folder with anything in it stays (false).
bool remove_empty_folder(const fs::path& path);

enum class EntryKind { None, File, Folder, Link, Other };
// What is at `path`: with `follow_links` the kind of a link's target (None for a
// dangling one), else Link for a link itself.
Result<EntryKind> entry_kind(const fs::path& path, bool follow_links);
// entry_kind where a failure to look counts as nothing there.
EntryKind entry_kind_or_none(const fs::path& path, bool follow_links);
// Whether anything stands at a path given as text (a dangling link counts only
// without `follow_links`; a failure to look counts as nothing). Builds no path
// object, for listings that look at hundreds of thousands of paths.
bool something_at(const std::string& path, bool follow_links);

struct EntryInfo {
  EntryKind kind = EntryKind::None;
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;   // last change of the content, Unix seconds
  std::int64_t modified_nsec = 0;  // and nanoseconds within that second
};
// The kind, size and change time of what is at `path` (kind None, no error,
// when nothing is there).
Result<EntryInfo> entry_info(const fs::path& path, bool follow_links);

// Opens a text file for appending (or emptied first with `truncate`), closed
// on exec; the caller owns the FILE.
Result<std::FILE*> open_for_append(const fs::path& path, bool truncate);

// Fills `out` with bytes from the kernel's random source.
Status random_bytes(void* out, size_t size);

// Renames a file that could not be read or parsed to `<name>.broken-<unix time>`
// beside it (a free name is found when that one is taken), so a new write never
// destroys what the user had. Gives the new path.
Result<fs::path> set_aside_broken(const fs::path& path);

// The file that a write meant for `path` replaces: `path` itself, or, when it is a symbolic
// link, the file its chain of links ends at (which need not exist yet). Writing there (part
// file and rename beside the target) keeps a link the user made, such as a dotfiles set-up.
// Fails for a loop of links or a link that cannot be read.
Result<fs::path> link_target_path(const fs::path& path);

// "<name>.part" in the same folder; a path without a file name (a trailing
// slash, "..") gets "<path>/.part" so the part never lands outside it. The
// stem of the per-process part names (part_stem in own_names.h); the bare name
// is what an older client wrote.
fs::path part_path(const fs::path& path);

// Seconds since the Unix epoch, now.
std::int64_t unix_now();
// Milliseconds since the Unix epoch, now.
std::int64_t unix_now_ms();

}  // namespace vk::platform
