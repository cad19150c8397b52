/*
 * Picks the installed records whose livery id is not followed and labels them for messages.
 */
#include "sync/detail/orphans.h"

#include <string>

namespace vk {

std::vector<std::pair<std::int64_t, Installed>> filter_orphans(
    const AcEvoInstalled& installed, const std::unordered_set<std::int64_t>& followed) {
  std::vector<std::pair<std::int64_t, Installed>> out;
  for (const auto& [id, record] : installed)  // the map iterates in ascending id
    if (!followed.contains(id)) out.emplace_back(id, record);
  return out;
}

Message orphan_label(std::int64_t livery_id, const Installed& record) {
  // Without a folder name the id stands in: record 42 gives the liveryId message with "42".
  if (!record.folder.empty()) return raw_message(record.folder);
  return Message("backend.sync.liveryId").text("id", std::to_string(livery_id));
}

}  // namespace vk
