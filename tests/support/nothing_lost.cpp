/*
 * The constructor takes a snapshot of path and MD5, and `lost()` later looks for each recorded
 * file by its bytes, not just by its name. A file is settled by the first place that has it: its
 * old path, a declared removal, a run's manifest, the Trash, and last, if allowed, an unlisted
 * copy in a run. Checking changes neither the snapshot nor the allowances, so one guard can be
 * checked after several steps in a row.
 */
#include "support/nothing_lost.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "platform/trash.h"
#include "safekeep/manifest.h"

namespace vk::test {

namespace fs = std::filesystem;

std::string file_md5(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and fails the stream, yet its bytes still count, so
    // `gcount` decides and not the stream state.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half first, so a byte 0x3f becomes "3f".
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

namespace {

// `lstat` looks at the link itself, so a link to a file with the right bytes does not pass as the
// file.
bool is_regular_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The parts of `path` below `base`, when `base` leads it (equal gives an empty list).
std::optional<std::vector<std::string>> below(const fs::path& path, const fs::path& base) {
  const auto p = path_parts(path.string());
  const auto b = path_parts(base.string());
  // The size test must come first: `std::equal` gets no end for `p` and would read past a shorter
  // path.
  if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

// With no parts the base comes back unchanged, which is the case where an entry names the file
// itself.
fs::path join(fs::path base, const std::vector<std::string>& parts) {
  for (const auto& part : parts) base /= part;
  return base;
}

bool matches(const fs::path& candidate, const std::string& md5) {
  return is_regular_no_follow(candidate) && file_md5(candidate) == md5;
}

}  // namespace

NothingLost::NothingLost(std::vector<fs::path> roots, fs::path backups)
    : backups_(std::move(backups)) {
  for (const auto& root : roots) {
    // A root that cannot be opened, such as a missing one, sets `ec` and records nothing instead
    // of throwing.
    std::error_code ec;
    if (is_regular_no_follow(root)) {
      files_[root] = file_md5(root);
      continue;
    }
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (is_regular_no_follow(it->path())) files_[it->path()] = file_md5(it->path());
  }
}

void NothingLost::allow_removed(const fs::path& path) {
  allowed_.push_back(path);
}

void NothingLost::allow_removed_if(std::function<bool(const fs::path&)> pred) {
  allowed_if_.push_back(std::move(pred));
}

bool NothingLost::declared(const fs::path& path) const {
  // An allowed path covers itself as well as what lies below it.
  for (const auto& a : allowed_)
    if (below(path, a)) return true;
  for (const auto& pred : allowed_if_)
    if (pred(path)) return true;
  return false;
}

bool NothingLost::found_in_runs(const fs::path& path, const std::string& md5) const {
  for (const fs::path& run : list_backup_dirs(backups_)) {
    auto m = read_manifest(run);
    if (!m) continue;
    for (const Entry& e : m->entries) {
      if (e.kept != KeptIn::Folder || !e.backup) continue;
      auto rest = below(path, e.path);
      // A folder entry vouches for the files below it, a file entry for its own path only. With a
      // folder entry for /w/skins, the file /w/skins/a.png is looked for as a.png inside that
      // entry's kept copy.
      if (!rest || (!rest->empty() && !e.dir)) continue;
      if (matches(join(run / *e.backup, *rest), md5)) return true;
    }
  }
  return false;
}

bool NothingLost::found_unlisted(const fs::path& path, const std::string& md5) const {
  for (const fs::path& run : list_backup_dirs(backups_)) {
    std::error_code ec;
    // The same name is not enough; the bytes must match too, at any depth of the run.
    for (fs::recursive_directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == path.filename() && matches(it->path(), md5)) return true;
  }
  return false;
}

bool NothingLost::found_in_trash(const fs::path& path, const std::string& md5) const {
  auto items = platform::list_trash(path.parent_path());
  if (!items) return false;
  for (const auto& item : *items) {
    // The trashed item may be the file or a folder above it; in the second case the file is looked
    // for at the same relative place inside the item.
    auto rest = below(path, item.original);
    if (rest && matches(join(item.file(), *rest), md5)) return true;
  }
  return false;
}

std::vector<std::string> NothingLost::lost() const {
  std::vector<std::string> out;
  for (const auto& [path, md5] : files_) {
    // A file overwritten in place no longer matches, so its old bytes must turn up in one of the
    // other places.
    if (matches(path, md5) || declared(path)) continue;
    if (found_in_runs(path, md5) || found_in_trash(path, md5)) continue;
    if (allow_unlisted_ && found_unlisted(path, md5)) continue;
    out.push_back(path.string() + " (md5 " + md5 + ")");
  }
  return out;
}

::testing::AssertionResult NothingLost::check() const {
  const auto missing = lost();
  if (missing.empty()) return ::testing::AssertionSuccess();
  auto r = ::testing::AssertionFailure() << "lost files:";
  for (const auto& m : missing) r << "\n  " << m;
  return r;
}

}  // namespace vk::test
