// The service's cars of a game, asked for once per game and kept for the life
// of the process in the sync state.
#pragma once

#include <vector>

#include "api/config.h"
#include "api/records.h"
#include "sync/state.h"

namespace vk {

// The cars of `game`; an empty list when the service has none or the request
// failed (then logged, nothing kept, and the next call asks again). The lock
// is held across the request, so callers arriving meanwhile wait for it.
std::vector<Car> fetch_game_cars(SyncState& state, const ApiClient& client, Game game);

}  // namespace vk
