#include "platform/trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/held_names.h"
#include "platform/move.h"
#include "platform/own_names.h"
#include "platform/read_file.h"

namespace vk::platform {

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";

namespace fs = std::filesystem;

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

AppError trash_error(const std::string& what, int err) {
  return AppError::io(what + ": " + errno_text(err));
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Creates a folder (mode 0700) unless it exists as a real folder; a link or a
// file there is refused.
bool ensure_private_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensure_trash_dir(const fs::path& dir, bool make_parents) {
  if (make_parents) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
  }
  return ensure_private_dir(dir) && ensure_private_dir(dir / "files") &&
         ensure_private_dir(dir / "info");
}

std::optional<dev_t> device_of(const fs::path& p, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return st.st_dev;
}

// The top directory (mount point) of the file system that holds `dir`.
fs::path top_dir_of(fs::path dir) {
  auto dev = device_of(dir, true);
  if (!dev) return dir;
  while (dir.has_relative_path()) {
    fs::path parent = dir.parent_path();
    auto pdev = device_of(parent, true);
    if (!pdev || *pdev != *dev) break;
    dir = parent;
  }
  return dir;
}

// The trash folders of a top directory: $top/.Trash/$uid when .Trash is a
// sticky folder and no link, and $top/.Trash-$uid.
std::vector<fs::path> top_trash_dirs(const fs::path& top) {
  std::vector<fs::path> out;
  const std::string uid = std::to_string(::getuid());
  struct stat st {};
  const fs::path shared = top / ".Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
    out.push_back(shared / uid);
  out.push_back(top / (".Trash-" + uid));
  return out;
}

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

// The name that `p` gets in files/: its last component without trailing "/".
std::string item_name(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string name = fs::path(s).filename().string();
  if (name.empty() || name == "." || name == "..") name = "item";
  return name;
}

// The stem of the names our keeps give the items of `original` in files/: its
// name, cut where the name of its info file would pass the limit.
std::string item_stem(const fs::path& original) {
  return std::string(text::utf8_prefix(item_name(original), kMaxOwnStem - kInfoSuffix.size()));
}

// Whether `p` is a folder itself, not a link to one.
bool real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fs::path home_trash_dir() {
  const char* x = std::getenv("XDG_DATA_HOME");
  if (x && *x == '/') return fs::path(x) / "Trash";
  return home_dir() / ".local" / "share" / "Trash";
}

std::string trash_encode_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> trash_decode_path(const std::string& text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && val(text[i + 1]) >= 0 && val(text[i + 2]) >= 0) {
      out += static_cast<char>(val(text[i + 1]) * 16 + val(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::string trash_date_text(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::optional<std::int64_t> parse_trash_date(const std::string& text) {
  std::tm tm{};
  int n = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n) != 6)
    return std::nullopt;
  // Some tools add fractions of a second or a zone; the local time holds.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && text.rfind("1969-12-31T23:59:59", 0) != 0)
    return std::nullopt;
  return static_cast<std::int64_t>(t);
}

Result<TrashItem> move_to_trash(const fs::path& path) {
  return move_to_trash_as(path, path);
}

Result<TrashSlot> plan_trash_slot(const fs::path& path, const fs::path& recorded) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return trash_error(path.string(), errno);
  const fs::path original = absolute_of(recorded);

  // The home trash when it lies on the item's file system, else the trash of
  // the file system's top directory.
  TrashSlot slot;
  fs::path& trash_dir = slot.item.trash_dir;
  const fs::path home = home_trash_dir();
  errno = 0;
  const bool home_ok = ensure_trash_dir(home, true);
  const int home_err = home_ok ? 0 : (errno != 0 ? errno : ENOTDIR);
  auto home_dev = device_of(home, true);
  if (home_dev && *home_dev == st.st_dev) {
    if (!home_ok) return trash_error("cannot use the trash folder " + home.string(), home_err);
    trash_dir = home;
    slot.info_path = original.string();
  } else {
    const fs::path top = top_dir_of(absolute_of(path).parent_path());
    for (const fs::path& cand : top_trash_dirs(top)) {
      bool is_shared = cand.parent_path().filename() == ".Trash";
      if (!ensure_trash_dir(cand, false)) {
        if (is_shared) continue;
        return trash_error("cannot use the trash folder " + cand.string(), errno ? errno : EACCES);
      }
      auto dev = device_of(cand, false);
      if (!dev || *dev != st.st_dev) continue;
      trash_dir = cand;
      break;
    }
    if (trash_dir.empty())
      return AppError::io("no trash folder on the file system of " + path.string());
    // Paths in a top-directory trash are relative to the top directory.
    fs::path rel = original.lexically_relative(top);
    const std::string r = rel.string();
    slot.info_path = (!r.empty() && r.rfind("..", 0) != 0) ? r : original.string();
  }

  // Every item gets a name never used before: its own name followed by this
  // process's tag and a random tail. A manifest entry names its item, so a
  // later keep of the same path must never fill a name that an older entry
  // still names once that item was put back: the entry would bring back
  // another version.
  const std::string stem = item_stem(original);
  const std::int64_t now = unix_now();
  slot.item.original = original;
  slot.item.deleted = parse_trash_date(trash_date_text(now)).value_or(now);
  for (int n = 1; n < 100; ++n) {
    slot.item.name = VK_TRY(own_name(stem));
    struct stat taken {};
    if (::lstat(slot.item.info().c_str(), &taken) == 0 ||
        ::lstat(slot.item.file().c_str(), &taken) == 0)
      continue;
    return slot;
  }
  return AppError::io("no free name in the trash for " + path.string());
}

namespace {

// Info files of this process whose item is still on its way into files/.
HeldNames& reserved() {
  static HeldNames names;
  return names;
}

void unreserve(const TrashSlot& slot) {
  reserved().remove(slot.item.info().string());
}

}  // namespace

int reserve_trash_slot(const TrashSlot& slot) {
  const fs::path info = slot.item.info();
  reserved().add(info.string());
  before_step("create");
  int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    unreserve(slot);
    return err;
  }
  before_step("write");
  const std::string text = "[Trash Info]\nPath=" + trash_encode_path(slot.info_path) +
                           "\nDeletionDate=" + trash_date_text(slot.item.deleted) + "\n";
  int err = write_all(fd, text.data(), text.size());
  if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
  ::close(fd);
  if (err != 0) {
    release_trash_slot(slot);
    return err;
  }
  return 0;
}

int fill_trash_slot(const fs::path& path, const TrashSlot& slot) {
  // The name is ours by its info file: no other program puts anything there.
  const int err = rename_to_reserved(path, slot.item.file());
  if (err == 0) unreserve(slot);
  return err;
}

void release_trash_slot(const TrashSlot& slot) {
  before_step("unlink");
  ::unlink(slot.item.info().c_str());
  unreserve(slot);
}

Result<TrashItem> move_to_trash_as(const fs::path& path, const fs::path& recorded) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    TrashSlot slot = VK_TRY(plan_trash_slot(path, recorded));
    int err = reserve_trash_slot(slot);
    if (err == EEXIST) continue;
    if (err != 0) return trash_error("cannot write " + slot.item.info().string(), err);
    err = fill_trash_slot(path, slot);
    if (err == 0) return slot.item;
    release_trash_slot(slot);
    if (err == EEXIST) continue;
    return trash_error("cannot move " + path.string() + " to " + slot.item.file().string(), err);
  }
  return AppError::io("no free name in the trash for " + path.string());
}

namespace {

// An info file holds two short lines; anything far larger is not one.
constexpr std::size_t kMaxTrashInfoBytes = std::size_t(1) << 20;

std::optional<TrashItem> read_info(const fs::path& trash_dir, const fs::path& top,
                                   const fs::path& info_file) {
  // Another program's file: a FIFO or device named like an info file is skipped, never waited on.
  auto bytes = read_regular_file(info_file, kMaxTrashInfoBytes);
  if (!bytes) return std::nullopt;
  const std::string& text = *bytes;
  bool header = false;
  std::optional<std::string> path;
  std::optional<std::int64_t> date;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind('[', 0) == 0) {
      header = line == "[Trash Info]";
    } else if (header && line.rfind("Path=", 0) == 0 && !path) {
      path = trash_decode_path(line.substr(5));
      if (!path) return std::nullopt;
    } else if (header && line.rfind("DeletionDate=", 0) == 0 && !date) {
      date = parse_trash_date(line.substr(13));
    }
    i = j + 1;
  }
  if (!path || path->empty()) return std::nullopt;
  TrashItem item;
  fs::path p(*path);
  item.original = p.is_absolute() ? p : top / p;
  item.deleted = date.value_or(0);
  item.trash_dir = trash_dir;
  std::string name = info_file.filename().string();
  item.name = name.substr(0, name.size() - std::strlen(".trashinfo"));
  return item;
}

}  // namespace

namespace {

struct TrashSource {
  fs::path dir;
  fs::path top;  // for relative paths
  bool must_read;
};

// The home trash, and the top-directory trashes of the file system of `near`
// (its nearest existing folder) when that is another one.
std::vector<TrashSource> trash_sources(const std::optional<fs::path>& near) {
  std::vector<TrashSource> sources{{home_trash_dir(), "/", true}};
  if (near) {
    fs::path p = absolute_of(*near);
    while (!p.empty() && !device_of(p, true)) {
      if (!p.has_relative_path()) break;
      p = p.parent_path();
    }
    auto home_dev = device_of(home_trash_dir(), true);
    auto dev = device_of(p, true);
    if (dev && (!home_dev || *dev != *home_dev)) {
      const fs::path top = top_dir_of(p);
      for (const fs::path& d : top_trash_dirs(top)) sources.push_back({d, top, false});
    }
  }
  return sources;
}

bool is_plain_item_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The trash folder, among those for `near`, that `item_file` names as
// "<trash folder>/files/<a plain name>", when that folder, its files/ and its
// info/ are real folders: a link there would lead elsewhere, as our keeps
// never use such a trash.
std::optional<TrashSource> source_of(const fs::path& item_file, const fs::path& near) {
  const fs::path files = item_file.parent_path();
  if (!is_plain_item_name(item_file.filename().string()) || files.filename() != "files")
    return std::nullopt;
  for (TrashSource& s : trash_sources(near)) {
    if (s.dir != files.parent_path()) continue;
    if (!real_folder(s.dir) || !real_folder(s.dir / "files") || !real_folder(s.dir / "info"))
      return std::nullopt;
    return std::move(s);
  }
  return std::nullopt;
}

fs::path info_of(const TrashSource& source, const fs::path& item_file) {
  return source.dir / "info" / (item_file.filename().string() + std::string(kInfoSuffix));
}

}  // namespace

std::uint64_t seconds_apart(std::int64_t a, std::int64_t b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

bool deleted_near(std::int64_t deleted, std::int64_t time) {
  return seconds_apart(deleted, time) <= static_cast<std::uint64_t>(kTrashZoneShift + 60);
}

Result<std::vector<TrashItem>> list_trash(const std::optional<fs::path>& near) {
  std::vector<TrashItem> items;
  for (const TrashSource& s : trash_sources(near)) {
    const fs::path info_dir = s.dir / "info";
    std::error_code ec;
    if (!fs::exists(s.dir, ec)) continue;
    fs::directory_iterator it(info_dir, ec), end;
    if (ec) {
      if (s.must_read && ec != std::errc::no_such_file_or_directory)
        return AppError::io("cannot read the trash folder " + info_dir.string() + ": " +
                            ec.message());
      continue;
    }
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path f = it->path();
      if (f.extension() != ".trashinfo") continue;
      auto item = read_info(s.dir, s.top, f);
      if (!item) continue;
      struct stat st {};
      if (::lstat(item->file().c_str(), &st) != 0) continue;  // info without its item
      items.push_back(std::move(*item));
    }
  }
  return items;
}

std::optional<TrashItem> trash_item_at(const fs::path& item_file, const fs::path& near) {
  const auto source = source_of(item_file, near);
  if (!source) return std::nullopt;
  auto item = read_info(source->dir, source->top, info_of(*source, item_file));
  struct stat st {};
  if (!item || ::lstat(item->file().c_str(), &st) != 0) return std::nullopt;
  return item;
}

bool drop_orphan_trash_info(const fs::path& item_file, const fs::path& original,
                            std::int64_t time) {
  // Only a name of the form our keeps give an item of this path; any other is
  // another program's, whose item may be on its way in.
  const std::string name = item_file.filename().string();
  const auto own = parse_own_name(name);
  if (!own || own->stem != item_stem(absolute_of(original))) return false;
  struct stat st {};
  if (::lstat(item_file.c_str(), &st) == 0 || errno != ENOENT) return false;
  const auto source = source_of(item_file, original);
  if (!source) return false;
  const fs::path info = info_of(*source, item_file);
  // Its keep still works, in this process (a reservation holds it) or in another.
  if (!reserved().left_behind(own->tag, info.string())) return false;
  if (::lstat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) {
    // Made and not yet written when its maker stopped: ours when it was made
    // right after the entry was recorded.
    if (seconds_apart(static_cast<std::int64_t>(st.st_mtime), time) > 120) return false;
  } else {
    auto item = read_info(source->dir, source->top, info);
    if (!item || item->original != original || !deleted_near(item->deleted, time)) return false;
  }
  if (reserved().holds(info.string())) return false;  // on its way in meanwhile
  before_step("unlink");
  return ::unlink(info.c_str()) == 0;
}

Status restore_from_trash(const TrashItem& item, const fs::path& part) {
  const fs::path src = item.file();
  const fs::path& dst = item.original;
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return trash_error(src.string(), errno);
  int err = rename_noreplace(src, dst);
  if (err == EXDEV) {
    // Another file system: a copy under `part` beside the target, on the disk,
    // then moved into place, so the real name never shows a partial item.
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      fs::copy(src, part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) {
        remove_own_tree(part);
        return AppError::io("cannot copy " + src.string() + ": " + ec.message());
      }
    } else {
      Status copied = copy_file_exclusive(src, part);
      if (!copied) return copied;
    }
    if (Status flushed = flush_to_disk(part); !flushed) {
      remove_own_tree(part);
      return flushed;
    }
    err = rename_noreplace(part, dst);
    if (err != 0) {
      remove_own_tree(part);
      return trash_error("cannot put back " + dst.string(), err);
    }
    sync_folder(dst.parent_path());
    before_step("unlink");
    remove_own_tree(src);
  }
  if (err != 0) return trash_error("cannot put back " + dst.string(), err);
  before_step("unlink");
  ::unlink(item.info().c_str());
  return {};
}

}  // namespace vk::platform
