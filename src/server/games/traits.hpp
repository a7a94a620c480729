#pragma once
// How the server engine talks to a game: one round is
//   validate_bet -> prepare_state (Ready) -> process_action("spin") (Finished)
//   -> calculate_result.
// Roulette and slots play entirely through this interface. Blackjack and crash
// run their rounds through their own requests; here they only describe
// themselves, check bets and prepare a state, and refuse to play.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantor_bet::fair {
class Stream;
}

namespace vantor_bet::server::games {

enum class GamePhase {
  Ready,       // prepared, the action not yet played
  InProgress,  // reserved for games of several actions; no game sets it yet
  Finished,    // played: the round can no longer change
};

using TextMap = std::map<std::string, std::string, std::less<>>;

// One round of one game. A value: process_action returns a new state.
struct GameState {
  std::string session_id;  // empty as prepared
  std::string game_type;
  TextMap data;  // "username", "status", and what the action adds
  std::uint64_t bet = 0;
  GamePhase phase = GamePhase::Ready;

  bool operator==(const GameState&) const = default;
};

// The outcome of a finished round.
struct GameResult {
  std::string session_id;
  std::string game_type;
  TextMap data;  // the facts the result line reports
  std::uint64_t bet = 0;
  std::uint64_t winnings = 0;  // paid back, stake included; 0 for a loss

  bool operator==(const GameResult&) const = default;
};

namespace game_error {
struct InvalidAction {
  std::string message;
  bool operator==(const InvalidAction&) const = default;
};
struct InsufficientBalance {
  bool operator==(const InsufficientBalance&) const = default;
};
struct InvalidBet {
  bool operator==(const InvalidBet&) const = default;
};
struct GameOver {
  bool operator==(const GameOver&) const = default;
};
struct SessionNotFound {
  bool operator==(const SessionNotFound&) const = default;
};
struct Internal {
  std::string message;
  bool operator==(const Internal&) const = default;
};
}  // namespace game_error

using GameError = std::variant<game_error::InvalidAction, game_error::InsufficientBalance, game_error::InvalidBet,
                               game_error::GameOver, game_error::SessionNotFound, game_error::Internal>;

// The whole reply line sent for an error, e.g. "ERROR Insufficient balance".
std::string error_reply(const GameError& error);

// A server-side game. Implementations are shared between threads and never
// change after construction: every operation must be safe to call concurrently.
class Game {
 public:
  virtual ~Game() = default;

  virtual std::string game_type() const = 0;
  virtual std::string get_name() const = 0;
  virtual std::string get_description() const = 0;
  // A bet of 0 is InvalidBet; a balance below the bet InsufficientBalance.
  virtual std::expected<void, GameError> validate_bet(std::uint64_t bet, std::uint64_t balance) const;
  virtual GameState prepare_state(std::string_view username, std::uint64_t bet) const = 0;
  virtual std::expected<GameState, GameError> process_action(const GameState& state, std::string_view action,
                                                             std::optional<std::string_view> payload) const = 0;
  // The same action with its random outcome read from `draws`, the stream of
  // the player's seed pair for this play (see fair.hpp). The form without
  // `draws` draws under a fresh one-off seed pair. Games whose action draws
  // nothing ignore `draws`.
  virtual std::expected<GameState, GameError> process_action(const GameState& state, std::string_view action,
                                                             std::optional<std::string_view> payload,
                                                             fair::Stream& draws) const;
  virtual std::expected<GameResult, GameError> calculate_result(const GameState& state) const = 0;
};

}  // namespace vantor_bet::server::games
