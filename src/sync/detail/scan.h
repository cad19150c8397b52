// The collection scan: asks the service for the liveries of each in-scope
// collection, one after another, merges them into the sync items, and after a
// scan without a failed collection drops the items no collection lists.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/config.h"
#include "api/records.h"
#include "platform/app_handle.h"
#include "sync/state.h"

namespace vk {

struct ScanResult {
  bool canceled = false;
  std::vector<std::int64_t> ids;  // first-seen order
  bool complete = true;           // no collection failed (a 404 does not count)
};

// "[<community title>] <title>", or the title alone when the community has none.
std::string collection_label(const Collection& collection);

ScanResult scan_collections(SyncState& state, AppHandle& app, const ApiClient& client,
                            const std::string& api_key, const std::vector<Collection>& collections);

// The ids of the item map that are not in `seen` (caller holds the items mutex).
std::vector<std::int64_t> filter_unseen_items(
    const std::unordered_map<std::int64_t, LiveryState>& items,
    const std::unordered_set<std::int64_t>& seen);

}  // namespace vk
