/*
 * Compares the files of a livery with the disk and sums the result up in one livery status.
 * evaluate_livery_file judges a single file by its url, its presence and its MD5, and
 * evaluate_file_list does so for a whole list. For ACC, evaluate_dds_files builds on both: it
 * settles which DDS files on disk may stay and which are still to be made from their PNGs. The PNG
 * states must be known before any DDS file is judged, and summarize_livery_status comes last
 * because it reads the finished lists.
 */
#include "sync/detail/file_state.h"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/text.h"
#include "livery_store/meta.h"
#include "platform/own_names.h"
#include "settings/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// Text made up only of whitespace gives an empty string, which evaluate_dds_files takes as a
// missing folder name.
std::string trim_ws(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

FileState file_state_with(const std::string& name, const File& file, const fs::path& local_path,
                          FileStatus status, Message message) {
  FileState s;
  s.name = name;
  s.file = file;
  s.status = status;
  s.status_message = std::move(message);
  s.local_path = local_path;
  return s;
}

Message io_message(const std::error_code& ec) {
  return to_message(AppError::io(ec));
}

}  // namespace

// The ticks are those of the file clock, so they are only good for comparing one file time with
// another. A missing file and one whose time cannot be read both give nullopt.
std::optional<std::int64_t> last_write_ticks(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(t.time_since_epoch().count());
}

// The checks run from cheap to costly: the MD5 is computed only for a file that exists and that
// the service has a url for. An error while looking at the path or reading the file gives Failed
// with that error as the message.
FileState evaluate_livery_file(const std::string& name, const File& file,
                               const fs::path& local_path, Md5Memo& memo) {
  std::error_code ec;
  const auto st = fs::status(local_path, ec);
  bool exists = true;
  if (st.type() == fs::file_type::not_found) {
    exists = false;
  } else if (ec) {
    // A missing file may also be reported through the error code. A parent that is not a folder
    // counts as missing too, whereas an error such as denied access must not pass for a new file.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      exists = false;
    else
      return file_state_with(name, file, local_path, FileStatus::Failed, io_message(ec));
  }

  // An entry without a url has no file on the service, so a local one is due for removal whatever
  // its content.
  if (file.url.empty()) {
    return exists ? file_state_with(name, file, local_path, FileStatus::RemovalPending,
                                    Message("backend.status.removalPending"))
                  : file_state_with(name, file, local_path, FileStatus::Empty,
                                    Message("backend.status.noFile"));
  }
  if (!exists)
    return file_state_with(name, file, local_path, FileStatus::New,
                           Message("backend.status.fileNew"));
  auto md5 = local_file_md5(memo, local_path);
  if (!md5)
    return file_state_with(name, file, local_path, FileStatus::Failed, to_message(md5.error()));
  // Hex digits may differ in case: "AB12" and "ab12" are the same sum.
  if (text::ascii_iequals(*md5, file.checksums.md5))
    return file_state_with(name, file, local_path, FileStatus::Unchanged,
                           Message("backend.status.unchanged"));
  return file_state_with(name, file, local_path, FileStatus::UpdatePending,
                         Message("backend.status.updatePending"));
}

// Names the client keeps for itself, compared without regard to ASCII case, so "Skin.PART" is
// caught as well as "skin.part". A service file with such a name is left out of the evaluation, as
// it would collide with the client's own files.
bool is_client_file_name(std::string_view name) {
  for (const char* own : {kMetaFileName, kLockFileName, kLegacyMarkerName})
    if (text::ascii_iequals(name, own)) return true;
  return text::ends_with_ascii_icase(name, ".part") || platform::is_own_part_name(name);
}

std::vector<std::string> client_named_files(const Livery& livery) {
  const bool ac_evo = livery.game == Game::AcEvo;
  std::vector<std::string> out;
  for (const auto* list : {&livery.files, &livery.car_files})
    for (const File& f : *list) {
      // AC EVO files are named by path and ACC files by id, the same fields the two evaluations
      // use.
      const std::string& name = ac_evo ? f.path : f.id;
      if (is_plain_name(name) && is_client_file_name(name)) out.push_back(name);
    }
  return out;
}

std::vector<FileState> evaluate_file_list(const std::vector<File>& files, const fs::path& folder,
                                          Md5Memo& memo) {
  std::vector<FileState> out;
  out.reserve(files.size());
  for (const File& f : files) {
    // The id is joined to the folder, so anything but a plain name is dropped here and gets no
    // state at all.
    if (!is_plain_name(f.id) || is_client_file_name(f.id)) continue;
    out.push_back(evaluate_livery_file(f.id, f, folder / f.id, memo));
  }
  return out;
}

// Decides whether a differing file is an older one from the client or was changed in the game. If
// the disk still has the recorded MD5, the update stays pending. With A recorded and B on disk the
// file is Modified, and an update is available only if the service has something other than A.
// Without a record for this path, the file counts as Modified with an update available.
void mark_changed_in_game(FileState& state, const std::optional<InstalledFile>& installed,
                          Md5Memo& memo) {
  if (state.status != FileStatus::UpdatePending) return;
  if (installed && installed->path == state.local_path) {
    if (md5_matches(memo, installed->path, installed->md5)) return;
    state.status = FileStatus::Modified;
    state.update_available = !text::ascii_iequals(state.file.checksums.md5, installed->md5);
  } else {
    state.status = FileStatus::Modified;
    state.update_available = true;
  }
  state.status_message = Message("backend.status.changedInGame");
}

// Follows the order of kDdsSources and takes the first file state with the matching name. A source
// without a PNG in the list gets no entry, so no DDS file is expected from it.
std::vector<DdsSourcePng> dds_source_pngs(const LiveryState& item) {
  std::vector<DdsSourcePng> out;
  for (std::string_view source : kDdsSources) {
    const std::string png = dds_source_file_name(source);
    for (const FileState& f : item.livery_files) {
      if (f.name != png) continue;
      DdsSourcePng s;
      s.source = std::string(source);
      s.status = f.status;
      s.mtime = last_write_ticks(f.local_path);
      out.push_back(std::move(s));
      break;
    }
  }
  return out;
}

namespace {

// False for a PNG that is absent or about to go, since no DDS file can be made from it afterwards.
// Failed and Modified still count.
bool png_contributes(FileStatus s) {
  return s != FileStatus::RemovalPending && s != FileStatus::Empty && s != FileStatus::Local &&
         s != FileStatus::Removed;
}

// An entry with an empty url does not count as provided.
bool service_provides(const Livery& livery, const std::string& name) {
  for (const File& f : livery.files)
    if (f.id == name && !f.url.empty()) return true;
  return false;
}

}  // namespace

// Lists the DDS files the client makes itself, one for each usable PNG and level unless the
// service provides that file. The item's folder and livery_files must be set before the call.
std::vector<DdsFile> dds_file_state(const LiveryState& item, const std::vector<Variant>& levels) {
  std::vector<DdsFile> out;
  for (const DdsSourcePng& png : dds_source_pngs(item)) {
    if (!png_contributes(png.status)) continue;
    // A PNG about to be replaced makes its DDS stale even if the file times still look right, so
    // this is asked before the times are compared.
    const bool source_changes =
        png.status == FileStatus::New || png.status == FileStatus::UpdatePending;
    for (const Variant& level : levels) {
      const std::string name = dds_file_name(png.source, level);
      if (service_provides(item.livery, name)) continue;
      DdsFile d;
      d.name = name;
      d.source = dds_source_file_name(png.source);
      d.variant = level.level;
      d.local_path = item.folder / name;
      const auto target_time = last_write_ticks(d.local_path);
      if (!target_time) {
        d.status = DdsStatus::Pending;
        d.status_message = Message("backend.status.ddsMissing");
      } else if (source_changes) {
        d.status = DdsStatus::Pending;
        d.status_message = Message("backend.status.ddsSourceChanges");
      } else if (!png.mtime) {
        d.status = DdsStatus::UpToDate;
        d.status_message = Message("backend.status.upToDate");
      } else if (*png.mtime > *target_time) {
        // Only a strictly newer PNG counts: times of 200 for the PNG and 150 for the DDS give
        // Pending, 200 and 200 give UpToDate.
        d.status = DdsStatus::Pending;
        d.status_message = Message("backend.status.ddsSourceNewer");
      } else {
        d.status = DdsStatus::UpToDate;
        d.status_message = Message("backend.status.upToDate");
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

// A failed file ends the search at once and outranks the rest. Three New files beside one
// Unchanged give UpdatePending, because part of the livery is already there; New alone gives New.
// Pending DDS files count only when no livery file has work to do. Local, Modified, Empty and
// Removed have no say, so a list of only those ends as Unchanged.
std::pair<LiveryStatus, Message> summarize_livery_status(const LiveryState& item) {
  bool seen_new = false, seen_unchanged = false, seen_pending = false;
  for (const FileState& f : item.livery_files) {
    switch (f.status) {
      case FileStatus::Failed:
        return {LiveryStatus::Failed,
                Message("backend.status.evaluationFailed").text("file", f.name)};
      case FileStatus::New:
        seen_new = true;
        break;
      case FileStatus::Unchanged:
        seen_unchanged = true;
        break;
      case FileStatus::UpdatePending:
      case FileStatus::RemovalPending:
        seen_pending = true;
        break;
      default:
        break;
    }
  }
  if (seen_pending || (seen_new && seen_unchanged))
    return {LiveryStatus::UpdatePending, Message("backend.status.changes")};
  if (seen_new) return {LiveryStatus::New, Message("backend.status.newLivery")};
  for (const DdsFile& d : item.dds_files)
    if (d.status == DdsStatus::Pending)
      return {LiveryStatus::UpdatePending, Message("backend.status.ddsPending")};
  return {LiveryStatus::Unchanged, Message("backend.status.noChanges")};
}

// Reads a name of the form source, underscore, level, ".dds", with case mattering, and accepts
// levels 0 to 2. A sign and leading zeros are allowed, so "+1" and "01" both give level 1. Once a
// source prefix fits, a bad level ends the search without trying the other sources.
std::optional<std::pair<std::string, int>> parse_local_dds_name(const std::string& name) {
  constexpr std::string_view ext = ".dds";
  if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return std::nullopt;
  const std::string stem = name.substr(0, name.size() - ext.size());
  for (std::string_view source : kDdsSources) {
    const std::string prefix = std::string(source) + "_";
    if (stem.rfind(prefix, 0) != 0) continue;
    std::string_view digits = std::string_view(stem).substr(prefix.size());
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // from_chars would take a second minus sign, so "--1" has to be turned away here. A number too
    // large for 64 bits fails in from_chars below.
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < 0 || value > 2) return std::nullopt;
    return std::make_pair(std::string(source), static_cast<int>(value));
  }
  return std::nullopt;
}

// Fills in folder, file lists and status for an ACC livery. A name that is not plain ends at once
// with all lists cleared, while a blank one still has its car files evaluated before it fails with
// its own message.
LiveryState evaluate_dds_files(LiveryState item, bool dds_only, bool generate_dds,
                               const AccFolders& acc, Md5Memo& memo,
                               const std::vector<Variant>& levels, const AccCarFiles& car_files) {
  const std::string& folder_name = item.livery.folder_name;
  const std::string trimmed = trim_ws(folder_name);
  if (!trimmed.empty() && !is_plain_name(folder_name)) {
    item.folder.clear();
    item.livery_files.clear();
    item.car_files.clear();
    item.dds_files.clear();
    item.status = LiveryStatus::Failed;
    item.status_message = Message("backend.status.invalidFolder").text("folder", folder_name);
    return item;
  }
  // A blank name fails below; it is never joined to the livery folder.
  item.folder = trimmed.empty() ? fs::path() : acc.liveries / folder_name;

  item.livery_files = trimmed.empty() ? std::vector<FileState>{}
                                      : evaluate_file_list(item.livery.files, item.folder, memo);

  const auto sources = dds_source_pngs(item);
  // A DDS file on disk that the service lists without a url would be removed, though it may have
  // been made from a PNG that stays. This loop turns such removals into Local where the file is
  // still of use.
  for (FileState& f : item.livery_files) {
    if (f.status != FileStatus::RemovalPending) continue;
    const auto parsed = parse_local_dds_name(f.name);
    if (!parsed) continue;
    const DdsSourcePng* png = nullptr;
    for (const auto& s : sources)
      if (s.source == parsed->first) png = &s;
    if (!png || !png_contributes(png->status)) continue;
    bool wanted = false;
    for (const Variant& v : levels)
      if (v.level == parsed->second) wanted = true;
    // A level the client makes itself stays even when it is out of date, since dds_file_state
    // below marks it Pending in that case.
    if (wanted) {
      f.status = FileStatus::Local;
      f.status_message = Message("backend.status.ddsByClient");
    } else if (png->status == FileStatus::Unchanged) {
      const auto dds_time = last_write_ticks(f.local_path);
      // For a level that is not wanted, the file stays only if it is no older than its unchanged
      // PNG. With the PNG at 200 and the DDS at 150 the removal stands; if either time is unknown,
      // the file is kept.
      if (png->mtime && dds_time && *png->mtime > *dds_time) {
        f.status_message = Message("backend.status.ddsOutdated");
      } else {
        f.status = FileStatus::Local;
        f.status_message = Message("backend.status.ddsFromPng");
      }
    } else {
      f.status_message = Message("backend.status.ddsOutdated");
    }
  }

  item.car_files = evaluate_file_list(item.livery.car_files, acc.cars, memo);
  // Each car file is held against the record under its name, so that one changed in the game
  // becomes Modified instead of a plain update.
  for (FileState& f : item.car_files) {
    std::optional<InstalledFile> installed;
    if (auto it = car_files.find(f.name); it != car_files.end()) installed = it->second;
    mark_changed_in_game(f, installed, memo);
  }

  item.dds_files = trimmed.empty() ? std::vector<DdsFile>{} : dds_file_state(item, levels);

  if (trimmed.empty()) {
    item.status = LiveryStatus::Failed;
    item.status_message = Message("backend.status.noFolderName");
    return item;
  }
  // With DDS files only and none made locally, a PNG on the service without its level 1 DDS leaves
  // nothing to use for that source. This comes before the summary, so Skipped takes the place of
  // any other status, even Failed.
  if (dds_only && !generate_dds) {
    for (std::string_view source : kDdsSources) {
      const std::string level1 = dds_file_name(source, Variant{1});
      if (!service_provides(item.livery, level1) &&
          service_provides(item.livery, dds_source_file_name(source))) {
        item.status = LiveryStatus::Skipped;
        item.status_message = Message("backend.status.missingDds").text("file", level1);
        return item;
      }
    }
  }
  auto [status, message] = summarize_livery_status(item);
  item.status = status;
  item.status_message = std::move(message);
  return item;
}

}  // namespace vk
