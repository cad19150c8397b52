// Taking away an AC EVO livery that the client installed and that no followed
// collection lists any more: the files it put into the livery folder, the
// copies it made for team mates and the saved car it installed, each by the
// run's safekeep mode. What the user changed, and folders the client did not
// make, stay where they are.
#pragma once

#include <cstdint>
#include <vector>

#include "i18n/error.h"
#include "i18n/message.h"
#include "livery_store/installed.h"
#include "livery_store/md5_memo.h"
#include "sync/context.h"

namespace vk {

// Removes what was installed for `livery_id` and then drops its entry from
// ac-evo-liveries.json. The first failure ends the call; the entry then stays,
// so the next sync tries again. Gives the messages that say what was done.
Result<std::vector<Message>> remove_orphan(const SyncContext& ctx, Md5Memo& memo,
                                           std::int64_t livery_id, const Installed& installed);

}  // namespace vk
