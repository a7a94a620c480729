#include "server/core.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <span>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/fair_replies.hpp"
#include "server/games/blackjack.hpp"
#include "server/leases.hpp"
#include "server/password.hpp"
#include "server/seed_ledger.hpp"
#include "server/settlement.hpp"
#include "server/user_name.hpp"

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

using games::BlackjackHand;
using games::CrashRound;
using games::GameSession;
using games::GameState;

constexpr std::size_t kMaxPieces = 5;
// Draws of one play before it gives up on a seed pair that keeps moving on
// (plays of the same user landing at once on other server instances).
constexpr int kDrawAttempts = 3;

struct Pieces {
  std::array<std::string_view, kMaxPieces> piece{};
  std::size_t count = 0;
  std::string_view operator[](std::size_t i) const { return piece[i]; }
};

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

// A decimal integer with an optional sign that fits a signed 64-bit value and
// is above 0.
std::optional<std::uint64_t> parse_bet(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::string text_or(const games::TextMap& map, std::string_view key, std::string_view fallback) {
  const auto it = map.find(key);
  return it == map.end() ? std::string(fallback) : it->second;
}

std::string details_json(const games::TextMap& data) {
  try {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : data) j[key] = value;
    return j.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

bool fits_signed(std::uint64_t v) { return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); }

void write_to_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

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

// ---------------------------------------------------------------------------
// Construction

ServerCore::ServerCore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerCore::ServerCore(database::Connection conn)
    : ServerCore(std::make_unique<Impl>(std::move(conn), games::GameRegistry::with_defaults(),
                                        kDefaultPasswordCost)) {}

ServerCore ServerCore::with_registry(database::Connection conn, games::GameRegistry registry, int password_cost) {
  return ServerCore(std::make_unique<Impl>(std::move(conn), std::move(registry), password_cost));
}

ServerCore::ServerCore(ServerCore&&) noexcept = default;
ServerCore& ServerCore::operator=(ServerCore&&) noexcept = default;
ServerCore::~ServerCore() = default;

std::expected<ServerCore, database::StoreError> ServerCore::open(const database::Location& ledger) {
  auto conn = database::Connection::open(ledger);
  if (!conn) return std::unexpected(conn.error());
  if (auto created = database::init_db(*conn); !created) return std::unexpected(created.error());
  return ServerCore(std::move(*conn));
}

ServerCore& ServerCore::with_clock(std::shared_ptr<const games::Clock> clock) & {
  if (clock) impl_->clock = std::move(clock);
  return *this;
}
ServerCore& ServerCore::with_crash_uniform(double u) & {
  impl_->crash_draws = std::deque<double>{u};
  return *this;
}
ServerCore& ServerCore::with_blackjack_deck(std::vector<std::string> cards) & {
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
  impl_->ledger.set_holder(std::move(instance_id));
  return *this;
}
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
  if (pieces[0] == "PING") return "PONG";
  // What the ledger still owes this user lands before anything else is done.
  if (login) impl_->retry_owed(*login);
  for (const auto& route : kRoutes) {
    if (route.verb != pieces[0]) continue;
    const Login before = login;
    std::string reply = (impl_.get()->*route.handler)(login, pieces);
    // A connection that logs in as someone else ends the previous user's
    // games as the end of the connection would: nothing stays reserved
    // without a connection to finish it.
    if (before && login != before) disconnect(before);
    return reply;
  }
  return std::string(line);
}

// ---------------------------------------------------------------------------
// Accounts

std::string ServerCore::Impl::auth(Login& login, const Pieces& p) {
  if (p.count != 3) return "ERROR Invalid AUTH format";
  const std::string user(p[1]);
  const std::string_view secret = p[2];
  const auto stored = database::get_hashed_password(ledger, user);
  if (!stored) return "ERROR User not found";

  if (password::is_bcrypt(*stored)) {
    const auto matches = password::verify(secret, *stored);
    if (!matches || !*matches) return "ERROR Invalid credentials";
  } else {
    // Kept in clear by an earlier version: compare, then store a hash instead.
    if (!password::equals_in_constant_time(secret, *stored)) return "ERROR Invalid credentials";
    if (auto hashed = password::hash(secret, password_cost); !hashed) {
      log("bcrypt failed for " + user + ": " + hashed.error() + "\n");
    } else if (auto saved = database::set_hashed_password(ledger, user, *hashed); !saved) {
      log("failed to upgrade password for " + user + ": " + saved.error().message + "\n");
    }
  }
  login = user;
  return "OK " + user;
}

std::string ServerCore::Impl::info(Login& login, const Pieces&) {
  if (!login) return "ERROR Not logged in";
  const auto account = database::get_account_id(ledger, *login);
  const auto balance = database::get_balance(ledger, *login);
  if (!account || !balance) return "ERROR Error retrieving user info";
  return "INFO " + *login + " " + std::to_string(*account) + " " + std::to_string(*balance);
}

std::string ServerCore::Impl::register_user(Login&, const Pieces& p) {
  if (p.count != 3 || !user_name::is_acceptable(p[1])) return "ERROR Invalid REGISTER format";
  const std::string user(p[1]);
  if (database::get_hashed_password(ledger, user)) return "ERROR User already exists";
  const auto hashed = password::hash(p[2], password_cost);
  if (!hashed) {
    log("bcrypt failed for " + user + ": " + hashed.error() + "\n");
    return "ERROR Could not hash password";
  }
  if (auto added = database::add_user(ledger, user, *hashed); !added) return "ERROR User already exists";
  return "REGISTERED " + user;
}

// ---------------------------------------------------------------------------
// Game catalogue

std::string ServerCore::Impl::game_list(Login&, const Pieces&) {
  auto types = registry.list_games();
  if (types.empty()) return "ERROR No games available";
  std::sort(types.begin(), types.end());
  std::string reply = "GAME_LIST ";
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto game = registry.get_game(types[i]);
    if (i > 0) reply += ',';
    reply += types[i] + ":" + (game ? game->get_name() : std::string());
  }
  return reply;
}

std::string ServerCore::Impl::game_info(Login&, const Pieces& p) {
  if (p.count != 2) return "ERROR Invalid GAME_INFO format. Usage: GAME_INFO <game_type>";
  const auto game = registry.get_game(p[1]);
  if (!game) return "ERROR Unknown game type: " + std::string(p[1]);
  return "GAME_INFO " + std::string(p[1]) + " " + game->get_name() + " " + game->get_description();
}

// ---------------------------------------------------------------------------
// One-step games

std::string ServerCore::Impl::play_start(Login& login, const Pieces& p) {
  if (p.count != 3 && p.count != 4) {
    return "ERROR Invalid PLAY_START format. Usage: PLAY_START <game_type> <bet_amount> [payload]";
  }
  if (p.count == 3 && p[1] == "crash") return crash_start(login, p[2]);
  if (p.count == 3 && p[1] == "blackjack") return blackjack_start(login, p[2]);
  if (!login) return "ERROR Not logged in";
  return play_one_step(*login, p);
}

std::string ServerCore::Impl::play_one_step(const std::string& user, const Pieces& p) {
  const std::string game_type(p[1]);
  const auto bet = parse_bet(p[2]);
  if (!bet) return "ERROR Invalid bet amount";
  const auto game = registry.get_game(game_type);
  if (!game) return "ERROR Unknown game type: " + game_type;
  const auto balance = database::get_balance(ledger, user);
  if (!balance) return "ERROR Could not retrieve balance";
  if (*balance < 0) return "ERROR Invalid balance";

  if (auto valid = game->validate_bet(*bet, static_cast<std::uint64_t>(*balance)); !valid) {
    return games::error_reply(valid.error());
  }
  const GameState prepared = game->prepare_state(user, *bet);
  const std::optional<std::string_view> payload = p.count == 4 ? std::optional(p[3]) : std::nullopt;
  for (int attempt = 1;; ++attempt) {
    auto draws = play_draws(user);
    if (!draws) return "ERROR Could not draw an outcome";
    const auto played = game->process_action(prepared, "spin", payload, draws->draws);
    if (!played) return games::error_reply(played.error());
    const auto result = game->calculate_result(*played);
    if (!result) return games::error_reply(result.error());

    const std::string session_id = sessions.create_session(user, game_type, *played);
    if (!fits_signed(result->winnings)) {
      (void)sessions.remove_session(session_id);
      return "ERROR Winnings out of range";
    }
    const auto applied = database::apply_play(ledger, session_id, user, game_type, *bet, result->winnings,
                                              details_json(result->data), fair_record(*draws, session_id, game_type));
    (void)sessions.remove_session(session_id);
    if (!applied && applied.error().is_conflict()) {
      if (attempt < kDrawAttempts) continue;
      return "ERROR Could not draw an outcome";
    }
    if (!applied) {
      log("Balance transaction failed for " + user + ": " + applied.error().message + "\n");
      return "ERROR Failed to update balance";
    }
    return one_step_reply(game_type, session_id, *bet, *result, *applied);
  }
}

std::string ServerCore::Impl::one_step_reply(const std::string& game_type, const std::string& session_id,
                                             std::uint64_t bet, const games::GameResult& result,
                                             std::int64_t balance) {
  const std::string head = session_id + " " + std::to_string(result.winnings) + " " + std::to_string(bet) + " " +
                           std::to_string(balance) + " ";
  const auto& data = result.data;
  if (game_type == "roulette") {
    return "ROULETTE_RESULT " + head + text_or(data, "number", "") + " " + text_or(data, "color", "") + " " +
           text_or(data, "bets", "{}");
  }
  return "GAME_RESULT " + head + text_or(data, "reels", "") + " " + text_or(data, "win_type", "") + " " +
         text_or(data, "win_lines", "-") + " " + text_or(data, "win_cells", "-");
}

// ---------------------------------------------------------------------------
// Crash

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
    round.emplace(*bet, games::next_crash_point_from(crash_draws, draws), clock->now());
    return GameState{"", "crash", {{std::string(games::kRoundKey), round->to_json()},
                                   {std::string(games::kBalanceKey), std::to_string(*balance)}},
                     *bet, games::GamePhase::Ready};
  });
  if (!opened) return opened.error();
  if (auto session = sessions.get_session(opened->session_id)) {
    session->state.data[std::string(games::kBalanceKey)] = std::to_string(opened->balance);
    (void)sessions.update_session(opened->session_id, std::move(*session));
  }
  return "CRASH_START " + round->state(opened->session_id, opened->balance).to_json();
}

std::expected<ServerCore::Impl::Opened, std::string> ServerCore::Impl::open_game(
    const std::string& user, const std::string& game_type, std::uint64_t bet,
    const std::function<GameState(fair::Stream&)>& deal) {
  const bool crash = game_type == "crash";
  for (int attempt = 1;; ++attempt) {
    auto draws = play_draws(user);
    if (!draws) return std::unexpected("ERROR Could not draw an outcome");
    GameState state = deal(draws->draws);
    const std::string details = state.data[std::string(crash ? games::kRoundKey : games::kHandKey)];
    const std::string session_id = sessions.create_session(user, game_type, std::move(state));
    const auto reserved = database::reserve_play(ledger, session_id, user, game_type, bet, details,
                                                 fair_record(*draws, session_id, game_type));
    if (reserved) return Opened{session_id, *reserved};
    (void)sessions.remove_session(session_id);
    if (reserved.error().is_conflict()) {
      if (attempt < kDrawAttempts) continue;
      return std::unexpected("ERROR Could not draw an outcome");
    }
    // A game of this user held by another server instance.
    if (reserved.error().is_game_already_open()) {
      return std::unexpected(crash ? "ERROR Crash round already in progress"
                                   : "ERROR Blackjack hand already in progress");
    }
    if (!reserved.error().is_no_rows()) {
      log((crash ? "Crash" : "Blackjack") + std::string(" reservation failed for ") + user + ": " +
          reserved.error().message + "\n");
    }
    return std::unexpected("ERROR Insufficient balance");
  }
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
    return "ERROR Failed to update balance";
  }
  return "CRASH_STATE " + round->state(session->session_id, *settled).to_json();
}

// ---------------------------------------------------------------------------
// Blackjack

std::string ServerCore::Impl::blackjack_start(const Login& login, std::string_view bet_text) {
  if (!login) return "ERROR Not logged in";
  const std::string& user = *login;
  if (has_open_game(user, "blackjack")) return "ERROR Blackjack hand already in progress";
  const auto bet = parse_bet(bet_text);
  if (!bet) return "ERROR Invalid bet amount";
  const auto balance = database::get_balance(ledger, user);
  if (!balance) return "ERROR Could not retrieve balance";
  if (*balance < static_cast<std::int64_t>(*bet)) return "ERROR Insufficient balance";

  std::optional<BlackjackHand> hand;
  const auto opened = open_game(user, "blackjack", *bet, [&](fair::Stream& draws) {
    hand = dealer.deal(*bet, draws);
    return GameState{"", "blackjack", {{std::string(games::kHandKey), hand->to_json()}}, *bet,
                     games::GamePhase::Ready};
  });
  if (!opened) return opened.error();
  auto session = sessions.get_session(opened->session_id);
  if (!session) return "ERROR Session not found";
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
    if (hand->player.size() != 2) return "ERROR Double is only allowed on the first two cards";
    const std::uint64_t extra = hand->bet;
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
    const auto settled = settle_blackjack(user, id, *hand, 0);
    if (!settled) {
      log("Blackjack forfeit settlement failed for " + user + ": " + settled.error() + "\n");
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
    session.state.data[std::string(games::kHandKey)] = hand.to_json();
    (void)sessions.update_session(id, std::move(session));
    return "BLACKJACK_STATE " + hand.state(id, balance).to_json();
  }
  const auto settled = settle_blackjack(user, id, hand, hand.winnings);
  if (!settled) {
    log("Blackjack settlement failed for " + user + ": " + settled.error() + "\n");
    return "ERROR Failed to update balance";
  }
  return "BLACKJACK_STATE " + hand.state(id, *settled).to_json();
}

// ---------------------------------------------------------------------------
// Pushes and clean-up

std::vector<std::string> ServerCore::poll(const Login& login) {
  std::vector<std::string> pushed;
  if (!login) return pushed;
  const std::string& user = *login;
  impl_->retry_owed(std::nullopt);  // every user's: a player who left is owed too
  if (auto mail = impl_->outbox.find(user); mail != impl_->outbox.end()) {
    pushed = std::move(mail->second);
    impl_->outbox.erase(mail);
  }
  for (const auto& session : impl_->sessions.get_user_sessions(user)) {
    if (session.game_type != "crash") continue;
    const auto stored = session.state.data.find(games::kRoundKey);
    if (stored == session.state.data.end()) continue;
    auto round = CrashRound::from_json(stored->second);
    if (!round || !round->is_running()) continue;
    if (round->crash_point > impl_->current_multiplier(*round)) continue;
    round->crash();
    const auto settled = impl_->settle_crash(user, session.session_id, *round, 0);
    if (!settled) {
      impl_->log("Crash push settlement failed for " + user + ": " + settled.error() + "\n");
      continue;
    }
    pushed.push_back("CRASH_BUSTED " + round->state(session.session_id, *settled).to_json());
  }
  return pushed;
}

void ServerCore::disconnect(const Login& login) {
  if (!login) return;
  const std::string& user = *login;
  impl_->retry_owed(user);
  impl_->outbox.erase(user);
  for (const auto& session : impl_->sessions.get_user_sessions(user)) {
    const auto& data = session.state.data;
    if (session.game_type == "crash") {
      const auto stored = data.find(games::kRoundKey);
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
  auto conn = database::Connection::open(ledger);
  if (!conn) return std::unexpected(conn.error());
  if (auto created = database::init_db(*conn); !created) return std::unexpected(created.error());
  if (instance_id && ledger.is_postgres()) return leases::recover_own(*conn, *instance_id);
  return database::abandon_pending(*conn);
}

}  // namespace vantor_bet::server::core
