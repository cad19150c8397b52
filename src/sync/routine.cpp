/*
 * Carries out one check or one sync from start to end and returns how it ended. run_sync loads the
 * context, asks the service for the account and the followed collections, scans those into livery
 * ids and lets evaluate_all work through them on a few workers. Pending liveries then go to
 * run_file_phase in a sync, or are only counted in a check. The items live in the shared sync
 * state, and Evaluated carries just what the later steps need. The order matters: guarded commands
 * end first, half-done work is settled before anything is evaluated, and orphans are handled only
 * after a complete scan.
 */
#include "sync/detail/routine.h"

#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "ac_evo_link/livery_copy.h"
#include "api/requests.h"
#include "livery_store/installed.h"
#include "livery_store/meta.h"
#include "safekeep/interrupted.h"
#include "safekeep/remove.h"
#include "settings/folders.h"
#include "sync/ac_evo_copies.h"
#include "sync/context.h"
#include "sync/detail/evaluate.h"
#include "sync/detail/fanout.h"
#include "sync/detail/file_phase.h"
#include "sync/detail/file_state.h"
#include "sync/detail/file_sync.h"
#include "sync/detail/leftovers.h"
#include "sync/detail/orphans.h"
#include "sync/detail/scan.h"
#include "sync/state.h"

namespace vk {

inline constexpr std::size_t kEvaluationsAtOnce = 4;

// Every value other than AcEvo gives "ACC", so a further game would need its own case here.
std::string game_display_name(Game game) {
  return game == Game::AcEvo ? "AC EVO" : "ACC";
}

namespace {

// Decides which items the file phase gets and which ones a check counts as pending.
bool is_pending(LiveryStatus s) {
  return s == LiveryStatus::New || s == LiveryStatus::UpdatePending;
}

// Meant for a game already known to be inactive; it does not test that itself. For AC EVO the
// setting tells the two causes apart: enabled but inactive means not found, otherwise disabled.
Message skip_reason(const SyncContext& ctx, Game game) {
  if (game == Game::AcEvo)
    return Message(ctx.settings.ac_evo_enabled ? "backend.status.acEvoNotFound"
                                               : "backend.status.acEvoDisabled");
  return Message("backend.status.accDisabled");
}

// What the steps after the evaluation need of it; the evaluated items
// themselves live in the sync state.
struct Evaluated {
  // Set when the cancel flag is seen as a result comes in; run_sync then ends the run and uses
  // nothing else of this record.
  bool canceled = false;
  std::size_t count = 0;               // items in the evaluation list
  std::vector<LiveryState> pending;    // New or UpdatePending, finishing order
  std::vector<LiveryState> leftovers;  // a sync's unchanged, unlocked items
  // Per livery with service files of the client's own names, finishing order.
  std::vector<std::pair<std::string, std::vector<std::string>>> own_names;
};

// The stored item as the evaluation's starting point. The evaluation of an
// active game replaces every file list, so those are not copied.
std::optional<LiveryState> evaluation_seed(SyncState& state, const SyncContext& ctx,
                                           std::int64_t id) {
  // Held until the return, because `stored` refers into the map and the copy must be finished
  // before another thread may change the item.
  std::lock_guard lock(state.items_mu);
  auto it = state.items.find(id);
  if (it == state.items.end()) return std::nullopt;
  const LiveryState& stored = it->second;
  // The file lists of an inactive game's item must survive, so here the whole item is copied.
  if (!ctx.has_game(stored.livery.game)) return stored;
  // A new LiveryState field that has to outlive an evaluation must be copied here as well;
  // otherwise it starts from its default unless the evaluation sets it.
  LiveryState seed;
  seed.id = stored.id;
  seed.livery = stored.livery;
  seed.status = stored.status;
  seed.status_message = stored.status_message;
  seed.collections = stored.collections;
  seed.folder = stored.folder;
  seed.locked = stored.locked;
  seed.lock_source = stored.lock_source;
  seed.foreign = stored.foreign;
  seed.ac_evo_link = stored.ac_evo_link;
  return seed;
}

// Evaluates the listed liveries and sorts the results into the groups run_sync needs. The second
// callback fills `out` without a lock, so it relies on being called for one result at a time.
Evaluated evaluate_all(const SyncServices& services, AppHandle& app, const SyncContext& ctx,
                       const std::vector<std::int64_t>& ids, bool download) {
  SyncState& state = *services.sync_state;
  set_sync_phase(state, app, Message("backend.sync.checking"), ids.size());
  std::vector<std::int64_t> list;
  list.reserve(ids.size());
  {
    // Ids without a stored item are left out here, so `count` may be smaller than the number of
    // ids passed in.
    std::lock_guard lock(state.items_mu);
    for (auto id : ids)
      if (state.items.contains(id)) list.push_back(id);
  }

  // Each worker copies its item when it starts it, so only the items under way
  // exist twice.
  Evaluated out;
  out.count = list.size();
  bounded_fan_out<LiveryState>(
      list, kEvaluationsAtOnce,
      [&services, &ctx](std::int64_t id) {
        // Looked up again because the item may have gone since the list was built; that must fail
        // this one livery instead of reading a missing item.
        std::optional<LiveryState> seed = evaluation_seed(*services.sync_state, ctx, id);
        if (!seed) throw std::runtime_error("the livery is no longer in the list");
        return evaluate_item_blocking(services, ctx, std::move(*seed));
      },
      [&](TaskOutcome<LiveryState>&& done) {
        // Tested before the result is used, so one that arrives after a cancel is neither stored
        // nor counted as progress.
        if (state.cancel.load()) {
          out.canceled = true;
          return false;
        }
        // No item is stored for a failed evaluation, so the state keeps the item as it was; the
        // failure only adds an error line.
        if (!done.value) {
          append_sync_log(state, app, LogLevel::Error,
                          Message("backend.sync.evaluationFailed").text("error", done.failure));
          return true;
        }
        LiveryState& item = *done.value;
        // Built before the branches below, which may move the item away and take its folder name
        // with it.
        Message checked = Message("backend.sync.checked").text("folder", item.livery.folder_name);
        if (auto names = client_named_files(item.livery); !names.empty())
          out.own_names.emplace_back(item.livery.folder_name, std::move(names));
        if (is_pending(item.status)) {
          // Passes the item as an lvalue, so the state gets a copy and the original can still be
          // moved into the pending list.
          upsert_sync_item(state, app, item);
          out.pending.push_back(std::move(item));
        } else if (download && item.status == LiveryStatus::Unchanged && !item.locked) {
          upsert_sync_item(state, app, item);
          out.leftovers.push_back(std::move(item));
        } else {
          // No later step needs this item, so it is moved into the state. In a check an Unchanged
          // livery ends up here; in a sync only a locked one does.
          upsert_sync_item(state, app, std::move(item));
        }
        advance_sync_progress(state, app, checked);
        return true;
      });
  return out;
}

// The AC EVO liveries the client installed that no followed collection lists.
void handle_orphans(const SyncServices& services, AppHandle& app, const SyncContext& ctx,
                    const std::unordered_set<std::int64_t>& followed, bool download) {
  SyncState& state = *services.sync_state;
  // Read once before the loop, which therefore walks the records as they stood before the first
  // removal.
  const AcEvoInstalled installed = load_ac_evo_installed(ctx.ac_evo_installed_path);
  // `followed` must come from a complete scan. If a collection failed to load, its liveries would
  // be missing from the set and look like orphans, and a sync would go on to remove them.
  for (const auto& [id, record] : filter_orphans(installed, followed)) {
    const Message label = orphan_label(id, record);
    // Only a plain name is joined to the livery folder; for an empty or other name no lock is
    // looked up.
    if (!record.folder.empty() && is_plain_name(record.folder)) {
      const LockState lock = livery_lock_state(ctx.ac_evo.livery_folder / record.folder);
      // Either kind of lock keeps the livery, in a check as well as in a sync.
      if (lock == LockState::LockFile || lock == LockState::Locked) {
        append_sync_log(state, app, LogLevel::Info,
                        Message("backend.sync.orphanLocked").nested("livery", label));
        continue;
      }
    }
    // A check stops here for each orphan: it reports the livery and leaves it in place.
    if (!download) {
      append_sync_log(state, app, LogLevel::Info,
                      Message("backend.sync.orphanPending").nested("livery", label));
      continue;
    }
    Result<std::vector<Message>> removed = AppError::raw("");
    // A standard exception becomes an error result like any other, so one livery that cannot be
    // removed is logged and the loop goes on to the next.
    try {
      removed = remove_orphaned_livery(services, app, ctx, id, record);
    } catch (const std::exception& e) {
      removed = AppError::of(raw_message(e.what()));
    }
    if (removed) {
      for (const Message& m : *removed)
        append_sync_log(
            state, app, LogLevel::Info,
            Message("backend.sync.tagged").nested("livery", label).nested("message", m));
    } else {
      append_sync_log(state, app, LogLevel::Error,
                      Message("backend.sync.orphanFailed")
                          .nested("livery", label)
                          .nested("error", to_message(removed.error())));
    }
  }
}

}  // namespace

// Runs the steps in order on the calling thread. A failure comes back as an AppError and a cancel
// as a canceled outcome; an exception may leave it too, which the caller has to catch.
Result<SyncOutcome> run_sync(const SyncServices& services, AppHandle& app, bool download) {
  SyncState& state = *services.sync_state;
  // Guarded commands still under way finish before this run reads any folder.
  state.gate.wait_for_guarded();

  // 1, 2: context and active games.
  const SyncContext ctx = load_sync_context(services);
  // With no active game the run ends before any repair or request.
  if (ctx.games.empty()) return AppError::of_key("backend.error.noGame");

  // What a killed process left half-done: restores, keeps, part files of state
  // files, and team copies' build folders.
  if (download) {
    // A check skips this whole block; in a sync it comes before the evaluation, which would
    // otherwise judge folders that are still half-done.
    finish_interrupted_restores(ctx.safekeep, {ctx.acc.documents, ctx.ac_evo.folder});
    settle_kept_leftovers(ctx.safekeep);
    remove_leftover_part_files(ctx);
    if (ctx.has_game(Game::AcEvo))
      sweep_copy_builds(ctx.ac_evo.livery_folder, ctx.ac_evo_installed.get());
    for (Game g : ctx.games)
      remove_abandoned_new_folders(g == Game::Acc ? ctx.acc.liveries : ctx.ac_evo.livery_folder);
  }

  // 3: games line.
  std::string games;
  // With both games active and ACC first in ctx.games, the text becomes "ACC, AC EVO".
  for (Game g : ctx.games) {
    if (!games.empty()) games += ", ";
    games += game_display_name(g);
  }
  append_sync_log(state, app, LogLevel::Info, Message("backend.sync.games").text("games", games));

  // 4: account check.
  const ApiClient client{services.http_client, services.api_config};
  const std::string& key = ctx.settings.api_key;
  set_sync_phase(state, app, Message("backend.sync.checkingAccount"), 0);
  {
    // The user record is not kept; the request makes a run whose account cannot be read fail
    // before the longer work.
    auto user = fetch_current_user(client, key);
    if (!user) return std::move(user).error();
  }

  // 5: followed collections of both games, whether active or not.
  set_sync_phase(state, app, Message("backend.sync.loadingCollections"), 0);
  std::vector<Collection> all;
  // One failed list ends the run. Going on without it would make that game's liveries look
  // unfollowed, which the scan and the orphan step act on.
  for (Game game : {Game::Acc, Game::AcEvo}) {
    auto list = fetch_followed_collections(client, game, key);
    if (!list)
      return AppError::of(Message("backend.error.collections")
                              .text("game", game_display_name(game))
                              .nested("error", to_message(list.error())));
    for (Collection& c : *list) {
      // Set from the game that was asked for, because the scope filter and the scan both go by
      // this field.
      c.game = game;
      all.push_back(std::move(c));
    }
  }

  // 6: publish.
  {
    std::lock_guard lock(state.collections_mu);
    // Copied and not moved, since the event and the filter below still read `all`, and do so
    // without the lock.
    state.collections = all;
  }
  emit_sync_collections(app, all);

  // 7: skip the collections of games that are not active.
  std::vector<Collection> in_scope;
  for (const Collection& c : all) {
    if (ctx.has_game(c.game)) {
      in_scope.push_back(c);
      continue;
    }
    append_sync_log(state, app, LogLevel::Info,
                    Message("backend.sync.skippingCollection")
                        .text("collection", collection_label(c))
                        .nested("reason", skip_reason(ctx, c.game)));
  }

  // 8: scan.
  const ScanResult scan = scan_collections(state, app, client, key, in_scope);
  if (scan.canceled) return SyncOutcome::canceled();
  // Holds ids from active games only. This is why step 10 also asks whether AC EVO is active: if
  // it were not, its installed liveries would all look unfollowed.
  const std::unordered_set<std::int64_t> followed(scan.ids.begin(), scan.ids.end());

  // 9: evaluation, at most 4 at once.
  Evaluated evaluated = evaluate_all(services, app, ctx, scan.ids, download);
  if (evaluated.canceled) return SyncOutcome::canceled();
  // Logged after the workers are done, one warning per file: a livery with two such names gives
  // two lines in a row.
  for (const auto& [folder, names] : evaluated.own_names)
    for (const std::string& name : names)
      append_sync_log(
          state, app, LogLevel::Warn,
          tagged_message(folder, Message("backend.sync.ownNameSkipped").text("file", name)));
  // A livery with nothing to do: only leftovers of a crash.
  for (const LiveryState& r : evaluated.leftovers) {
    // Runs in a sync only, as evaluate_all leaves this list empty in a check.
    remove_stale_part_files(r);
    settle_installed_record(state, app, ctx, r);
  }
  // Destroys these item copies now instead of carrying them through the file phase.
  evaluated.leftovers.clear();
  std::vector<LiveryState> pending = std::move(evaluated.pending);
  // `count` includes failed evaluations: 12 listed liveries with 1 failure and 3 to update are
  // reported as 12 and 3.
  append_sync_log(state, app, LogLevel::Info,
                  Message("backend.sync.checkedAll")
                      .number("count", static_cast<std::int64_t>(evaluated.count))
                      .number("pending", static_cast<std::int64_t>(pending.size())));

  // 10: AC EVO liveries no longer followed, only after a complete scan.
  if (scan.complete && ctx.has_game(Game::AcEvo))
    handle_orphans(services, app, ctx, followed, download);

  // 11, 12: the sync's changes to the disk.
  if (download) return run_file_phase(services, app, ctx, std::move(pending));

  // 13: end of a check.
  if (pending.empty()) return SyncOutcome::done(Message("backend.sync.upToDate"));
  // A check that finds pending liveries still ends as Done, so a run started with close_after goes
  // on to close the program.
  return SyncOutcome::done(
      Message("backend.sync.pending").number("count", static_cast<std::int64_t>(pending.size())));
}

}  // namespace vk
