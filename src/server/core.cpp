/*
 * Turns request lines into replies and handles the side effects tied to each login. handle_message
 * cuts a line into pieces, answers PING at once, retries the ledger entries owed to the logged-in
 * user, and routes the verb to a member of Impl. Impl holds the ledger, sessions, outbox and game
 * sources that every path shares. poll delivers queued messages and crash-bust pushes, while
 * disconnect forfeits unfinished games and drops the sessions no pending settlement still needs.
 * The with_ setters change Impl after construction and come in lvalue and rvalue forms, so a
 * temporary can be configured in one chain.
 */
#include "server/core.hpp"

#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "server/core_impl.hpp"
#include "server/leases.hpp"

// Request grammar: a line is cut at single blanks (U+0020) into at most five
// pieces, the fifth keeping the rest of the line; two blanks in a row make an
// empty piece. The first piece is the verb, matched exactly.
//
//   AUTH <user> <password>               -> OK <user>
//   PING [...]                           -> PONG
//   INFO [...]                           -> INFO <user> <account_id> <balance>
//   REGISTER <user> <password>           -> REGISTERED <user>
//   GAME_LIST [...]                      -> GAME_LIST <type>:<name>,...
//   GAME_INFO <type>                     -> GAME_INFO <type> <name> <description>
//   PLAY_START <type> <bet> [payload]    -> GAME_RESULT ... | ROULETTE_RESULT ...
//   PLAY_START crash|blackjack <bet>     -> CRASH_START <state> | BLACKJACK_STATE <state>
//   CRASH_CASHOUT <session>              -> CRASH_STATE <state>
//   CRASH_FORFEIT <session>              -> CRASH_STATE <state>
//   BLACKJACK_ACTION <session> <action>  -> BLACKJACK_STATE <state>
//   FAIR, FAIR_ROTATE, FAIR_PLAYS        -> see server/fair_replies.hpp
//   anything else                        -> the line itself
// Pushed: CRASH_BUSTED <state>. Every refusal is one "ERROR <message>" line.

namespace vantor_bet::server::core {
namespace {

// Cuts at each blank while more than one slot remains, then stores what is left as the last piece.
// So "A B C" gives three pieces, "A  B" gives "A", "" and "B", and an empty line gives one empty
// piece.
Pieces split_request(std::string_view line) {
  Pieces out;
  while (out.count + 1 < kMaxPieces) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) break;
    out.piece[out.count++] = line.substr(0, blank);
    line.remove_prefix(blank + 1);
  }
  out.piece[out.count++] = line;
  return out;
}

}  // namespace

std::optional<std::uint64_t> parse_bet(std::string_view text) {
  // std::from_chars accepts no leading '+', so one is dropped here; "+-5" keeps its '+' and so
  // fails to parse.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, non-digits, trailing characters as in "25x", values beyond int64 range,
  // and anything not above 0. "+25" gives 25, while "0" and "-3" give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// ---------------------------------------------------------------------------
// Construction

ServerCore::ServerCore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Uses the default game registry and the default password cost.
ServerCore::ServerCore(database::Connection conn)
    : ServerCore(std::make_unique<Impl>(std::move(conn), games::GameRegistry::with_defaults(),
                                        kDefaultPasswordCost)) {}

// Builds the core with a caller-supplied registry and password cost instead of the defaults.
ServerCore ServerCore::with_registry(database::Connection conn, games::GameRegistry registry, int password_cost) {
  return ServerCore(std::make_unique<Impl>(std::move(conn), std::move(registry), password_cost));
}

ServerCore::ServerCore(ServerCore&&) noexcept = default;
ServerCore& ServerCore::operator=(ServerCore&&) noexcept = default;
ServerCore::~ServerCore() = default;

std::expected<ServerCore, database::StoreError> ServerCore::open(const database::Location& ledger) {
  auto conn = database::Connection::open(ledger);
  if (!conn) return std::unexpected(conn.error());
  // init_db runs on the new connection before the core takes ownership of it; either failure is
  // returned as the StoreError.
  if (auto created = database::init_db(*conn); !created) return std::unexpected(created.error());
  return ServerCore(std::move(*conn));
}

ServerCore& ServerCore::with_clock(std::shared_ptr<const games::Clock> clock) & {
  // A null clock is ignored, and the current one stays.
  if (clock) impl_->clock = std::move(clock);
  return *this;
}
ServerCore& ServerCore::with_crash_uniform(double u) & {
  // Replaces any queued crash draws with the single value u.
  impl_->crash_draws = std::deque<double>{u};
  return *this;
}
ServerCore& ServerCore::with_blackjack_deck(std::vector<std::string> cards) & {
  // Replaces the dealer with one that deals from the given shoe.
  impl_->dealer = games::BlackjackGame::with_shoe(std::move(cards));
  return *this;
}
ServerCore& ServerCore::with_error_sink(ErrorSink sink) & {
  impl_->error_sink = std::move(sink);
  return *this;
}
ServerCore& ServerCore::with_sessions(games::SessionManager sessions) & {
  impl_->sessions = std::move(sessions);
  return *this;
}
ServerCore& ServerCore::with_instance(std::string instance_id) & {
  // The instance id becomes the ledger's holder.
  impl_->ledger.set_holder(std::move(instance_id));
  return *this;
}
// The rvalue overloads forward to the lvalue ones and return the object as an rvalue, so a
// temporary can be configured in one chained expression.
ServerCore&& ServerCore::with_clock(std::shared_ptr<const games::Clock> clock) && {
  return std::move(with_clock(std::move(clock)));
}
ServerCore&& ServerCore::with_crash_uniform(double u) && { return std::move(with_crash_uniform(u)); }
ServerCore&& ServerCore::with_blackjack_deck(std::vector<std::string> cards) && {
  return std::move(with_blackjack_deck(std::move(cards)));
}
ServerCore&& ServerCore::with_error_sink(ErrorSink sink) && { return std::move(with_error_sink(std::move(sink))); }
ServerCore&& ServerCore::with_sessions(games::SessionManager sessions) && {
  return std::move(with_sessions(std::move(sessions)));
}
ServerCore&& ServerCore::with_instance(std::string instance_id) && {
  return std::move(with_instance(std::move(instance_id)));
}

// ---------------------------------------------------------------------------
// Dispatch

std::string ServerCore::handle_message(Login& login, std::string_view line) {
  using Handler = std::string (Impl::*)(Login&, const Pieces&);
  struct Route {
    std::string_view verb;
    Handler handler;
  };
  // PING is answered before this table is searched, and a verb found in no entry falls through and
  // is echoed.
  static constexpr std::array<Route, 12> kRoutes{{
      {"AUTH", &Impl::auth},
      {"INFO", &Impl::info},
      {"REGISTER", &Impl::register_user},
      {"GAME_LIST", &Impl::game_list},
      {"GAME_INFO", &Impl::game_info},
      {"PLAY_START", &Impl::play_start},
      {"CRASH_CASHOUT", &Impl::crash_cashout},
      {"CRASH_FORFEIT", &Impl::crash_forfeit},
      {"BLACKJACK_ACTION", &Impl::blackjack_action},
      {"FAIR", &Impl::fair},
      {"FAIR_ROTATE", &Impl::fair_rotate},
      {"FAIR_PLAYS", &Impl::fair_plays},
  }};
  const Pieces pieces = split_request(line);
  // PING is answered before retry_owed, so a keep-alive never triggers ledger work.
  if (pieces[0] == "PING") return "PONG";
  // What the ledger still owes this user lands before anything else is done.
  if (login) impl_->retry_owed(*login);
  for (const auto& route : kRoutes) {
    if (route.verb != pieces[0]) continue;
    // The login is copied before the handler runs because AUTH can change it; the copy is what the
    // earlier user's games are ended by.
    const Login before = login;
    std::string reply = (impl_.get()->*route.handler)(login, pieces);
    // A connection that logs in as someone else ends the previous user's
    // games as the end of the connection would: nothing stays reserved
    // without a connection to finish it.
    if (before && login != before) disconnect(before);
    return reply;
  }
  // An unknown verb is echoed back unchanged.
  return std::string(line);
}

// ---------------------------------------------------------------------------
// Pushes and clean-up

std::vector<std::string> ServerCore::poll(const Login& login) {
  std::vector<std::string> pushed;
  // Without a login there is nothing to push or settle.
  if (!login) return pushed;
  const std::string& user = *login;
  impl_->retry_owed(std::nullopt);  // every user's: a player who left is owed too
  if (auto mail = impl_->outbox.find(user); mail != impl_->outbox.end()) {
    // Queued messages are moved out and their entry erased, so each is delivered once.
    pushed = std::move(mail->second);
    impl_->outbox.erase(mail);
  }
  // Only crash sessions with a stored round that parses and is still running are checked.
  for (const auto& session : impl_->sessions.get_user_sessions(user)) {
    if (session.game_type != "crash") continue;
    const auto stored = session.state.data.find(games::kRoundKey);
    if (stored == session.state.data.end()) continue;
    auto round = CrashRound::from_json(stored->second);
    if (!round || !round->is_running()) continue;
    // A round whose crash point is still above the current multiplier keeps running; otherwise it
    // is crashed and settled with payout 0.
    if (round->crash_point > impl_->current_multiplier(*round)) continue;
    round->crash();
    const auto settled = impl_->settle_crash(user, session.session_id, *round, 0);
    if (!settled) {
      impl_->log("Crash push settlement failed for " + user + ": " + settled.error() + "\n");
      // A failed settlement is logged and no push is sent for that round.
      continue;
    }
    pushed.push_back("CRASH_BUSTED " + round->state(session.session_id, *settled).to_json());
  }
  return pushed;
}

void ServerCore::disconnect(const Login& login) {
  if (!login) return;
  const std::string& user = *login;
  // Owed settlements for this user are retried first; queued pushes are then dropped, since no
  // connection will read them.
  impl_->retry_owed(user);
  impl_->outbox.erase(user);
  for (const auto& session : impl_->sessions.get_user_sessions(user)) {
    const auto& data = session.state.data;
    if (session.game_type == "crash") {
      const auto stored = data.find(games::kRoundKey);
      // A missing round key yields an error value, so the session is handled like one whose round
      // cannot be read and nothing is forfeited.
      auto round = stored == data.end() ? std::unexpected(std::string()) : CrashRound::from_json(stored->second);
      if (round && round->is_running()) {
        round->forfeit();
        if (auto settled = impl_->settle_crash(user, session.session_id, *round, 0); !settled) {
          impl_->log("Crash disconnect forfeit failed for " + user + ": " + settled.error() + "\n");
        }
      }
    } else if (session.game_type == "blackjack") {
      const auto stored = data.find(games::kHandKey);
      auto hand = stored == data.end() ? std::unexpected(std::string()) : BlackjackHand::from_json(stored->second);
      // Only an unfinished hand is forfeited; a finished one just goes through the session
      // clean-up below.
      if (hand && !hand->is_done()) {
        hand->forfeit();
        if (auto settled = impl_->settle_blackjack(user, session.session_id, *hand, 0); !settled) {
          impl_->log("Blackjack disconnect forfeit failed for " + user + ": " + settled.error() + "\n");
        }
      }
    }
    // A game whose outcome the ledger still owes keeps its session until the
    // settlement lands.
    if (impl_->owed.owes(session.session_id)) {
      // The session id is recorded in unheard instead of being removed.
      impl_->unheard.insert(session.session_id);
    } else {
      (void)impl_->sessions.remove_session(session.session_id);
    }
  }
}

std::expected<std::int64_t, std::string> ServerCore::settle_crash(std::string_view username,
                                                                  std::string_view session_id,
                                                                  const games::CrashRound& round,
                                                                  std::uint64_t payout) {
  // Copies the views into strings for Impl's settlement.
  return impl_->settle_crash(std::string(username), std::string(session_id), round, payout);
}

std::optional<std::int64_t> ServerCore::balance(std::string_view username) {
  return database::get_balance(impl_->ledger, username);
}

std::uint64_t ServerCore::play_count(std::string_view username) {
  return database::count_plays(impl_->ledger, username);
}

std::size_t ServerCore::session_count() const { return impl_->sessions.len(); }

std::expected<std::vector<database::AbandonedPlay>, database::StoreError>
ServerCore::recover_orphaned_reservations(const database::Location& ledger,
                                          const std::optional<std::string>& instance_id) {
  // Opens its own connection, apart from any ServerCore.
  auto conn = database::Connection::open(ledger);
  if (!conn) return std::unexpected(conn.error());
  if (auto created = database::init_db(*conn); !created) return std::unexpected(created.error());
  // With an instance id on a Postgres ledger, only this instance's leased reservations are
  // recovered; otherwise every pending play is abandoned.
  if (instance_id && ledger.is_postgres()) return leases::recover_own(*conn, *instance_id);
  return database::abandon_pending(*conn);
}

}  // namespace vantor_bet::server::core
