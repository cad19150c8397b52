#include "ac_evo_link/livery_copy.h"

#include <system_error>
#include <utility>

#include "ac_evo_link/external_livery.h"
#include "base/message.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/move.h"

namespace vk {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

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

Result<fs::path> build_livery_copy(const fs::path& source, const fs::path& target,
                                   const ojson& document, bool share_textures,
                                   const CopyFileFn& copy_file) {
  const fs::path temp = VK_TRY(
      platform::make_unique_dir(target.parent_path(), "." + target.filename().string() + ".part-"));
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
