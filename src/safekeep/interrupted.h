// Restores that a killed process left half-done. Before a restore moves the
// item at a path aside, it writes its intent (the path, the hidden aside name
// and the part name the kept copy comes back under) into a small journal file
// in the backups folder, flushed to the disk; when the item is back and what it
// displaced is kept, the journal goes. A journal whose process is gone is
// finished or taken back by the next restore or sync run: the part is removed,
// and the aside item is put back when nothing came back, or kept by the
// context's safekeep mode when the restored item stands at the path. Nothing
// is dropped silently: each step is logged.
#pragma once

#include <filesystem>
#include <optional>

#include "i18n/error.h"
#include "safekeep/context.h"

namespace vk {

struct RestoreIntent {
  std::filesystem::path path;   // where the item comes back
  std::filesystem::path aside;  // where what stood there waits meanwhile
  std::filesystem::path part;   // what a copy is built under beside `path`
};

// One restore's journal; removed by done(), left on the disk otherwise.
class RestoreJournal {
 public:
  // Writes the intent, flushed, as "<backups>/.restore-<pid>-<n>.pending".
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

// Hidden names beside `path` for a restore of this process: "<dir>/.restore-aside-<pid>-<n>-<name>"
// and "<dir>/.restore-part-<pid>-<n>-<name>".
RestoreIntent restore_intent(const std::filesystem::path& path);

// Finishes or takes back the journals in the context's backups folder whose
// process is gone (and those of this process that no restore works on). One
// listing of the backups folder when there is nothing to do.
void finish_interrupted_restores(const SafekeepContext& context);

}  // namespace vk
