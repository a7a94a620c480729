// The registry of the four client games and the record of the one being played.
//
// The active game's visible state is a map of text keys to text values; key
// handling and reply handling write it, the boards read it. Structured values
// (the roulette bet list, the blackjack hand) are kept in it as JSON text and
// numbers as plain decimal text. Every operation acts on the active game and is
// a no-op (or returns the stated default) when no game is active.
//
// State keys:
//   "error"        all        last error shown on the board
//   "balance"      all        signed decimal
//   "reels" "win_type" "win_lines" "win_cells"     slots result
//   "winnings"     slots, roulette
//   "bets" "chip" "cursor" "number" "color"        roulette
//   "status"       roulette, blackjack, crash      status word
//   "blackjack"    blackjack  the hand as JSON
//   "session_id" "multiplier" "potential" "payout" "crash_point"   crash
#pragma once

#include <blackjack.hpp>  // the shared model, not this folder's file
#include <crash.hpp>      // the shared model, not this folder's file
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <roulette.hpp>  // the shared model, not this folder's file
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/games/response.hpp"
#include "client/games/roulette.hpp"
#include "client/games/traits.hpp"

namespace vantor_bet::client::games {

enum class SpinPhase : std::uint8_t {
    Idle = 0,
    // A round request is out, a crash round is running or a blackjack hand
    // awaits the player: the bet is frozen and no new round is requested.
    Spinning = 1,
    Result = 2,
};

using StateMap = std::unordered_map<std::string, std::string>;

struct ActiveGame {
    std::string name;  // the game key given to enter_game
    StateMap state;
    std::int64_t bet = 0;  // Kr
    SpinPhase phase = SpinPhase::Idle;
};

class GameManager {
  public:
    // The four games ("blackjack", "crash", "roulette", "slots"), no active game.
    GameManager();

    // --- registry and life cycle -------------------------------------------

    // Starts a fresh round record for `key` (exact, case-sensitive). Refused
    // (false, nothing changes) when a game is already active or the key is not
    // registered.
    [[nodiscard]] bool enter_game(std::string_view key);
    void end_game();

    // The active game's record, or null.
    [[nodiscard]] const ActiveGame* current() const;
    // The registered game for the active record, or null.
    [[nodiscard]] const Game* get_current_game() const;
    // (key, display name) pairs, sorted by key.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> get_available_games() const;

    // --- bets ----------------------------------------------------------------

    // The applied bet, max(10, value); refused (nullopt) with no game or while
    // Spinning. Roulette keeps it as the chip size instead of the bet.
    std::optional<std::int64_t> set_bet(std::int64_t value);
    // bet = max(10, bet + delta), same refusals. Saturates instead of wrapping.
    std::optional<std::int64_t> adjust_bet(std::int64_t delta);
    void set_balance(std::int64_t value);

    // --- rounds --------------------------------------------------------------

    // The "PLAY_START ..." request for the next round; nullopt with no game or
    // while Spinning.
    [[nodiscard]] std::optional<std::string> spin_request() const;
    // Enters Spinning and clears the last result; false with no game or when
    // already Spinning.
    [[nodiscard]] bool begin_spin();
    // Back to Idle with `text` as the board's error; the last result is cleared.
    void set_error(std::string text);

    void apply_result(SpinResponse response);
    void apply_roulette_result(RouletteResponse response);
    void apply_blackjack_state(blackjack::BlackjackState state);
    void apply_crash_state(crash::CrashState state);
    // Live multiplier: stores m with two decimals and what a cash-out would pay.
    void set_crash_multiplier(double m);
    // Sets "status" (blackjack and crash).
    void set_crash_status(std::string text);

    // --- roulette ------------------------------------------------------------

    // Missing or unreadable JSON reads as an empty list.
    [[nodiscard]] roulette::Bets roulette_bets() const;
    // Stores the list and makes the bet its (saturating) total.
    void set_roulette_bets(const roulette::Bets& bets);
    // 10 when missing or unreadable.
    [[nodiscard]] std::uint64_t roulette_chip() const;
    void set_roulette_chip(std::uint64_t value);
    [[nodiscard]] Cursor roulette_cursor() const;
    void set_roulette_cursor(const Cursor& cursor);
    // Any status but "error" also clears the board's error.
    void set_roulette_status(std::string text);

    // --- blackjack and crash -------------------------------------------------

    // "status", or "ready" when absent.
    [[nodiscard]] std::string crash_status() const;
    [[nodiscard]] std::optional<std::string> crash_session_id() const;
    // The stored hand, or nullopt when missing or unreadable.
    [[nodiscard]] std::optional<blackjack::BlackjackState> blackjack_state() const;

  private:
    // Stateless games, shared by every manager.
    std::map<std::string, std::shared_ptr<const Game>, std::less<>> games_;
    std::optional<ActiveGame> current_;
};

}  // namespace vantor_bet::client::games
