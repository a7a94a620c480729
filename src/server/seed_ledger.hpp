#pragma once
// The seed pairs of provably fair play (fair.hpp) and the pair and nonce each
// play used, in the ledger beside the accounts (the tables are made with the
// ledger's, by init_db):
//
//   fair_seeds(id PK, username, server_seed (hex), commitment UNIQUE,
//              client_seed, next_nonce, revealed_at NULL while current,
//              created_at)
//     -- at most one current (unrevealed) pair per user
//   fair_plays(session_id PK, seed_id -> fair_seeds.id, nonce, game_type,
//              UNIQUE (seed_id, nonce))
//
// A user's first pair is made on first use: a fresh server seed and 16 random
// hex digits as the client seed. A play reads the current pair's next nonce,
// draws from that stream, and is recorded with record_play_in inside its
// money operation's transaction; recording moves the nonce on, so refused
// plays leave no gaps. Two plays of one user at once (on two server instances)
// meet at the nonce check: the later one is refused with Conflict and draws
// again, so no two plays ever share a stream, and no play lands on a pair that
// was revealed after it drew. A pair is not revealed while the user has a
// game open in the ledger (its outcome is drawn already).
//
// Server seeds of current pairs are secrets: they leave this module only as
// a Stream to draw from, until rotate reveals them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fair.hpp"
#include "server/database.hpp"

namespace vantor_bet::server::seed_ledger {

// What "FAIR" shows of the current pair.
struct CurrentPair {
  std::string commitment;
  std::string client_seed;
  std::uint64_t next_nonce = 0;
};

// The draws of one play under the current pair, and where to record it.
struct PlayDraws {
  std::int64_t seed_id = 0;
  std::uint64_t nonce = 0;
  fair::Stream draws;
};

// A pair revealed by rotate, with the new current pair's commitment.
struct Revealed {
  std::string server_seed_hex;
  std::string client_seed;
  std::uint64_t plays = 0;
  std::string new_commitment;
};

struct FairPlay {
  std::uint64_t nonce = 0;
  std::string session_id;
  std::string game_type;
};

inline constexpr std::size_t kPlaysPerPage = 100;

// The user's current pair, made on first use.
[[nodiscard]] std::expected<CurrentPair, database::StoreError> current(database::Connection& conn,
                                                                       std::string_view username);

// The stream of the user's next play (the pair made on first use). Nothing is
// written for the nonce until record_play.
[[nodiscard]] std::expected<PlayDraws, database::StoreError> next_play(database::Connection& conn,
                                                                       std::string_view username);

// Records that `session_id` was played with the nonce of `draws` and moves the
// pair's nonce on, inside the caller's transaction. Conflict when the nonce
// was taken or the pair revealed meanwhile: the play must draw again.
[[nodiscard]] std::expected<void, database::StoreError> record_play_in(database::Connection& conn,
                                                                       const PlayDraws& draws,
                                                                       std::string_view session_id,
                                                                       std::string_view game_type);
// The same as a transaction of its own.
[[nodiscard]] std::expected<void, database::StoreError> record_play(database::Connection& conn,
                                                                    const PlayDraws& draws,
                                                                    std::string_view session_id,
                                                                    std::string_view game_type);

// Reveals the user's current pair (made first if the user had none) and makes
// a new one with `new_client_seed` (which the caller has checked) at nonce 0.
// Conflict, and nothing changes, while the user has a game open in the ledger.
[[nodiscard]] std::expected<Revealed, database::StoreError> rotate(database::Connection& conn,
                                                                   std::string_view username,
                                                                   std::string_view new_client_seed);

// Up to kPlaysPerPage plays of the user's revealed pair `commitment` from
// `offset` (a position in nonce order), or none when the user has no revealed
// pair with that commitment.
[[nodiscard]] std::expected<std::optional<std::vector<FairPlay>>, database::StoreError> revealed_plays(
    database::Connection& conn, std::string_view username, std::string_view commitment, std::uint64_t offset);

}  // namespace vantor_bet::server::seed_ledger
