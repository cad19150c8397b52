// The process-wide memo of local file digests: a file whose size and last write
// time are unchanged is never hashed twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "i18n/error.h"

namespace vk {

class Md5Memo {
 public:
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // last write time, nanoseconds since the Unix epoch
    std::string md5;            // 32 lower-case hex digits
  };

  // The digest stored for `path` when its size and time are still these.
  std::optional<std::string> lookup(const std::filesystem::path& path, std::uint64_t size,
                                    std::int64_t mtime_ns) const;
  void store(const std::filesystem::path& path, Entry entry);
  std::size_t size() const;

 private:
  // Keys are the path's text with its components joined by single separators,
  // looked up without a copy when the path is already written that way.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

// The MD5 of the file as 32 lower-case hex digits, from the memo when the
// file's size and last write time are unchanged, else hashed and remembered.
Result<std::string> local_file_md5(Md5Memo& memo, const std::filesystem::path& path);

// True when `expected` is not empty and equals the file's MD5 ignoring ASCII
// case; false when it differs or the file cannot be read.
bool md5_matches(Md5Memo& memo, const std::filesystem::path& path, std::string_view expected);

// The MD5 of a byte string as 32 lower-case hex digits.
std::string md5_hex(std::string_view bytes);

}  // namespace vk
