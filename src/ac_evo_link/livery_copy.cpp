#include "ac_evo_link/livery_copy.h"

#include <cctype>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "ac_evo_link/external_livery.h"
#include "base/message.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/move.h"
#include "platform/process.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* kCopyTarget = "velmora_korrivane_lib::ac_evo";

Result<ojson> read_external_livery_for_rewrite(const fs::path& path) {
  const std::string bytes = VK_TRY(read_external_livery_bytes(path));
  StrictJsonOptions options;
  options.bom = StrictJsonOptions::Bom::Skip;
  options.repeats = StrictJsonOptions::Repeats::LastWins;
  options.max_depth = kMaxExternalLiveryDepth;
  auto parsed = parse_strict_json(bytes, options);
  if (!parsed)
    return AppError::of(Message("backend.error.invalidFile")
                            .path("path", path)
                            .text("error", parsed.error().detail));
  return std::move(parsed).value();
}

std::string copy_folder_name(std::string_view folder_name, std::string_view canonical_guid) {
  return std::string(folder_name) + "_" + std::string(canonical_guid.substr(0, 8));
}

namespace {

// Lower case for comparing with ASCII names. Of all characters only the Kelvin
// sign lower-cases to an ASCII letter ("k"), so it is folded here too.
std::string lower_for_match(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return text::ascii_lower(out);
}

}  // namespace

bool is_copied_livery_file(std::string_view name, bool share_textures) {
  if (name == kExternalLiveryFile) return false;
  const std::string lower = lower_for_match(name);
  if (lower == "velmora.toml" || lower == "velmora.lock") return false;
  if (lower.ends_with(".texture") || lower.ends_with(".texturemips")) return false;
  if (share_textures && lower != "livery_thumbnail.png") return false;
  return true;
}

namespace {

// Build folders this process is working on.
std::mutex& building_mu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& building() {
  static std::set<std::string> set;
  return set;
}

bool is_build_tail(std::string_view tail) {
  if (tail.size() != 6) return false;
  for (char c : tail)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::optional<long> copy_build_owner(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const std::size_t at = name.rfind(".part-");
  if (at == std::string_view::npos || at < 2) return std::nullopt;
  std::string_view rest = name.substr(at + 6);
  if (is_build_tail(rest)) return 0L;  // the older form
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 12 ||
      !is_build_tail(rest.substr(dash + 1)))
    return std::nullopt;
  long pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

void remove_abandoned_copy_builds(const fs::path& livery_folder) {
  std::error_code ec;
  fs::directory_iterator it(livery_folder, ec), end;
  std::vector<fs::path> abandoned;
  for (; !ec && it != end; it.increment(ec)) {
    const auto owner = copy_build_owner(it->path().filename().string());
    if (!owner) continue;
    std::error_code e2;
    if (!fs::is_directory(it->symlink_status(e2))) continue;  // only folders we built
    if (*owner == platform::own_pid()) {
      std::lock_guard lock(building_mu());
      if (building().count(it->path().string()) > 0) continue;
    } else if (*owner != 0 && platform::process_alive(*owner)) {
      continue;
    }
    abandoned.push_back(it->path());
  }
  for (const fs::path& p : abandoned) {
    log::warn(kCopyTarget, "Removing the unfinished livery copy {}", path_text(p));
    platform::remove_own_tree(p);
  }
}

Result<fs::path> build_livery_copy(const fs::path& source, const fs::path& target,
                                   const ojson& document, bool share_textures,
                                   const CopyFileFn& copy_file) {
  const fs::path temp = VK_TRY(platform::make_unique_dir(
      target.parent_path(),
      "." + target.filename().string() + ".part-" + std::to_string(platform::own_pid()) + "-"));
  {
    std::lock_guard lock(building_mu());
    building().insert(temp.string());
  }
  struct Unmark {
    const fs::path& p;
    ~Unmark() {
      std::lock_guard lock(building_mu());
      building().erase(p.string());
    }
  } unmark{temp};
  auto work = [&]() -> Status {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return AppError::io(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return AppError::io(ec);
      const fs::file_status st = it->symlink_status(ec);
      if (ec) return AppError::io(ec);
      if (!fs::is_regular_file(st)) continue;  // folders and links stay behind
      const std::string name = it->path().filename().string();
      if (!is_copied_livery_file(name, share_textures)) continue;
      const Status copied = copy_file ? copy_file(it->path(), temp / name)
                                      : platform::copy_file_exclusive(it->path(), temp / name,
                                                                      platform::CopyLinks::Refuse);
      if (!copied) return copied;
    }
    if (ec) return AppError::io(ec);
    return write_json_pretty(temp / kExternalLiveryFile, document);
  };
  Status done = AppError::raw("");
  try {
    done = work();
  } catch (...) {
    platform::remove_own_tree(temp);
    throw;
  }
  if (!done) {
    platform::remove_own_tree(temp);
    return std::move(done).error();
  }
  return temp;
}

}  // namespace vk
