/*
 * Starts and plays blackjack hands, each kept as JSON under kHandKey in its session.
 * blackjack_start checks the login, one hand per user, the bet and the balance, then open_game
 * reserves the stake and deals the hand from the play's draws. Each BLACKJACK_ACTION reloads the
 * hand from the session and applies hit, stand, double or forfeit. blackjack_response then either
 * saves an unfinished hand back into the session or settles a finished one with its winnings and
 * removes the session.
 */
#include "server/core_impl.hpp"

#include <cstdint>
#include <string>

namespace vantor_bet::server::core {

std::string ServerCore::Impl::blackjack_start(const Login& login, std::string_view bet_text) {
  if (!login) return "ERROR Not logged in";
  const std::string& user = *login;
  if (has_open_game(user, "blackjack")) return "ERROR Blackjack hand already in progress";
  const auto bet = parse_bet(bet_text);
  if (!bet) return "ERROR Invalid bet amount";
  const auto balance = database::get_balance(ledger, user);
  if (!balance) return "ERROR Could not retrieve balance";
  // parse_bet only accepts values that fit a signed 64-bit integer, so this cast keeps the bet's
  // value.
  if (*balance < static_cast<std::int64_t>(*bet)) return "ERROR Insufficient balance";

  std::optional<BlackjackHand> hand;
  // open_game may call this again when another play took the nonce; each call replaces `hand`, so
  // the reply shows the deal tied to the reservation.
  const auto opened = open_game(user, "blackjack", *bet, [&](fair::Stream& draws) {
    hand = dealer.deal(*bet, draws);
    return GameState{"", "blackjack", {{std::string(games::kHandKey), hand->to_json()}}, *bet,
                     games::GamePhase::Ready};
  });
  if (!opened) return opened.error();
  auto session = sessions.get_session(opened->session_id);
  if (!session) return "ERROR Session not found";
  // A hand that is already done when dealt is settled at once by blackjack_response.
  return blackjack_response(user, std::move(*session), *hand, opened->balance);
}

std::string ServerCore::Impl::blackjack_action(Login& login, const Pieces& p) {
  if (p.count != 3) {
    return "ERROR Invalid BLACKJACK_ACTION format. Usage: BLACKJACK_ACTION <session> <action>";
  }
  if (!login) return "ERROR Not logged in";
  const std::string& user = *login;
  auto session = sessions.get_session(p[1]);
  if (!session) return "ERROR Session not found";
  if (session->username != user || session->game_type != "blackjack") return "ERROR Invalid session";
  const auto stored = session->state.data.find(games::kHandKey);
  if (stored == session->state.data.end()) return "ERROR Missing hand";
  auto hand = BlackjackHand::from_json(stored->second);
  if (!hand) return "ERROR Invalid hand";
  if (hand->is_done()) return "ERROR Hand is over";

  const std::string id = session->session_id;
  // Read before the action; a hit moves no money, so this balance is the one shown for a hand
  // still running.
  const std::int64_t balance = database::get_balance(ledger, user).value_or(0);
  const std::string_view action = p[2];
  if (action == "hit") {
    if (auto hit = hand->hit(); !hit) return "ERROR " + hit.error();
    return blackjack_response(user, std::move(*session), *hand, balance);
  }
  if (action == "stand") {
    hand->stand();
    return blackjack_response(user, std::move(*session), *hand, database::get_balance(ledger, user).value_or(0));
  }
  if (action == "double") {
    // Checked before the ledger is touched, so a late double reserves nothing.
    if (hand->player.size() != 2) return "ERROR Double is only allowed on the first two cards";
    const std::uint64_t extra = hand->bet;
    // The reservation grows by the original bet and the ledger checks the funds; a bet of 50 ends
    // up with 100 reserved.
    if (!database::extend_reservation(ledger, id, extra)) return "ERROR Insufficient balance";
    if (auto doubled = hand->double_down(); !doubled) {
      // A refund the ledger refuses is owed and lands before the hand's end.
      if (auto refunded = owed.run(ledger, id, settlement::Refund{user, "blackjack", extra}, clock->now());
          !refunded) {
        log("Blackjack refund failed for " + user + ": " + refunded.error().message + "\n");
      }
      return "ERROR " + doubled.error();
    }
    return blackjack_response(user, std::move(*session), *hand, database::get_balance(ledger, user).value_or(0));
  }
  if (action == "forfeit" || action == "cancel") {
    hand->forfeit();
    // A forfeit pays nothing, so the whole reserved stake, doubled or not, is lost.
    const auto settled = settle_blackjack(user, id, *hand, 0);
    if (!settled) {
      log("Blackjack forfeit settlement failed for " + user + ": " + settled.error() + "\n");
      // finish has already stored the forfeited hand in the session, and the settlement is retried
      // until it lands.
      return "ERROR Failed to update balance";
    }
    return "BLACKJACK_STATE " + hand->state(id, *settled).to_json();
  }
  return "ERROR Unknown action";
}

std::string ServerCore::Impl::blackjack_response(const std::string& user, GameSession session, BlackjackHand& hand,
                                                 std::int64_t balance) {
  const std::string id = session.session_id;
  if (!hand.is_done()) {
    // An unfinished hand changes only the session, not the ledger.
    session.state.data[std::string(games::kHandKey)] = hand.to_json();
    (void)sessions.update_session(id, std::move(session));
    return "BLACKJACK_STATE " + hand.state(id, balance).to_json();
  }
  // The payout is the hand's own winnings; the settled balance replaces the one passed in.
  const auto settled = settle_blackjack(user, id, hand, hand.winnings);
  if (!settled) {
    log("Blackjack settlement failed for " + user + ": " + settled.error() + "\n");
    return "ERROR Failed to update balance";
  }
  return "BLACKJACK_STATE " + hand.state(id, *settled).to_json();
}

}  // namespace vantor_bet::server::core
