/*
 * Holds the shared game plumbing: the reply text for each GameError, the default draw-taking
 * process_action and the default bet check.
 */
#include "server/games/traits.hpp"

namespace vantor_bet::server::games {
namespace {
// Merges lambdas into one visitor that overloads on each argument type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string error_reply(const GameError& error) {
  // std::visit needs a lambda for every GameError alternative, so a new alternative without a line
  // here fails to compile.
  return std::visit(Overloaded{
                        [](const game_error::InvalidAction& e) { return "ERROR " + e.message; },
                        [](const game_error::InsufficientBalance&) { return std::string("ERROR Insufficient balance"); },
                        [](const game_error::InvalidBet&) { return std::string("ERROR Invalid bet amount"); },
                        [](const game_error::GameOver&) { return std::string("ERROR Game over"); },
                        [](const game_error::SessionNotFound&) { return std::string("ERROR Session not found"); },
                        [](const game_error::Internal& e) { return "ERROR " + e.message; },
                    },
                    error);
}

std::expected<GameState, GameError> Game::process_action(const GameState& state, std::string_view action,
                                                        std::optional<std::string_view> payload,
                                                        fair::Stream&) const {
  // Games that don't override this form discard draws, so a seeded stream has no effect on their
  // outcome.
  return process_action(state, action, payload);
}

std::expected<void, GameError> Game::validate_bet(std::uint64_t bet, std::uint64_t balance) const {
  // The zero check comes first: a bet of 0 against a balance of 0 is InvalidBet, not
  // InsufficientBalance.
  if (bet == 0) return std::unexpected(game_error::InvalidBet{});
  if (balance < bet) return std::unexpected(game_error::InsufficientBalance{});
  return {};
}

}  // namespace vantor_bet::server::games
