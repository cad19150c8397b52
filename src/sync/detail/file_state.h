// The evaluation rules below the level of a whole livery: the state of one
// file against its service record and the disk, the "changed in the game" rule
// for car files, the DDS targets of an ACC livery and the DDS files lying in
// its folder, the livery status summed up from its files, and the complete
// evaluation of an ACC livery. Nothing here writes to disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"
#include "dds/variants.h"
#include "livery_store/installed.h"
#include "livery_store/md5_memo.h"
#include "settings/folders.h"
#include "sync/types.h"

namespace vk {

FileState evaluate_livery_file(const std::string& name, const File& file,
                               const std::filesystem::path& local_path, Md5Memo& memo);

// Whether a file name is one the client uses for itself in a livery or cars
// folder (velmora.toml, velmora.lock, velmora.txt, any "*.part"; ASCII case
// ignored; and the per-process part names, "<name>.part-<tag>-<six>").
// A service file of such a name is never written: it could lock a livery
// against updates, replace the client's marker, or pass for a leftover.
bool is_client_file_name(std::string_view name);
// The names of the livery's service files that the evaluation leaves out for
// that reason (ids for ACC, paths for AC EVO), in list order.
std::vector<std::string> client_named_files(const Livery& livery);

// One state per record, named by its id and placed at folder/id. A record whose
// id is not one plain path component, or is a client file name, is left out
// (nothing is joined for it).
std::vector<FileState> evaluate_file_list(const std::vector<File>& files,
                                          const std::filesystem::path& folder, Md5Memo& memo);

// For a file pending update: stays pending while the local file is still the
// one the client installed, else becomes modified.
void mark_changed_in_game(FileState& state, const std::optional<InstalledFile>& installed,
                          Md5Memo& memo);

// A DDS source PNG among the livery files.
struct DdsSourcePng {
  std::string source;  // "decals" or "sponsors"
  FileStatus status = FileStatus::New;
  std::optional<std::int64_t> mtime;  // last write time, when readable
};
std::vector<DdsSourcePng> dds_source_pngs(const LiveryState& item);

std::vector<DdsFile> dds_file_state(const LiveryState& item, const std::vector<Variant>& levels);

std::pair<LiveryStatus, Message> summarize_livery_status(const LiveryState& item);

// The level of a local "decals_<n>.dds" / "sponsors_<n>.dds" name: the source
// and n when n reads as a signed decimal 0, 1 or 2.
std::optional<std::pair<std::string, int>> parse_local_dds_name(const std::string& name);

// The complete evaluation of an ACC livery: folder, livery files, local DDS
// files, car files, DDS targets and status.
LiveryState evaluate_dds_files(LiveryState item, bool dds_only, bool generate_dds,
                               const AccFolders& acc, Md5Memo& memo,
                               const std::vector<Variant>& levels, const AccCarFiles& car_files);

// Last write time of a path (links followed) as a signed count; none when unreadable.
std::optional<std::int64_t> last_write_ticks(const std::filesystem::path& path);

}  // namespace vk
