// The parts of a sync run that change the disk, behind the seam of
// sync/file_phase.h: AC EVO liveries no longer followed, the game-id step and
// the file phase with at most 3 liveries at once.
#include "sync/detail/file_phase.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "ac_evo/own_game_ids.h"
#include "api/config.h"
#include "sync/detail/cleanup.h"
#include "sync/detail/disk_sync.h"
#include "sync/detail/fanout.h"
#include "sync/detail/file_sync.h"
#include "sync/state.h"

namespace vk {

inline constexpr std::size_t kLiverySyncsAtOnce = 3;

namespace {

// True once the run's cancel flag has been seen set for longer than the grace
// time: the downloads still under way then end like cut downloads, and every
// later one at once, so a cancel always ends the run.
std::function<bool()> downloads_cut_after_grace(SyncState& state) {
  using Clock = std::chrono::steady_clock;
  auto first_seen = std::make_shared<std::atomic<Clock::rep>>(0);
  return [&state, first_seen] {
    if (!state.cancel.load()) return false;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep none = 0;
    first_seen->compare_exchange_strong(none, now);
    return Clock::duration(now - first_seen->load()) >= state.cancel_grace;
  };
}

// The installed saved cars, in ascending livery id, for the game-id step.
std::vector<std::filesystem::path> installed_saved_cars(const SyncContext& ctx) {
  std::vector<std::filesystem::path> out;
  for (const auto& [id, record] : load_ac_evo_installed(ctx.ac_evo_installed_path))
    if (record.saved_car) out.push_back(record.saved_car->path);
  return out;
}

void give_game_ids(SyncState& state, AppHandle& app, const SyncContext& ctx) {
  OwnGameIdsOutcome outcome;
  try {
    outcome = give_own_game_ids(installed_saved_cars(ctx), ctx.ac_evo);
  } catch (const std::exception&) {
    return;  // a failure of the step itself is not reported
  }
  if (outcome.kind == OwnGameIdsOutcome::Kind::GameRunning) {
    append_sync_log(state, app, LogLevel::Warn,
                    count_message(Message("backend.sync.gameRunningIds"),
                                  static_cast<std::int64_t>(outcome.count)));
    return;
  }
  for (const OwnGameIdResult& r : outcome.results) {
    if (r.error) {
      append_sync_log(
          state, app, LogLevel::Warn,
          Message("backend.sync.ownGameIdFailed").text("car", r.car).nested("error", *r.error));
    } else {
      append_sync_log(state, app, LogLevel::Info,
                      Message("backend.sync.ownGameId")
                          .text("car", r.car)
                          .text("new", r.new_id.value_or(""))
                          .text("old", r.old_id.value_or("")));
    }
  }
}

}  // namespace

Result<std::vector<Message>> remove_orphaned_livery(const SyncServices& services, AppHandle&,
                                                    const SyncContext& ctx, std::int64_t livery_id,
                                                    const Installed& installed) {
  try {
    return remove_orphan(ctx, services.sync_state->md5_memo, livery_id, installed);
  } catch (const std::exception& e) {
    return AppError::raw(e.what());
  }
}

Result<SyncOutcome> run_file_phase(const SyncServices& services, AppHandle& app,
                                   const SyncContext& ctx, std::vector<LiveryState> pending) {
  SyncState& state = *services.sync_state;

  // 11. Game ids, also when nothing is pending.
  if (ctx.has_game(Game::AcEvo)) give_game_ids(state, app, ctx);

  // 12. The file phase.
  if (pending.empty()) return SyncOutcome::done(Message("backend.sync.upToDate"));
  sort_items_by_id(pending);
  const auto total = static_cast<std::int64_t>(pending.size());
  set_sync_phase(state, app, Message("backend.sync.syncing"), pending.size());

  ApiClient client{services.http_client, services.api_config};
  client.abort_downloads = downloads_cut_after_grace(state);
  std::int64_t failed = 0;
  // The files reach the disk while later ones download; the run waits for
  // them before it reports anything.
  DiskSyncer disk;
  bounded_fan_out<LiveryState>(
      pending, kLiverySyncsAtOnce,
      [&](const LiveryState& item) {
        return sync_livery_files(state, app, client, ctx, item, disk);
      },
      [&](TaskOutcome<LiveryState>&& done) {
        const LiveryState& started = pending[done.index];
        if (!done.value) {
          // A fault inside the file sync: the livery must not stay "Syncing".
          LiveryState item = started;
          item.status = LiveryStatus::Failed;
          item.status_message = raw_message(done.failure);
          upsert_sync_item(state, app, item);
          append_sync_log(state, app, LogLevel::Error,
                          tagged_message(item.livery.folder_name, item.status_message));
          done.value = std::move(item);
        }
        if (done.value->status == LiveryStatus::Failed) ++failed;
        advance_sync_progress(
            state, app,
            Message("backend.sync.synced").text("folder", done.value->livery.folder_name));
        return true;
      });

  // A file that did not reach the disk fails its file and its livery: the run
  // must not report it synced.
  for (DiskSyncer::Failure& lost : disk.finish()) {
    std::optional<LiveryState> item = get_sync_item(state, lost.livery_id);
    if (!item) continue;
    const Message why = to_message(lost.error);
    for (FileState& file : item->livery_files)
      if (file.local_path == lost.file) {
        file.status = FileStatus::Failed;
        file.status_message = why;
      }
    if (item->status != LiveryStatus::Failed) ++failed;
    item->status = LiveryStatus::Failed;
    item->status_message = why;
    append_sync_log(state, app, LogLevel::Error, tagged_message(item->livery.folder_name, why));
    upsert_sync_item(state, app, std::move(*item));
  }

  if (state.cancel.load()) return SyncOutcome::canceled();
  try {
    app.emit("garage:changed", JsonText());
  } catch (const std::exception&) {
    // a failure to emit changes nothing
  }
  if (failed > 0)
    return SyncOutcome::partial(
        Message("backend.sync.partial").number("count", total - failed).number("failed", failed));
  return SyncOutcome::done(count_message(Message("backend.sync.done"), total));
}

}  // namespace vk
