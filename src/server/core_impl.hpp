#pragma once
// The private side of ServerCore, shared by the files that implement it
// (core.cpp and core_*.cpp); nothing outside src/server includes it.
//
//   core.cpp            construction, request routing, polls, disconnects
//   core_accounts.cpp   AUTH, INFO, REGISTER
//   core_catalogue.cpp  GAME_LIST, GAME_INFO
//   core_plays.cpp      PLAY_START: one-step games, opening games of several steps
//   core_crash.cpp      crash rounds
//   core_blackjack.cpp  blackjack hands

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fair.hpp"
#include "server/core.hpp"
#include "server/database.hpp"
#include "server/fair_replies.hpp"
#include "server/games/blackjack.hpp"
#include "server/games/crash.hpp"
#include "server/games/registry.hpp"
#include "server/games/session.hpp"
#include "server/seed_ledger.hpp"
#include "server/settlement.hpp"

namespace vantor_bet::server::core {

using games::BlackjackHand;
using games::CrashRound;
using games::GameSession;
using games::GameState;

inline constexpr std::size_t kMaxPieces = 5;

// A request line cut into its pieces (the grammar is at the top of core.cpp).
struct Pieces {
  std::array<std::string_view, kMaxPieces> piece{};
  std::size_t count = 0;
  std::string_view operator[](std::size_t i) const { return piece[i]; }
};

// A decimal integer with an optional sign that fits a signed 64-bit value and
// is above 0.
std::optional<std::uint64_t> parse_bet(std::string_view text);

// The default error sink.
inline void write_to_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

struct ServerCore::Impl {
  Impl(database::Connection conn, games::GameRegistry games, int cost)
      : registry(std::move(games)), ledger(std::move(conn)), password_cost(cost) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // A graceful stop: what is still owed gets one more try, and each outcome
  // that still cannot be recorded is named for the operator.
  ~Impl() {
    if (owed.empty()) return;
    on_landed(owed.retry(ledger, clock->now(), std::nullopt, /*ignore_back_off=*/true));
    for (const auto& o : owed.owed()) log(unsettled_line(o));
  }

  std::deque<double> crash_draws;
  games::BlackjackGame dealer;  // deals from the deck override when one is set
  games::SessionManager sessions;
  games::GameRegistry registry;
  std::shared_ptr<const games::Clock> clock = std::make_shared<games::RealClock>();
  database::Connection ledger;
  int password_cost;
  ErrorSink error_sink = write_to_stderr;
  settlement::SettlementQueue owed;  // settlements the ledger refused, retried
  // Pushes for a user's next poll: busts whose settlement landed late.
  std::map<std::string, std::vector<std::string>, std::less<>> outbox;
  std::set<std::string, std::less<>> unheard;  // owed sessions whose owner left: no push

  void log(const std::string& line) const {
    if (error_sink) error_sink(line);
  }

  // ---- requests -----------------------------------------------------------

  std::string auth(Login& login, const Pieces& p);
  std::string info(Login& login, const Pieces& p);
  std::string register_user(Login& login, const Pieces& p);
  std::string game_list(Login& login, const Pieces& p);
  std::string game_info(Login& login, const Pieces& p);
  std::string play_start(Login& login, const Pieces& p);
  std::string crash_cashout(Login& login, const Pieces& p) { return crash_end(login, p, true); }
  std::string crash_forfeit(Login& login, const Pieces& p) { return crash_end(login, p, false); }
  std::string blackjack_action(Login& login, const Pieces& p);
  std::string fair(Login& login, const Pieces& p) {
    return fair_replies::fair(ledger, login.value_or(""), args_of(p));
  }
  std::string fair_rotate(Login& login, const Pieces& p) {
    const bool open = login && (has_open_game(*login, "blackjack") || has_open_game(*login, "crash"));
    return fair_replies::rotate(ledger, login.value_or(""), args_of(p), open);
  }
  std::string fair_plays(Login& login, const Pieces& p) {
    return fair_replies::plays(ledger, login.value_or(""), args_of(p));
  }
  static std::span<const std::string_view> args_of(const Pieces& p) {
    return std::span(p.piece).subspan(1, p.count - 1);
  }

  std::string play_one_step(const std::string& user, const Pieces& p);
  static std::string one_step_reply(const std::string& game_type, const std::string& session_id, std::uint64_t bet,
                                    const games::GameResult& result, std::int64_t balance);
  std::string crash_start(const Login& login, std::string_view bet_text);
  std::string blackjack_start(const Login& login, std::string_view bet_text);
  std::string crash_end(const Login& login, const Pieces& p, bool cash_out);
  // A game of several steps whose stake is reserved.
  struct Opened {
    std::string session_id;
    std::int64_t balance = 0;  // after the reservation
  };
  // Draws the game's outcome (`deal` makes its state from the draws), opens
  // its session and reserves the stake with the draw tied to it, drawing
  // again when another play took the nonce meanwhile. The game, or the reply
  // that refuses it.
  std::expected<Opened, std::string> open_game(const std::string& user, const std::string& game_type,
                                               std::uint64_t bet, const std::function<GameState(fair::Stream&)>& deal);
  std::string blackjack_response(const std::string& user, GameSession session, BlackjackHand& hand,
                                 std::int64_t balance);

  // ---- helpers --------------------------------------------------------------

  bool has_open_game(const std::string& user, std::string_view game_type) const {
    const auto open = sessions.get_user_sessions(user);
    return std::any_of(open.begin(), open.end(), [&](const GameSession& s) { return s.game_type == game_type; });
  }

  // The curve's value for the time since the round started on this core's
  // clock; a clock reading before the start counts as the start.
  double current_multiplier(const CrashRound& round) const {
    return crash::multiplier_at_secs(std::max(0.0, clock->now() - round.started_at));
  }

  // The stream of the user's next play under their current seed pair.
  std::optional<seed_ledger::PlayDraws> play_draws(const std::string& user) {
    auto draws = seed_ledger::next_play(ledger, user);
    if (draws) return std::move(*draws);
    log("Seed pair lookup failed for " + user + ": " + draws.error().message + "\n");
    return std::nullopt;
  }

  // Ties a play to the pair and nonce it was drawn with, inside its money
  // operation's transaction: a play never lands on a nonce another play took,
  // nor on a pair revealed since it drew (both Conflict: draw again).
  database::AlsoInTransaction fair_record(const seed_ledger::PlayDraws& draws, const std::string& session_id,
                                          std::string_view game_type) {
    return [this, &draws, &session_id, game_type] {
      return seed_ledger::record_play_in(ledger, draws, session_id, game_type);
    };
  }

  // Records the end of a game. The session first keeps its final state under
  // `key`, so that a settlement the ledger refuses keeps its outcome (and the
  // stake stays reserved) until a retry lands; the session goes once it has.
  std::expected<std::int64_t, std::string> finish(const std::string& session_id, std::string_view key,
                                                  const std::string& final_json, settlement::Operation op) {
    if (auto session = sessions.get_session(session_id)) {
      session->state.data[std::string(key)] = final_json;
      (void)sessions.update_session(session_id, std::move(*session));
    }
    const auto done = owed.run(ledger, session_id, std::move(op), clock->now());
    if (!done) return std::unexpected(done.error().message);
    (void)sessions.remove_session(session_id);
    return *done;
  }

  std::expected<std::int64_t, std::string> settle_crash(const std::string& user, const std::string& session_id,
                                                        const CrashRound& round, std::uint64_t payout) {
    const std::string details = round.to_json();
    return finish(session_id, games::kRoundKey, details, settlement::Settle{user, "crash", round.bet, payout, details});
  }

  std::expected<std::int64_t, std::string> settle_blackjack(const std::string& user, const std::string& session_id,
                                                            const BlackjackHand& hand, std::uint64_t payout) {
    std::string details = hand.to_json();
    if (details.empty()) details = "{}";
    return finish(session_id, games::kHandKey, details,
                  settlement::Settle{user, "blackjack", hand.bet, payout, details});
  }

  // Retries what is owed (to `user` only when given) once its back-off passed.
  void retry_owed(std::optional<std::string_view> user) { on_landed(owed.retry(ledger, clock->now(), user)); }

  void on_landed(const std::vector<settlement::Landed>& landed) {
    for (const auto& done : landed) {
      const auto* settled = std::get_if<settlement::Settle>(&done.op);
      if (!settled) continue;
      log("Late settlement landed for " + settled->username + ": " + settled->game_type + " play " +
          done.session_id + ", winnings " + std::to_string(settled->payout) + "\n");
      if (!owed.owes(done.session_id)) (void)sessions.remove_session(done.session_id);
      if (unheard.erase(done.session_id) > 0 || settled->game_type != "crash") continue;
      // A bust the player could not be told of is pushed now.
      const auto round = CrashRound::from_json(settled->details);
      if (round && round->phase == "crashed") {
        outbox[settled->username].push_back("CRASH_BUSTED " + round->state(done.session_id, done.balance).to_json());
      }
    }
  }

  static std::string unsettled_line(const settlement::Owed& o) {
    if (const auto* s = std::get_if<settlement::Settle>(&o.op)) {
      return "Unsettled play left reserved: user " + s->username + ", session " + o.session_id + ", game " +
             s->game_type + ", winnings " + std::to_string(s->payout) + "\n";
    }
    const auto& r = std::get<settlement::Refund>(o.op);
    return "Unsettled refund left reserved: user " + r.username + ", session " + o.session_id + ", game " +
           r.game_type + ", refund " + std::to_string(r.amount) + "\n";
  }
};

}  // namespace vantor_bet::server::core
