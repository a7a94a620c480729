#pragma once
// Game type key -> shared game object. Copies of a registry share one map;
// every operation takes the registry's lock for that single map operation.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/games/traits.hpp"

namespace vantor_bet::server::games {

class GameRegistry {
 public:
  GameRegistry();  // empty
  // "slots", "roulette", "blackjack" and "crash", each with a new game.
  static GameRegistry with_defaults();

  // Registers `game` under its game_type(), replacing any earlier one.
  void register_game(std::shared_ptr<const Game> game);
  // The registered type names, in no particular order.
  std::vector<std::string> list_games() const;
  bool game_exists(std::string_view game_type) const;
  // The game, or nullptr when none is registered under that type.
  std::shared_ptr<const Game> get_game(std::string_view game_type) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantor_bet::server::games
