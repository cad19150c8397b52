/*
 * Walks one folder without descending into others, deletes the regular files whose extension
 * matches and counts them. The first listing or deletion error ends the walk.
 */
#include "ac_evo/texture_cache.h"

#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "logging/log.h"

namespace vk {

namespace {

namespace fs = std::filesystem;

bool is_texture_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return text::ascii_iequals(ext, "texture") || text::ascii_iequals(ext, "texturemips");
}

}  // namespace

Result<std::uint64_t> clear_texture_cache(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::uint64_t{0};
    return AppError::io_path(ec.value(), folder);
  }
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return AppError::io_path(ec.value(), folder);
    const fs::path& path = it->path();
    if (!is_texture_name(path.filename().string())) continue;
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    // symlink_status looks at the link itself, so a link is not a regular file and stays. An entry
    // whose state can't be read is skipped, not reported.
    if (sec || !fs::is_regular_file(st)) continue;
    if (!fs::remove(path, sec) && sec) return AppError::io_path(sec.value(), path);
    if (!sec) ++count;
  }
  // A failing increment can turn the iterator into the end iterator, which leaves the loop before
  // its own test of ec.
  if (ec) return AppError::io_path(ec.value(), folder);
  return count;
}

}  // namespace vk
