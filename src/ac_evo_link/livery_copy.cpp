/*
 * Builds a livery copy in a hidden folder beside its target and clears away build folders that
 * were left behind. build_livery_copy makes the folder, copies the files that
 * is_copied_livery_file lets through, writes the JSON document last and hands back the folder
 * under its temporary name. remove_abandoned_copy_builds finds leftovers by that name, so
 * copy_build_prefix and copy_build_owner must agree on its form. Both sides share one registry of
 * held folders, which keeps the cleanup away from a build still running in this process.
 */
#include "ac_evo_link/livery_copy.h"

#include <cctype>
#include <system_error>
#include <utility>
#include <vector>

#include "ac_evo_link/external_livery.h"
#include "base/message.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/held_names.h"
#include "platform/move.h"
#include "platform/own_names.h"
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

// "Red" and a GUID starting with 1a2b3c4d give "Red_1a2b3c4d". The GUID must be in canonical lower
// case: copy_build_owner recognises a build folder by these eight lower-case hex digits and would
// pass over one named with capitals.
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
    // The Kelvin sign takes three bytes in UTF-8; two are skipped here and the loop steps over the
    // third. With it folded, a "velmora.lock" spelled with that sign is still kept out of a copy.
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
  // A download on its way in (of any copy of the program) is no livery file yet.
  if (platform::is_own_part_name(name)) return false;
  if (lower.ends_with(".texture") || lower.ends_with(".texturemips")) return false;
  if (share_textures && lower != "livery_thumbnail.png") return false;
  return true;
}

namespace {

// Build folders this process is working on.
platform::HeldNames& building() {
  // One registry for the whole process, created on first use. build_livery_copy enters its folder
  // here, and remove_abandoned_copy_builds asks it before taking a folder away.
  static platform::HeldNames names;
  return names;
}

bool is_lower_hex8(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Files a build folder never holds: the client's own markers are not copied.
bool holds_client_marker(const fs::path& folder) {
  for (const char* marker : {"velmora.toml", "velmora.lock"})
    if (platform::entry_kind_or_none(folder / marker, false) != platform::EntryKind::None)
      return true;
  return false;
}

}  // namespace

std::string copy_build_prefix(const fs::path& target) {
  const fs::path stem =
      platform::part_stem(target.parent_path() / ("." + target.filename().string()));
  return platform::own_name_prefix(stem.filename().string());
}

std::optional<platform::ProcessTag> copy_build_owner(std::string_view name) {
  const auto own = platform::parse_own_name(name);
  if (!own) return std::nullopt;
  // "." + the copy's name + ".part", the name ending in "_" and the GUID's
  // first eight hex digits, or in "~" and eight digits where it was shortened.
  const std::string_view stem = own->stem;
  constexpr std::string_view kPart = ".part";
  // The shortest stem is a dot, the mark with its eight digits, and ".part", 15 characters in all.
  // This guarantees that copy has at least 9 characters, so the subtraction for mark cannot wrap
  // around. For ".Red_1a2b3c4d.part", copy is "Red_1a2b3c4d" with 12 characters, and mark is the
  // "_" at index 3.
  if (stem.size() < 1 + 9 + kPart.size() || stem[0] != '.' || !stem.ends_with(kPart))
    return std::nullopt;
  const std::string_view copy = stem.substr(1, stem.size() - 1 - kPart.size());
  const char mark = copy[copy.size() - 9];
  if ((mark != '_' && mark != '~') || !is_lower_hex8(copy.substr(copy.size() - 8)))
    return std::nullopt;
  return own->tag;
}

void remove_abandoned_copy_builds(const fs::path& livery_folder,
                                  const std::function<bool(std::string_view name)>& recorded) {
  std::error_code ec;
  fs::directory_iterator it(livery_folder, ec), end;
  // Leftovers are collected first and removed after the loop, so the folder does not change under
  // the iterator. If listing breaks off with an error, those found so far are still removed.
  std::vector<fs::path> abandoned;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto owner = copy_build_owner(name);
    if (!owner) continue;
    std::error_code e2;
    // symlink_status does not follow links, so a link to a folder is passed over, as is an entry
    // whose status cannot be read.
    if (!fs::is_directory(it->symlink_status(e2))) continue;  // only folders we built
    if (recorded && recorded(name)) continue;                 // a livery or copy the record knows
    if (holds_client_marker(it->path())) continue;
    if (building().left_behind(*owner, it->path().string())) abandoned.push_back(it->path());
  }
  for (const fs::path& p : abandoned) {
    log::warn(kCopyTarget, "Removing the unfinished livery copy {}", path_text(p));
    platform::remove_own_tree(p);
  }
}

Result<fs::path> build_livery_copy(const fs::path& source, const fs::path& target,
                                   const ojson& document, bool share_textures,
                                   const CopyFileFn& copy_file) {
  const fs::path temp =
      VK_TRY(platform::make_unique_dir(target.parent_path(), copy_build_prefix(target)));
  // Held until the function returns, through copying and any removal after a failure, so that a
  // cleanup running meanwhile in this process does not take the folder for a leftover.
  const platform::HeldNames::Hold held(building(), temp.string());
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
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check of ec. Without this line a partly listed source would pass as a
    // complete copy.
    if (ec) return AppError::io(ec);
    return write_json_pretty(temp / kExternalLiveryFile, document);
  };
  Status done = AppError::raw("");
  // An exception, for instance from copy_file, must not leave the build folder behind either, so
  // it is removed before the exception goes on to the caller.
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
