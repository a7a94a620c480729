#pragma once
// The requests of provably fair play and their one-line replies:
//
//   FAIR                             -> FAIR <commitment> <client_seed> <next_nonce>
//   FAIR_ROTATE <client_seed>        -> FAIR_REVEAL <old_server_seed_hex> <old_client_seed>
//                                                   <plays> <new_commitment>
//   FAIR_PLAYS <commitment> <offset> -> FAIR_PLAYS [{"nonce":n,"session_id":s,"game":g},...]
//
// FAIR_PLAYS lists up to 100 plays of one of the asking user's revealed pairs
// in nonce order from `offset` (an empty array past the end). Every refusal is
// one "ERROR <message>" line and changes nothing.

#include <span>
#include <string>
#include <string_view>

#include "server/database.hpp"

namespace vantor_bet::server::fair_replies {

// `args` are the request's pieces after the verb; `user` the login (empty
// when none). A rotation is refused while `round_open` (a blackjack hand or
// crash round drawn from the current pair is still being played).
std::string fair(database::Connection& ledger, std::string_view user, std::span<const std::string_view> args);
std::string rotate(database::Connection& ledger, std::string_view user, std::span<const std::string_view> args,
                   bool round_open);
std::string plays(database::Connection& ledger, std::string_view user, std::span<const std::string_view> args);

}  // namespace vantor_bet::server::fair_replies
