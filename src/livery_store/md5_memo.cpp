/*
 * Computes MD5 digests with OpenSSL and remembers those of files by path, size and write time. A
 * file request first reads the file's size and time, then asks the memo, and only on a miss hashes
 * the content and stores the result. Different spellings of a path are brought to one key before
 * the map is searched. The mutex guards the map alone and is not held while hashing, so two
 * threads may hash the same file at once, and the later store wins.
 */
#include "livery_store/md5_memo.h"

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/text.h"
#include "platform/fs.h"

namespace vk {

namespace {

constexpr std::size_t kChunk = 65536;

// High half of the byte first: 0x4F gives "4f".
std::string hex(const unsigned char* bytes, unsigned len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx new_md5() {
  Ctx ctx(EVP_MD_CTX_new());
  if (ctx) EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  return hex(out, len);
}

// Paths are the same key when they are equal component by component: repeated
// separators, a trailing separator and inner "." components do not count.
std::string normalized_key(const std::filesystem::path& p) {
  std::filesystem::path out;
  bool first = true;
  for (const auto& part : p) {
    // A trailing separator shows up as an empty component. "/a//b/./c/" becomes "/a/b/c", while a
    // leading "." stays, as does "..", so "a/../b" and "b" are separate keys.
    if (part.empty() || (part == "." && !first)) continue;
    out /= part;
    first = false;
  }
  return std::move(out).native();
}

// True when the text already is its own key: no repeated separator, no inner
// "." component and no trailing separator (the paths the engine builds).
bool is_normal_text(std::string_view s) {
  // The size test lets the root "/" count as normal.
  if (s.size() > 1 && s.back() == '/') return false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '/') continue;
    if (s[i + 1] == '/') return false;
    // Catches "a/." and "a/./b" but lets names that merely begin with a dot pass, such as "a/.b"
    // or "a/..".
    if (s[i + 1] == '.' && (i + 2 == s.size() || s[i + 2] == '/')) return false;
  }
  return true;
}

// The key of a path: its own text when that is normal, else a normalized copy
// kept in `scratch`.
std::string_view memo_key(const std::filesystem::path& p, std::string& scratch) {
  // The view points into `p` or `scratch`, so both must outlive its use.
  if (is_normal_text(p.native())) return p.native();
  scratch = normalized_key(p);
  return scratch;
}

}  // namespace

std::optional<std::string> Md5Memo::lookup(const std::filesystem::path& path, std::uint64_t size,
                                           std::int64_t mtime_ns) const {
  std::string scratch;
  const std::string_view key = memo_key(path, scratch);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // A stale entry counts as a miss and stays until store() overwrites it.
  if (it == entries_.end() || it->second.size != size || it->second.mtime_ns != mtime_ns)
    return std::nullopt;
  return it->second.md5;
}

void Md5Memo::store(const std::filesystem::path& path, Entry entry) {
  std::string scratch;
  const std::string_view key = memo_key(path, scratch);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end())
    it->second = std::move(entry);
  else
    entries_.emplace(std::string(key), std::move(entry));
}

std::size_t Md5Memo::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string md5_hex(std::string_view bytes) {
  Ctx ctx = new_md5();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish(ctx.get());
}

Result<std::string> local_file_md5(Md5Memo& memo, const std::filesystem::path& path) {
  const platform::EntryInfo info = VK_TRY(platform::entry_info(path, true));
  if (info.kind == platform::EntryKind::None) return AppError::io_path(ENOENT, path);
  const auto size = info.size;
  // Seconds and nanoseconds join into one number: 2 s and 5 ns give 2000000005.
  const std::int64_t mtime_ns = info.modified_sec * 1'000'000'000 + info.modified_nsec;
  if (auto known = memo.lookup(path, size, mtime_ns)) return *known;

  Ctx ctx = new_md5();
  // Size and time were taken before this read, so a file rewritten meanwhile with a new time is
  // stored under the old one and misses next time. A failed read stores nothing.
  VK_CHECK(platform::read_chunks(path, kChunk, [&](std::string_view piece) {
    EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
  }));
  std::string digest = finish(ctx.get());
  memo.store(path, Md5Memo::Entry{size, mtime_ns, digest});
  return digest;
}

bool md5_matches(Md5Memo& memo, const std::filesystem::path& path, std::string_view expected) {
  if (expected.empty()) return false;
  auto digest = local_file_md5(memo, path);
  // A file that cannot be read counts as no match, so remove_installed_files leaves it in place.
  return digest && text::ascii_iequals(*digest, expected);
}

}  // namespace vk
