/*
 * Builds the one-line replies to FAIR, FAIR_ROTATE and FAIR_PLAYS from the seed ledger. Each
 * function checks the argument count first, then the login, then any argument content, and only
 * then reads or changes the ledger. Every failure comes back as an "ERROR" string. rotate also
 * refuses while a round is open, whether it is open here or reported as a conflict by the ledger.
 */
#include "server/fair_replies.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "fair.hpp"
#include "server/games/util.hpp"
#include "server/seed_ledger.hpp"

namespace vantor_bet::server::fair_replies {

// The reply shows the current pair's commitment, client seed and next nonce, but never its server
// seed.
std::string fair(database::Connection& ledger, std::string_view user, std::span<const std::string_view> args) {
  if (!args.empty()) return "ERROR Invalid FAIR format. Usage: FAIR";
  if (user.empty()) return "ERROR Not logged in";
  const auto pair = seed_ledger::current(ledger, user);
  if (!pair) return "ERROR Could not read the seed pair";
  return "FAIR " + pair->commitment + " " + pair->client_seed + " " + std::to_string(pair->next_nonce);
}

std::string rotate(database::Connection& ledger, std::string_view user, std::span<const std::string_view> args,
                   bool round_open) {
  if (args.size() != 1) return "ERROR Invalid FAIR_ROTATE format. Usage: FAIR_ROTATE <client_seed>";
  if (user.empty()) return "ERROR Not logged in";
  if (!fair::is_valid_client_seed(args[0])) {
    return "ERROR Invalid client seed: 1 to 64 printable ASCII characters without blanks";
  }
  // The open round's outcome is already drawn from the current pair: revealing
  // the seed now would show the crash point or the cards to come.
  if (round_open) return "ERROR Finish the open blackjack hand or crash round before rotating seeds";
  const auto revealed = seed_ledger::rotate(ledger, user, args[0]);
  // A conflict from the ledger means a round is open on another instance, so it gets the same
  // reply as a local round_open.
  if (!revealed && revealed.error().is_conflict()) {  // open on another server instance
    return "ERROR Finish the open blackjack hand or crash round before rotating seeds";
  }
  if (!revealed) return "ERROR Could not rotate the seed pair";
  return "FAIR_REVEAL " + revealed->server_seed_hex + " " + revealed->client_seed + " " +
         std::to_string(revealed->plays) + " " + revealed->new_commitment;
}

std::string plays(database::Connection& ledger, std::string_view user, std::span<const std::string_view> args) {
  if (args.size() != 2) return "ERROR Invalid FAIR_PLAYS format. Usage: FAIR_PLAYS <commitment> <offset>";
  if (user.empty()) return "ERROR Not logged in";
  const auto offset = games::util::parse_unsigned(args[1], std::numeric_limits<std::uint64_t>::max());
  if (!offset) return "ERROR Invalid offset";
  // An error means the ledger could not be read. An empty inner value means the caller has no
  // revealed pair with this commitment.
  const auto listed = seed_ledger::revealed_plays(ledger, user, args[0], *offset);
  if (!listed) return "ERROR Could not list the plays";
  // The same answer for another user's pair as for none: commitments of
  // other players are not to be probed.
  if (!*listed) return "ERROR Unknown or unrevealed seed pair";
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& play : **listed) {
    out.push_back({{"nonce", play.nonce}, {"session_id", play.session_id}, {"game", play.game_type}});
  }
  // An indent of -1 keeps the JSON on one line. The replace handler substitutes invalid UTF-8 in
  // stored text instead of throwing.
  return "FAIR_PLAYS " + out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vantor_bet::server::fair_replies
