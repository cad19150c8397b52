// The AC EVO liveries the client installed that no followed collection lists
// any more, and how messages name them.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "i18n/message.h"
#include "livery_store/installed.h"

namespace vk {

// The records whose livery id is not followed, in ascending livery id.
std::vector<std::pair<std::int64_t, Installed>> filter_orphans(
    const AcEvoInstalled& installed, const std::unordered_set<std::int64_t>& followed);

// "backend.raw" {text: recorded folder}, or "backend.sync.liveryId" {id} when
// no folder was recorded.
Message orphan_label(std::int64_t livery_id, const Installed& record);

}  // namespace vk
