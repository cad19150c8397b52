/*
 * Turns followed collections into the list of liveries to evaluate and brings the stored items in
 * line with it. scan_collections fetches one collection after another, and merge_livery adds each
 * livery to the sync state and lists its id once. Items that no collection mentions are dropped at
 * the end, but only if no fetch failed. The `complete` flag passes that condition on to the
 * caller.
 */
#include "sync/detail/scan.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/requests.h"

namespace vk {

// A community "Club" and a title "Season 1" give "[Club] Season 1"; without a community title the
// brackets are left out.
std::string collection_label(const Collection& collection) {
  if (collection.community.title.empty()) return collection.title;
  return "[" + collection.community.title + "] " + collection.title;
}

// With items 1, 2 and 3 stored and 1 and 3 seen, the result is 2. The order follows the hash map
// and is not fixed.
std::vector<std::int64_t> filter_unseen_items(
    const std::unordered_map<std::int64_t, LiveryState>& items,
    const std::unordered_set<std::int64_t>& seen) {
  std::vector<std::int64_t> out;
  for (const auto& [id, item] : items)
    if (!seen.contains(id)) out.push_back(id);
  return out;
}

namespace {

LiveryState new_item(const Livery& livery) {
  LiveryState item;
  item.id = livery.id;
  item.livery = livery;
  item.status = LiveryStatus::Unknown;
  item.status_message = Message("backend.status.notEvaluated");
  return item;
}

// The first sighting in a scan clears the old collection list and later ones add to it. Livery 7,
// stored with collection 9 and now found in 1 and 2, ends with 1 and 2, and its id is listed once.
void merge_livery(SyncState& state, AppHandle& app, const Livery& livery,
                  std::uint64_t collection_id, std::unordered_set<std::int64_t>& seen,
                  std::vector<std::int64_t>& ids) {
  std::optional<LiveryState> stored = get_sync_item(state, livery.id);
  const bool known = stored.has_value();
  LiveryState item = known ? std::move(*stored) : new_item(livery);
  stored.reset();
  if (seen.insert(livery.id).second) {
    ids.push_back(livery.id);
    item.collections.clear();
  }
  // Refreshes the service's data of a known item while its status, lock and file lists stay.
  if (known) item.livery = livery;
  // Keeps the id single when one collection lists the same livery twice.
  if (std::find(item.collections.begin(), item.collections.end(), collection_id) ==
      item.collections.end())
    item.collections.push_back(collection_id);
  upsert_sync_item(state, app, std::move(item));
}

}  // namespace

ScanResult scan_collections(SyncState& state, AppHandle& app, const ApiClient& client,
                            const std::string& api_key,
                            const std::vector<Collection>& collections) {
  set_sync_phase(state, app, Message("backend.sync.scanningCollections"), collections.size());
  std::unordered_set<std::int64_t> seen;
  ScanResult result;
  bool failed = false;

  for (const Collection& collection : collections) {
    // Items merged so far stay in the state, and the removal step below is not reached.
    if (state.cancel.load()) return ScanResult{.canceled = true, .ids = {}, .complete = false};
    const std::string label = collection_label(collection);
    set_sync_message(state, app, Message("backend.sync.scanning").text("collection", label));

    auto liveries = fetch_collection_liveries(client, collection.game, collection.id, api_key);
    if (liveries) {
      for (const Livery& livery : *liveries)
        merge_livery(state, app, livery, static_cast<std::uint64_t>(collection.id), seen,
                     result.ids);
    } else if (liveries.error().kind == ErrorKind::Status && liveries.error().status == 404) {
      // A collection that is gone does not count as a failure: the scan can still be complete, and
      // liveries found nowhere else are dropped.
      append_sync_log(state, app, LogLevel::Warn,
                      Message("backend.sync.collectionGone").text("collection", label));
    } else {
      // It is unknown what this collection holds, so a single failure keeps all unseen items.
      failed = true;
      append_sync_log(state, app, LogLevel::Warn,
                      Message("backend.sync.collectionFailed")
                          .text("collection", label)
                          .nested("error", to_message(liveries.error())));
    }
    const Message scanned = Message("backend.sync.scanned").text("collection", label);
    advance_sync_progress(state, app, scanned);
    append_sync_log(state, app, LogLevel::Info, scanned);
  }

  if (!failed) {
    std::vector<std::int64_t> removed;
    {
      std::lock_guard lock(state.items_mu);
      // The ids are gathered first, since erasing inside the loop over the map would invalidate
      // its iterator. One lock spans both steps, so no item can change in between.
      removed = filter_unseen_items(state.items, seen);
      for (auto id : removed) state.items.erase(id);
    }
    if (!removed.empty()) emit_items_removed(app, removed);
  }
  result.complete = !failed;
  return result;
}

}  // namespace vk
