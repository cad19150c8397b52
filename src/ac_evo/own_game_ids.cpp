/*
 * Finds installed saved cars whose game id in the GUID map is shared with other users and gives
 * each a fresh random one. give_own_game_ids collects the candidates from a first look at the map
 * and stops there when there are none or the game runs. change_one then handles each on its own:
 * under the map locks it checks the id again, renames the preview files and writes the map last.
 * If a rename or that write fails, undo_renames tries to take the finished renames back.
 */
#include "ac_evo/own_game_ids.h"

#include <cstdio>
#include <system_error>

#include "ac_evo/guid_map.h"
#include "ac_evo/proto.h"
#include "base/text.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmora_korrivane_lib::ac_evo";

// The file name as UTF-8, or nothing when there is none or it is not UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& p) {
  if (!p.has_filename()) return std::nullopt;
  std::string name = p.filename().string();
  if (sanitize_utf8(name) != name) return std::nullopt;
  return name;
}

// Component by component: doubled separators and "." parts make no difference.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

// The map with the first entry for `hash` replaced by (hash, new_id); every
// other field written anew in order. Fixed-width top-level fields are refused.
Result<std::string> rewrite_map(std::string_view bytes, std::uint64_t hash,
                                std::string_view new_id) {
  auto top = proto::parse_proto(bytes);
  if (!top) return unknown_guid_map_format();
  std::string out;
  bool replaced = false;
  for (const proto::ProtoField& f : *top) {
    if (const auto* v = std::get_if<proto::Varint>(&f.value)) {
      proto::append_varint(out, static_cast<std::uint64_t>(f.number) << 3);
      proto::append_varint(out, v->value);
    } else if (const auto* b = std::get_if<proto::Bytes>(&f.value)) {
      // Only the first match is replaced, because game_id_for_hash also answers from the first;
      // later entries with the same hash are copied through.
      if (!replaced && f.number == 1) {
        if (auto entry = proto::parse_proto(b->value)) {
          auto h = proto::find_field<proto::Varint>(*entry, 1);
          // An entry without a hash field is still compared, as parse_guid_map accepts it too; a
          // hash of another wire type never matches.
          const bool has_hash = h.found() || h.state == proto::Lookup::Absent;
          if (has_hash && h.kind.value == hash) {
            auto body = proto::encode_guid_map_entry(hash, new_id);
            if (!body) return unknown_guid_map_format();
            proto::append_proto_field(out, 1, *body);
            replaced = true;
            continue;
          }
        }
      }
      proto::append_proto_field(out, f.number, b->value);
    } else {
      return unknown_guid_map_format();
    }
  }
  return out;
}

// Gives nothing when there is nothing to change (no usable name, no map, no entry, id not shared),
// and a result with an error when a step fails.
std::optional<OwnGameIdResult> change_one(const fs::path& path, const AcEvoFolders& folders,
                                          const RenameFn& rename) {
  OwnGameIdResult result;
  result.car = path.has_filename() ? sanitize_utf8(path.filename().string()) : std::string();
  auto name = utf8_file_name(path);
  if (!name) return std::nullopt;
  auto failed = [&](const AppError& e) {
    result.error = to_message(e);
    return result;
  };

  // The process mutex comes before the lock file, and both are held until return, so no other
  // writer that takes them can change the map between the read and the write.
  std::lock_guard lock(guid_map_mutex());
  auto shared = lock_guid_map(folders.guid_map);
  if (!shared) return failed(shared.error());
  auto bytes = read_guid_map_bytes(folders.guid_map);
  if (!bytes) {
    std::error_code ec;
    // The link itself is looked at, so a dangling link is reported as an error and only a missing
    // name means there is nothing to do.
    if (fs::symlink_status(folders.guid_map, ec).type() == fs::file_type::not_found)
      return std::nullopt;
    return failed(bytes.error());
  }
  auto entries = proto::parse_guid_map(*bytes);
  if (!entries) return failed(unknown_guid_map_format());
  const std::uint64_t hash = proto::saved_car_hash(*name);
  auto old_id = game_id_for_hash(*entries, hash);
  // Checked again under the locks, since the id may have changed after the candidates were
  // collected.
  if (!old_id || !game_id_is_shared(path, *old_id)) return std::nullopt;
  const std::string new_id = new_game_id(*entries);

  // Built before any rename, so a map that cannot be rewritten leaves the previews alone.
  auto rewritten = rewrite_map(*bytes, hash, new_id);
  if (!rewritten) return failed(rewritten.error());

  RenameList renames;
  for (const char* ext : {"texture", "texturemips"}) {
    const fs::path from = folders.thumbnails / (*old_id + "." + ext);
    const fs::path to = folders.thumbnails / (new_id + "." + ext);
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(from, ec))) continue;
    if (const std::error_code err = rename(from, to)) {
      undo_renames(renames, rename);
      return failed(AppError::io_path(err.value(), from));
    }
    renames.emplace_back(from, to);
  }
  if (auto written = write_guid_map(folders.guid_map, *rewritten); !written) {
    undo_renames(renames, rename);
    return failed(written.error());
  }
  result.old_id = *old_id;
  result.new_id = new_id;
  return result;
}

}  // namespace

bool game_id_is_shared(const fs::path& saved_car, std::string_view game_id) {
  const std::string name = utf8_file_name(saved_car).value_or(std::string());
  const auto guid = saved_car_guid(name);
  // The file name keeps its own letter case, so this comparison ignores case; the visual id below
  // is already lower case and must match exactly.
  if (game_id.size() == 36 && guid && text::ascii_iequals(*guid, game_id)) return true;
  const auto visual = read_visual_id(saved_car);
  return visual && *visual == game_id;
}

std::error_code rename_file(const fs::path& from, const fs::path& to) {
  Status moved = platform::rename(from, to);
  // A failure without an errno becomes EIO, because a zero code would read as success.
  if (!moved)
    return {moved.error().os_error ? moved.error().os_error : EIO, std::generic_category()};
  return {};
}

void undo_renames(const RenameList& renames, const RenameFn& rename) {
  for (auto it = renames.rbegin(); it != renames.rend(); ++it) {
    if (const std::error_code err = rename(it->second, it->first)) {
      log::warn(kTarget, "Could not rename {} back: {}", path_text(it->second),
                error_text(AppError::io_errno(err.value())));
    }
  }
}

OwnGameIdsOutcome give_own_game_ids(const std::vector<fs::path>& installed_saved_cars,
                                    const AcEvoFolders& folders, const OwnGameIdHooks& hooks) {
  std::vector<fs::path> candidates;
  for (const fs::path& path : installed_saved_cars) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) continue;
    bool seen = false;
    // Two spellings of one path must count once, or the count given for a running game would be
    // too high.
    for (const fs::path& c : candidates) seen = seen || same_path(c, path);
    if (seen) continue;
    const std::string name = utf8_file_name(path).value_or(std::string());
    auto game_id = saved_car_game_id(folders.guid_map, name);
    if (game_id && game_id_is_shared(path, *game_id)) candidates.push_back(path);
  }
  OwnGameIdsOutcome outcome;
  if (candidates.empty()) return outcome;

  const bool running =
      hooks.game_running ? hooks.game_running() : platform::process_running(kAcEvoExecutable);
  if (running) {
    outcome.kind = OwnGameIdsOutcome::Kind::GameRunning;
    outcome.count = candidates.size();
    return outcome;
  }
  for (const fs::path& path : candidates) {
    // Nothing is added for a car that turned out to need no change, so there can be fewer results
    // than candidates.
    if (auto r = change_one(path, folders, hooks.rename ? hooks.rename : RenameFn(rename_file)))
      outcome.results.push_back(std::move(*r));
  }
  return outcome;
}

}  // namespace vk
