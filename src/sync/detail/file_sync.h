// The per-livery file sync of a sync run: brings one pending livery's folder in
// step with what its evaluation found. Downloads go to a part file beside
// their destination and are moved into place only when complete; a file they
// replace is first kept by the run's safekeep mode ("replaced"), and a file the
// service no longer lists is kept the same way ("removed"). No failure of one
// file stops the others, and no failure loses what was there before.
#pragma once

#include <optional>
#include <string>

#include "api/config.h"
#include "i18n/error.h"
#include "livery_store/installed.h"
#include "livery_store/md5_memo.h"
#include "platform/app_handle.h"
#include "safekeep/context.h"
#include "sync/context.h"
#include "sync/detail/disk_sync.h"
#include "sync/state.h"
#include "sync/types.h"

namespace vk {

// Removes the part files a crash may have left in the livery's folder under
// the names it owns: "<file>.part" of each livery file and "velmora.toml.part"
// (an older client's), and the per-process part names of those files and of
// its DDS files whose writing process is gone. Only regular files go; a folder or a link of such a
// name stays, and so does a part of a process that still runs.
void remove_stale_part_files(const LiveryState& item);

// Downloads the file's record URL into a part file beside it (checked against
// `expected_md5` when given), keeps whatever stands at `local_path` as
// replaced, then moves the part file into place without replacing anything.
// What arrives at `local_path` between the keep and the move (a restore of
// another copy of the program, a user's file) is kept the same way and the
// move tried again; after a few such arrivals the download fails with an I/O
// error and leaves the last one in place. The new file is not yet fsynced (the
// caller syncs a livery's files together); its MD5 goes to `md5_out` when
// given. On failure no part file remains, and a file at `local_path` stays
// there unless the failure came after it was kept (then it lies in the Trash
// or the run folder).
Status download_livery_file(const ApiClient& client, const FileState& file,
                            const SafekeepContext& safekeep,
                            const std::optional<std::string>& expected_md5,
                            std::string* md5_out = nullptr);

// Carries out what the file's status asks for: new and update_pending are
// downloaded (with the record's MD5 checked when `check_md5`), removal_pending
// is removed by the safekeep mode. Writes the outcome into status and
// status_message; a failure also goes to the application log. The MD5 checked
// on the way goes to `memo` (when given), so no later check reads it again.
// False when the status asks for nothing (the file is left untouched).
bool apply_file_action(const ApiClient& client, FileState& file, const SafekeepContext& safekeep,
                       bool check_md5, Md5Memo* memo = nullptr);

// The whole file sync of one pending livery, on the calling thread: plan line,
// Syncing, the folder, each file in order, the game's follow-up (AC EVO:
// texture cache, garage previews, installed record; else velmora.toml), the
// DDS textures of the context's levels, and the end status. The new files and
// the changed folders go to `disk`, the run's syncer, which brings them to the
// disk while later files download and before the run ends. Returns the item
// unchanged, without a line or an event, when the run's cancel flag is set at
// entry. Never fails as a whole.
LiveryState sync_livery_files(SyncState& state, AppHandle& app, const ApiClient& client,
                              const SyncContext& ctx, LiveryState item, DiskSyncer& disk);

// For an AC EVO livery that a sync run found with nothing to do: when its
// installed-state entry does not match the files as they stand (a sync was
// killed after its files landed and before it recorded them), records them
// now, with the texture cache and garage previews renewed when their content
// differs from what was recorded. Only for a folder the entry names, or one
// that carries the client's marker while the entry names a former folder.
void settle_installed_record(SyncState& state, AppHandle& app, const SyncContext& ctx,
                             const LiveryState& item);

// What the livery store reads of a file state.
SyncedFile synced_file(const FileState& file);

}  // namespace vk
