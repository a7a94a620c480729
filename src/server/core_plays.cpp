/*
 * Runs play commands and answers each with one space-separated text line, which either starts with
 * ERROR or carries the result. PLAY_START sends three-piece crash and blackjack requests to their
 * own starters and sends every other game through play_one_step. play_one_step checks the bet,
 * prepares the game state once and then, on each attempt, draws an outcome, works out the result
 * and books bet and winnings in one ledger transaction. open_game deals a game of several steps
 * from a fresh draw and reserves its stake. Both paths try again with new draws when the ledger
 * reports a conflict.
 */
#include "server/core_impl.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantor_bet::server::core {
namespace {

// Draws of one play before it gives up on a seed pair that keeps moving on
// (plays of the same user landing at once on other server instances).
constexpr int kDrawAttempts = 3;

// Returns a copy of the mapped value, or the fallback when the key is absent.
std::string text_or(const games::TextMap& map, std::string_view key, std::string_view fallback) {
  const auto it = map.find(key);
  return it == map.end() ? std::string(fallback) : it->second;
}

// nlohmann's dump throws by default on text that is not valid UTF-8, so any exception here yields
// an empty JSON object instead of failing the play.
std::string details_json(const games::TextMap& data) {
  try {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : data) j[key] = value;
    return j.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

// True up to INT64_MAX, so 2^63 fails. The ledger stores amounts as signed 64-bit integers.
bool fits_signed(std::uint64_t v) { return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); }

}  // namespace

// ---------------------------------------------------------------------------
// One-step games

std::string ServerCore::Impl::play_start(Login& login, const Pieces& p) {
  // Three pieces are command, game type and bet; a fourth is an optional payload.
  if (p.count != 3 && p.count != 4) {
    return "ERROR Invalid PLAY_START format. Usage: PLAY_START <game_type> <bet_amount> [payload]";
  }
  // Only three-piece requests go to the crash or blackjack starter, and the login check below does
  // not apply to them. A four-piece request for either game falls through to play_one_step like
  // any other game type.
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
  // A negative balance is refused here because the cast to unsigned below would turn it into a
  // huge value.
  if (*balance < 0) return "ERROR Invalid balance";

  if (auto valid = game->validate_bet(*bet, static_cast<std::uint64_t>(*balance)); !valid) {
    return games::error_reply(valid.error());
  }
  // Prepared once, outside the loop: each retry runs a fresh draw against the same starting state.
  const GameState prepared = game->prepare_state(user, *bet);
  const std::optional<std::string_view> payload = p.count == 4 ? std::optional(p[3]) : std::nullopt;
  for (int attempt = 1;; ++attempt) {
    auto draws = play_draws(user);
    if (!draws) return "ERROR Could not draw an outcome";
    const auto played = game->process_action(prepared, "spin", payload, draws->draws);
    if (!played) return games::error_reply(played.error());
    const auto result = game->calculate_result(*played);
    if (!result) return games::error_reply(result.error());

    // The session exists only to give the play an id for the ledger row and the fairness record.
    // It is removed on every path once the ledger has answered.
    const std::string session_id = sessions.create_session(user, game_type, *played);
    // Checked before the ledger call so that out-of-range winnings get their own error message.
    if (!fits_signed(result->winnings)) {
      (void)sessions.remove_session(session_id);
      return "ERROR Winnings out of range";
    }
    const auto applied = database::apply_play(ledger, session_id, user, game_type, *bet, result->winnings,
                                              details_json(result->data), fair_record(*draws, session_id, game_type));
    (void)sessions.remove_session(session_id);
    // A conflict means the seed pair moved on, so the loop draws again. With kDrawAttempts at 3, a
    // conflict on the third attempt ends the play with an error.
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
  // Common reply head: session id, winnings, bet, balance after. For example "S 250 100 1150 ".
  const std::string head = session_id + " " + std::to_string(result.winnings) + " " + std::to_string(bet) + " " +
                           std::to_string(balance) + " ";
  const auto& data = result.data;
  if (game_type == "roulette") {
    return "ROULETTE_RESULT " + head + text_or(data, "number", "") + " " + text_or(data, "color", "") + " " +
           text_or(data, "bets", "{}");
  }
  // Any game other than roulette uses the reel-style reply. Absent win lines or cells show as "-"
  // so the field count stays fixed.
  return "GAME_RESULT " + head + text_or(data, "reels", "") + " " + text_or(data, "win_type", "") + " " +
         text_or(data, "win_lines", "-") + " " + text_or(data, "win_cells", "-");
}

// ---------------------------------------------------------------------------
// Games of several steps

std::expected<ServerCore::Impl::Opened, std::string> ServerCore::Impl::open_game(
    const std::string& user, const std::string& game_type, std::uint64_t bet,
    const std::function<GameState(fair::Stream&)>& deal) {
  // Picks both the state key stored as reservation details and the wording of errors.
  const bool crash = game_type == "crash";
  for (int attempt = 1;; ++attempt) {
    auto draws = play_draws(user);
    if (!draws) return std::unexpected("ERROR Could not draw an outcome");
    // Called again on every attempt, so each retry deals from new draws.
    GameState state = deal(draws->draws);
    // Read before the state is moved into the session store on the next line.
    const std::string details = state.data[std::string(crash ? games::kRoundKey : games::kHandKey)];
    const std::string session_id = sessions.create_session(user, game_type, std::move(state));
    const auto reserved = database::reserve_play(ledger, session_id, user, game_type, bet, details,
                                                 fair_record(*draws, session_id, game_type));
    // On success the session stays open, and the caller gets its id and the balance after the
    // stake was debited.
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
    // NoRows comes from the guarded debit finding no row, for example when the balance is below
    // the bet. Only other failures are logged, but every path here replies that the balance is
    // insufficient.
    if (!reserved.error().is_no_rows()) {
      log((crash ? "Crash" : "Blackjack") + std::string(" reservation failed for ") + user + ": " +
          reserved.error().message + "\n");
    }
    return std::unexpected("ERROR Insufficient balance");
  }
}

}  // namespace vantor_bet::server::core
