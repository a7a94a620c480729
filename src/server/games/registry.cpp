/*
 * Maps game type names to shared, immutable Game objects. Impl holds the map and its mutex behind
 * a shared_ptr, so copies of a registry see the same games. Each call locks only for its single
 * map operation.
 */
#include "server/games/registry.hpp"

#include <map>
#include <mutex>

#include "server/games/blackjack.hpp"
#include "server/games/crash.hpp"
#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"

namespace vantor_bet::server::games {

struct GameRegistry::Impl {
  mutable std::mutex mutex;
  // std::less<> lets find take a string_view directly, without building a std::string for each
  // lookup.
  std::map<std::string, std::shared_ptr<const Game>, std::less<>> games;
};

GameRegistry::GameRegistry() : impl_(std::make_shared<Impl>()) {}

GameRegistry GameRegistry::with_defaults() {
  GameRegistry registry;
  registry.register_game(std::make_shared<SlotsGame>());
  registry.register_game(std::make_shared<RouletteGame>());
  registry.register_game(std::make_shared<BlackjackGame>());
  registry.register_game(std::make_shared<CrashGame>());
  return registry;
}

void GameRegistry::register_game(std::shared_ptr<const Game> game) {
  if (!game) return;
  // game_type() is called before the lock is taken, so the lock covers only the insert. A later
  // game with the same type replaces the earlier one.
  std::string key = game->game_type();
  const std::lock_guard lock(impl_->mutex);
  impl_->games.insert_or_assign(std::move(key), std::move(game));
}

std::vector<std::string> GameRegistry::list_games() const {
  std::vector<std::string> out;
  const std::lock_guard lock(impl_->mutex);
  out.reserve(impl_->games.size());
  // std::map iterates in ascending key order, so the names come out sorted.
  for (const auto& [key, game] : impl_->games) out.push_back(key);
  return out;
}

bool GameRegistry::game_exists(std::string_view game_type) const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->games.find(game_type) != impl_->games.end();
}

std::shared_ptr<const Game> GameRegistry::get_game(std::string_view game_type) const {
  const std::lock_guard lock(impl_->mutex);
  const auto it = impl_->games.find(game_type);
  // The caller gets its own shared_ptr, which keeps the game alive even if register_game later
  // replaces it.
  return it == impl_->games.end() ? nullptr : it->second;
}

}  // namespace vantor_bet::server::games
