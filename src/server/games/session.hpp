#pragma once
// The games in progress. A session lives from the start of a game until it is
// settled: within one request for slots and roulette, from start to cash-out,
// forfeit or bust for crash, from the deal to the end of the hand for
// blackjack. Sessions live in memory only; after a restart the stakes they
// reserved are closed by the ledger's start-up recovery.
//
// Copies of a SessionManager share one table. Every operation takes the
// table's lock for that single operation and hands out copies, so a request
// reads a session, changes its copy and writes it back in separate steps.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/games/traits.hpp"

namespace vantor_bet::server::games {

// Keys of GameState::data the core keeps between requests.
inline constexpr std::string_view kRoundKey = "round";      // crash round JSON
inline constexpr std::string_view kBalanceKey = "balance";  // balance after the stake (crash)
inline constexpr std::string_view kHandKey = "hand";        // blackjack hand JSON

struct GameSession {
  std::string session_id;  // lower-case version 4 UUID, 36 characters
  std::string username;
  std::string game_type;
  GameState state;

  bool operator==(const GameSession&) const = default;
};

class SessionManager {
 public:
  SessionManager();

  // Stores a new session under a fresh random id (also written into the
  // stored state's session_id) and returns the id.
  std::string create_session(std::string_view username, std::string_view game_type, GameState state);
  // A copy of the session, or SessionNotFound.
  std::expected<GameSession, GameError> get_session(std::string_view session_id) const;
  // Replaces the stored session, or SessionNotFound.
  std::expected<void, GameError> update_session(std::string_view session_id, GameSession session);
  std::expected<void, GameError> remove_session(std::string_view session_id);
  // Copies of every session of the user, oldest first.
  std::vector<GameSession> get_user_sessions(std::string_view username) const;

  std::size_t len() const;
  bool is_empty() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantor_bet::server::games
