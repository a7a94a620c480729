/*
 * Runs a single-spin roulette round through the Game interface. prepare_state records the username
 * and "ready". process_action accepts only "spin" with a bet slip, checks the slip against the
 * declared stake, draws a pocket and returns a finished copy of the state holding the slip, number
 * and colour as strings. calculate_result reads those strings back, parses them again and prices
 * the slip against the pocket. A fixed number, set by with_number, replaces the draw in both spin
 * overloads.
 */
#include "server/games/roulette.hpp"

#include <string>

#include "../../roulette.hpp"  // the shared bet slip and wheel colours
#include "fair.hpp"
#include "server/games/util.hpp"
#include "server/random.hpp"

namespace vantor_bet::server::games {

RouletteGame RouletteGame::with_number(std::uint8_t number) {
  RouletteGame game;
  game.fixed_number_ = number;
  return game;
}

std::uint8_t RouletteGame::spin() const {
  // The fixed number is checked first, so a rigged wheel never creates a random stream.
  if (fixed_number_) return *fixed_number_;
  auto draws = random::one_off_stream();
  return spin(draws);
}

std::uint8_t RouletteGame::spin(fair::Stream& draws) const {
  if (fixed_number_) return *fixed_number_;
  return fair::roulette_pocket(draws);
}

std::string RouletteGame::game_type() const { return "roulette"; }
std::string RouletteGame::get_name() const { return "Roulette"; }
std::string RouletteGame::get_description() const {
  return "European roulette. Straights, splits, corners, dozens, columns and outside bets.";
}

GameState RouletteGame::prepare_state(std::string_view username, std::uint64_t bet) const {
  return GameState{"", game_type(), {{"username", std::string(username)}, {"status", "ready"}}, bet,
                   GamePhase::Ready};
}

std::expected<GameState, GameError> RouletteGame::process_action(const GameState& state, std::string_view action,
                                                                 std::optional<std::string_view> payload) const {
  auto draws = random::one_off_stream();
  return process_action(state, action, payload, draws);
}

std::expected<GameState, GameError> RouletteGame::process_action(const GameState& state, std::string_view action,
                                                                 std::optional<std::string_view> payload,
                                                                 fair::Stream& draws) const {
  using namespace game_error;
  if (state.phase == GamePhase::Finished) return std::unexpected(GameOver{});
  if (action != "spin") return std::unexpected(InvalidAction{"Unknown action: " + std::string(action)});
  if (!payload) return std::unexpected(InvalidAction{"Missing roulette bets"});
  auto bets = roulette::Bets::from_json(*payload);
  if (!bets) return std::unexpected(InvalidAction{"Invalid bets: " + bets.error()});
  // An empty slip is refused before validation. Then the stake must match exactly: with a stake of
  // 10, a slip of 5 on red and 5 on 17 passes, while a slip of 8 passes validate but fails here
  // with InvalidBet.
  if (bets->is_empty()) return std::unexpected(InvalidBet{});
  // The slip is checked against the stake the player declared, then must use
  // it exactly: the ledger debits the declared stake, the slip decides payouts.
  if (auto valid = bets->validate(state.bet); !valid) return std::unexpected(InvalidAction{valid.error()});
  if (bets->total() != state.bet) return std::unexpected(InvalidBet{});

  // The draw comes only after every check, so a rejected slip consumes nothing from draws.
  const std::uint8_t number = spin(draws);
  // The incoming state is copied, so the caller's state stays untouched and the new one carries
  // the same session id, stake and username.
  GameState next = state;
  next.phase = GamePhase::Finished;
  next.data["status"] = "spun";
  next.data["bets"] = bets->to_json();
  next.data["number"] = std::to_string(number);
  next.data["color"] = std::string(roulette::color(number));
  return next;
}

std::expected<GameResult, GameError> RouletteGame::calculate_result(const GameState& state) const {
  using game_error::Internal;
  if (state.phase != GamePhase::Finished) return std::unexpected(Internal{"Game not finished"});
  const auto number_text = state.data.find("number");
  if (number_text == state.data.end()) return std::unexpected(Internal{"No winning number"});
  // The parsed value is narrowed to uint8_t below, and 255 is that type's largest value.
  const auto number = util::parse_unsigned(number_text->second, 255);
  if (!number) return std::unexpected(Internal{"Invalid winning number"});
  const auto bets_text = state.data.find("bets");
  if (bets_text == state.data.end()) return std::unexpected(Internal{"No bets"});
  const auto bets = roulette::Bets::from_json(bets_text->second);
  if (!bets) return std::unexpected(Internal{"Invalid bets: " + bets.error()});

  const auto pocket = static_cast<std::uint8_t>(*number);
  // The stored slip text is returned as it was, while winnings come from the slip parsed again.
  // The result depends only on what the state's data holds.
  return GameResult{state.session_id,
                    state.game_type,
                    {{"number", std::to_string(pocket)},
                     {"color", std::string(roulette::color(pocket))},
                     {"bets", bets_text->second}},
                    state.bet,
                    bets->winnings(pocket)};
}

}  // namespace vantor_bet::server::games
