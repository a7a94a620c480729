#pragma once
// Server-side roulette: a single-zero wheel, the bet slip checked against the
// stake and settled against the drawn pocket.
//
// Round data: "username", "status" ("ready", then "spun"), and after the spin
// "bets" (the slip as compact JSON), "number" (decimal) and "color".
// Result data: exactly "number", "color" and "bets".

#include <cstdint>
#include <optional>

#include "server/games/traits.hpp"

namespace vantor_bet::server::games {

class RouletteGame final : public Game {
 public:
  RouletteGame() = default;  // a random wheel
  // A wheel that always stops on `number`.
  static RouletteGame with_number(std::uint8_t number);

  // The winning pocket: the fixed number, else the seeded draw from `draws`
  // (a fresh one-off stream without it).
  std::uint8_t spin() const;
  std::uint8_t spin(fair::Stream& draws) const;

  std::string game_type() const override;
  std::string get_name() const override;
  std::string get_description() const override;
  GameState prepare_state(std::string_view username, std::uint64_t bet) const override;
  // The action "spin" with the slip's JSON as payload; the slip must total the
  // state's bet exactly.
  std::expected<GameState, GameError> process_action(const GameState& state, std::string_view action,
                                                     std::optional<std::string_view> payload) const override;
  std::expected<GameState, GameError> process_action(const GameState& state, std::string_view action,
                                                     std::optional<std::string_view> payload,
                                                     fair::Stream& draws) const override;
  std::expected<GameResult, GameError> calculate_result(const GameState& state) const override;

 private:
  std::optional<std::uint8_t> fixed_number_;
};

}  // namespace vantor_bet::server::games
