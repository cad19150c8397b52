// Restores that a killed process left half-done. Before a restore moves the
// item at a path aside, it writes its intent (the path, the hidden aside name
// and the part name the kept copy comes back under) into a small journal file
// in the backups folder, flushed to the disk; when the item is back and what it
// displaced is kept, the journal goes. Journal, aside and part names carry the
// maker's process tag ("<pid>-<start>", or "<pid>.<namespace>-<start>" in a
// PID namespace of its own), so a journal is settled only when the very
// process that wrote it is proved gone (or it is this process's own and no
// restore works on it), never when a stranger got its process id or the maker
// runs in a namespace that cannot be looked into from here.
//
// Settling: the journal is first claimed by renaming it to a name of this
// process, so two processes never settle the same one. The part is removed; a
// move by link + unlink (where renames cannot refuse to replace) that stopped
// between the two is finished by dropping the second name of the file, so no
// kept copy or aside stays one file with the live one; and the aside item is put back when nothing
// came back, or kept when the restored item stands at the path. What is kept goes into a run of its
// own (never the caller's run, and that run prunes nothing): the caller may go on to displace the
// same path, and its run must still keep that version.
//
// Only our own: a journal is read through the bounded outside reader (regular
// files only, never a wait), and acted on only for a path below an allowed
// root, with no link on the way, and hidden names of our own pattern beside
// it. A journal that cannot be read or settled is logged and left, never
// deleted while its aside stays hidden.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "i18n/error.h"
#include "safekeep/context.h"

namespace vk {

struct RestoreIntent {
  std::filesystem::path path;   // where the item comes back
  std::filesystem::path aside;  // where what stood there waits meanwhile
  std::filesystem::path part;   // what a copy is built under beside `path`
  // The kept copy or Trash item brought back, when known. A move by link +
  // unlink (where renames cannot refuse to replace) that stopped half-way
  // leaves it and `path` as one file: the recovery then drops this name.
  std::filesystem::path source;
};

// One restore's journal; removed by done(), left on the disk otherwise.
class RestoreJournal {
 public:
  // Writes the intent, flushed, as "<backups>/.restore-<tag>-<n>.pending".
  static Result<RestoreJournal> begin(const std::filesystem::path& backups,
                                      const RestoreIntent& intent);
  RestoreJournal(RestoreJournal&& other) noexcept;
  RestoreJournal& operator=(RestoreJournal&&) = delete;
  RestoreJournal(const RestoreJournal&) = delete;
  ~RestoreJournal();
  // The restore is finished or taken back: the journal goes.
  void done();

 private:
  explicit RestoreJournal(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;
};

// The longest file name the file systems we write to take, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// Hidden names beside `path` for a restore of this process:
// "<dir>/.restore-aside-<tag>-<n>-<name>" and "<dir>/.restore-part-<tag>-<n>-<name>",
// where the name is cut (at a character boundary) so that the whole stays
// within kMaxNameBytes; the tag and the number keep them unique.
RestoreIntent restore_intent(const std::filesystem::path& path);

// Finishes or takes back the journals in the context's backups folder whose
// process is gone (and those of this process that no restore works on), and
// removes the part files such a process left while writing a journal. A
// journal is acted on only when its path lies below the root of one of the
// context's areas or one of `more_roots`. One listing of the backups folder
// when there is nothing to do.
void finish_interrupted_restores(const SafekeepContext& context,
                                 const std::vector<std::filesystem::path>& more_roots = {});

// Whether every folder from below `root` down to the folder holding `path` is
// a real folder or not there yet (none is a link, a file or anything else).
// `path` must lie below `root`.
bool real_folders_on_the_way(const std::filesystem::path& root, const std::filesystem::path& path);

// A context like `context` (mode, backups folder, areas) with a run folder of
// its own, named after now, that prunes nothing. What it keeps never meets a
// version of the same path that `context`'s run already holds.
SafekeepContext separate_run(const SafekeepContext& context);

// Removes the context's run folder when this context made it and left it
// empty (a keep that failed after making it), so it does not count among the
// kept runs.
void drop_empty_run_folder(const SafekeepContext& context);

// Keeps the file or folder at `actual`, recorded as `recorded`, by the
// context's mode, as `action` (a folder as removed), like the removal does.
// A run keeps only the first version of a path, so when the context's run
// already lists `recorded`, this version goes into a run of its own
// (separate_run) instead of being dropped: for a version that came from
// elsewhere after this run kept the path (another copy of the program
// restoring one, the user).
Status keep_another_version(const SafekeepContext& context, const std::filesystem::path& actual,
                            const std::filesystem::path& recorded, BackupAction action);

}  // namespace vk
