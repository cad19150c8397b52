// File helpers that every state file goes through.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "i18n/error.h"

namespace vk::platform {

namespace fs = std::filesystem;

// The whole file as bytes; an Io error names the path.
Result<std::string> read_file(const fs::path& path);

// Replaces `dest` so that readers see either the old or the new bytes, never a
// mix: writes `<dest>.part` in the same folder, fsyncs it, renames it over
// `dest` and fsyncs the folder. On failure the part file is removed and `dest`
// is untouched. `mode` is applied to the new file.
Status write_file_atomic(const fs::path& dest, std::string_view bytes, unsigned mode = 0644);
// The same through a temporary file of the caller's choice, in `dest`'s folder.
Status write_file_atomic_via(const fs::path& dest, const fs::path& temp, std::string_view bytes,
                             unsigned mode = 0644);

// Writes every byte to an open file, retrying short writes; gives 0 or the errno.
int write_all(int fd, const void* data, size_t size);

// Renames a file that could not be read or parsed to `<name>.broken-<unix time>`
// beside it (a free name is found when that one is taken), so a new write never
// destroys what the user had. Gives the new path.
Result<fs::path> set_aside_broken(const fs::path& path);

// The file that a write meant for `path` replaces: `path` itself, or, when it is a symbolic
// link, the file its chain of links ends at (which need not exist yet). Writing there (part
// file and rename beside the target) keeps a link the user made, such as a dotfiles set-up.
// Fails for a loop of links or a link that cannot be read.
Result<fs::path> link_target_path(const fs::path& path);

// "<name>.part" in the same folder.
fs::path part_path(const fs::path& path);

// Seconds since the Unix epoch, now.
std::int64_t unix_now();
// Milliseconds since the Unix epoch, now.
std::int64_t unix_now_ms();
// "YYYY-MM-DDTHH:MM:SSZ" of a Unix time.
std::string utc_time_text(std::int64_t unix_seconds);

}  // namespace vk::platform
