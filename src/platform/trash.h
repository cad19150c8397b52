// The freedesktop.org Trash: the home trash ($XDG_DATA_HOME/Trash) and, for
// items on another file system, the trash of that file system's top directory
// ($topdir/.Trash/$uid when it is a sticky folder and no link, else
// $topdir/.Trash-$uid, with paths relative to the top directory). Items carry
// an info file with the percent-encoded original path and the local deletion
// time, so other trash tools list and restore them, and theirs are ours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vk::platform {

// One item in a trash folder.
struct TrashItem {
  std::filesystem::path original;   // absolute former path
  std::int64_t deleted = 0;         // Unix seconds (from the local time in the info file)
  std::filesystem::path trash_dir;  // the trash folder holding it (with files/ and info/)
  std::string name;                 // its name in files/ (info/<name>.trashinfo)
  std::filesystem::path file() const { return trash_dir / "files" / name; }
  std::filesystem::path info() const { return trash_dir / "info" / (name + ".trashinfo"); }
};

// A Trash item's deletion time is local time without a zone: read under another zone it is
// off by up to the widest zone shift.
inline constexpr std::int64_t kTrashZoneShift = 14 * 3600;
// How many seconds lie between two times (read from files, so without overflow).
std::uint64_t seconds_apart(std::int64_t a, std::int64_t b);
// Whether an item's deletion time fits an item kept at `time`: within the widest zone shift
// and a minute of it.
bool deleted_near(std::int64_t deleted, std::int64_t time);

// The home trash folder: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::filesystem::path home_trash_dir();

// Moves a file or folder (a link as itself) into the trash: the home trash when
// it lies on the same file system, else the top-directory trash. The error text
// is the reason, for the user.
Result<TrashItem> move_to_trash(const std::filesystem::path& path);

// As move_to_trash, but the info file names `recorded` as the original path
// (an item moved aside before it is trashed keeps its real place).
Result<TrashItem> move_to_trash_as(const std::filesystem::path& path,
                                   const std::filesystem::path& recorded);

// A place in the Trash chosen for an item before anything moves, so the
// caller can record it first: the trash folder, a name free in files/ and
// info/ when chosen, the deletion time, and the info file's Path text.
struct TrashSlot {
  TrashItem item;
  std::string info_path;
};

// Chooses the slot for `path` (which must exist), recorded as `recorded`;
// makes the trash folders when missing, writes nothing else.
Result<TrashSlot> plan_trash_slot(const std::filesystem::path& path,
                                  const std::filesystem::path& recorded);
// Writes the slot's info file exclusively and flushed, which reserves the
// name. Gives 0, EEXIST when the name was taken meanwhile, or the errno.
int reserve_trash_slot(const TrashSlot& slot);
// Moves `path` into the reserved slot. Gives 0 or the errno; the info file
// stays either way.
int fill_trash_slot(const std::filesystem::path& path, const TrashSlot& slot);
// Removes the info file of a slot whose move did not happen.
void release_trash_slot(const TrashSlot& slot);

// The item at `item_file` ("<trash folder>/files/<name>") when that folder is
// one of the trash folders for `near` (see list_trash), no link stands for it,
// its files/ or its info/, its name is a plain name, its info file readable
// and the item itself there.
std::optional<TrashItem> trash_item_at(const std::filesystem::path& item_file,
                                       const std::filesystem::path& near);

// Removes the info file of an item of ours whose move into the Trash was cut
// short or that was put back without its info going: `item_file` bears the
// name our keeps give an item of `original` (an own name, own_names.h, whose
// stem is the name of `original` as a slot cuts it) and is gone, its maker is
// proved gone or is this process with no reservation holding it, and its info
// file (found with trash_item_at's care) names `original` and was written
// within the widest zone shift (14 hours, the deletion time is local time
// without a zone) and a minute of `time`, or it is empty (made, not yet
// written) and was made within two minutes of `time`. Any other name is
// another program's, whose item may be on its way in: its info stays. Gives
// whether it removed one.
bool drop_orphan_trash_info(const std::filesystem::path& item_file,
                            const std::filesystem::path& original, std::int64_t time);

// Every item of the home trash and of the top-directory trashes of the file
// system that holds `near` (its nearest existing folder), in enumeration order.
// Items whose info file cannot be read or parsed are left out. Fails only when
// no trash folder can be read at all and the home trash exists.
Result<std::vector<TrashItem>> list_trash(
    const std::optional<std::filesystem::path>& near = std::nullopt);

// Puts an item back at its original path without replacing anything there
// (renameat2 with RENAME_NOREPLACE, link + unlink for a file where the flag is
// refused). Across file systems the item is copied under `part` (a free
// hidden name beside the original path that the caller's journal names, so a
// copy left by a killed process is taken back by the next run), flushed, and
// moved into place before the Trash's item goes. The item's folder must exist.
Status restore_from_trash(const TrashItem& item, const std::filesystem::path& part);

// Percent-encoding of a path as the info file holds it ("/" stays) and back.
std::string trash_encode_path(const std::string& path);
std::optional<std::string> trash_decode_path(const std::string& text);

// The info file's DeletionDate text (local time) of a Unix time, and back.
std::string trash_date_text(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_trash_date(const std::string& text);

}  // namespace vk::platform
