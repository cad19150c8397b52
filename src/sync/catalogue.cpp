/*
 * Looks up a game's cars in a map in the sync state, under one lock, and asks the service only
 * when the game has no entry.
 */
#include "sync/catalogue.h"

#include "api/requests.h"
#include "logging/log.h"

namespace vk {

std::vector<Car> fetch_game_cars(SyncState& state, const ApiClient& client, Game game) {
  std::lock_guard lock(state.car_catalogue_mu);
  if (auto it = state.car_catalogue.find(game); it != state.car_catalogue.end()) return it->second;
  auto cars = fetch_cars(client, game);
  if (!cars) {
    log::error(kSyncTarget, "Error retrieving car infos: {}", error_text(cars.error()));
    return {};
  }
  // An empty list from a successful answer is kept too.
  state.car_catalogue.emplace(game, *cars);
  return std::move(cars).value();
}

}  // namespace vk
