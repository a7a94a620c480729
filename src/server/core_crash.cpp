/*
 * Starts and ends crash rounds, each kept as JSON under kRoundKey in its session. crash_start
 * checks the login, one round per user, the bet and the balance, then open_game reserves the stake
 * and draws the crash point. crash_end serves CRASH_CASHOUT and CRASH_FORFEIT: it reloads the
 * running round, reads the multiplier from this core's clock and settles through settle_crash,
 * which removes the session once the ledger records it.
 */
#include "server/core_impl.hpp"

#include <cstdint>
#include <string>

namespace vantor_bet::server::core {

std::string ServerCore::Impl::crash_start(const Login& login, std::string_view bet_text) {
  if (!login) return "ERROR Not logged in";
  const std::string& user = *login;
  if (has_open_game(user, "crash")) return "ERROR Crash round already in progress";
  const auto bet = parse_bet(bet_text);
  if (!bet) return "ERROR Invalid bet amount";
  const auto balance = database::get_balance(ledger, user);
  if (!balance) return "ERROR Could not retrieve balance";
  if (*balance < static_cast<std::int64_t>(*bet)) return "ERROR Insufficient balance";

  std::optional<CrashRound> round;
  const auto opened = open_game(user, "crash", *bet, [&](fair::Stream& draws) {
    // The round's start time is the clock reading taken here, so the multiplier curve counts from
    // the moment of the draw.
    round.emplace(*bet, games::next_crash_point_from(crash_draws, draws), clock->now());
    return GameState{"", "crash", {{std::string(games::kRoundKey), round->to_json()},
                                   {std::string(games::kBalanceKey), std::to_string(*balance)}},
                     *bet, games::GamePhase::Ready};
  });
  if (!opened) return opened.error();
  if (auto session = sessions.get_session(opened->session_id)) {
    // The state was built with the balance before the reservation; this stores the balance after
    // it.
    session->state.data[std::string(games::kBalanceKey)] = std::to_string(opened->balance);
    (void)sessions.update_session(opened->session_id, std::move(*session));
  }
  return "CRASH_START " + round->state(opened->session_id, opened->balance).to_json();
}

std::string ServerCore::Impl::crash_end(const Login& login, const Pieces& p, bool cash_out) {
  if (p.count != 2) {
    return cash_out ? "ERROR Invalid CRASH_CASHOUT format. Usage: CRASH_CASHOUT <session>"
                    : "ERROR Invalid CRASH_FORFEIT format. Usage: CRASH_FORFEIT <session>";
  }
  if (!login) return "ERROR Not logged in";
  const std::string& user = *login;
  const auto session = sessions.get_session(p[1]);
  if (!session) return "ERROR Session not found";
  if (session->username != user || session->game_type != "crash") return "ERROR Invalid session";
  const auto stored = session->state.data.find(games::kRoundKey);
  if (stored == session->state.data.end()) return "ERROR Missing round";
  auto round = CrashRound::from_json(stored->second);
  if (!round) return "ERROR Invalid round";
  if (!round->is_running()) return "ERROR Round already ended";

  // One clock reading decides both whether the round crashed and the cash-out multiplier.
  const double now = current_multiplier(*round);
  std::uint64_t payout = 0;
  if (!cash_out) {
    round->forfeit();
  } else if (round->crash_point <= now) {
    round->crash();  // too late: the multiplier already reached the crash point
  } else {
    payout = round->cash_out(now);
  }
  const auto settled = settle_crash(user, session->session_id, *round, payout);
  if (!settled) {
    log("Crash settlement failed for " + user + ": " + settled.error() + "\n");
    // The ended round stays in the session with its stake reserved, and the settlement is retried.
    return "ERROR Failed to update balance";
  }
  return "CRASH_STATE " + round->state(session->session_id, *settled).to_json();
}

}  // namespace vantor_bet::server::core
