/*
 * Holds the game registry and the single active round record, and turns key actions and parsed
 * server replies into writes on that record's text state map. A round moves from Idle to Spinning
 * through begin_spin, then to Result through an apply_* call, or back to Idle through set_error.
 * While a round is Spinning, bet changes and new requests are refused. Numbers are stored as
 * decimal text and structured values as JSON, and the readers here parse them back with fallbacks
 * when a value is missing or unreadable.
 */
#include "client/games/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/games/blackjack.hpp"
#include "client/games/crash.hpp"
#include "client/games/slots.hpp"

namespace vantor_bet::client::games {

namespace {

// Floor for set_bet and adjust_bet: set_bet(3) applies 10.
constexpr std::int64_t MIN_BET = 10;
constexpr std::string_view DEFAULT_CURSOR = "lattice:0:3";

// Result keys a new round or an error clears.
constexpr std::array<std::string_view, 8> ROUND_KEYS{
    "error", "reels", "win_type", "win_lines", "win_cells", "winnings", "number", "color"};

// Bets from the server are unsigned; the record keeps them signed.
std::int64_t to_bet(std::uint64_t amount) {
    // Amounts above the int64 maximum clamp to it instead of wrapping negative; 2^63 becomes 2^63
    // − 1.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    return amount > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(amount);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // On overflow the sum is pinned to the end that b points at: a = max − 5 with b = 10 gives
    // max, and a = min + 5 with b = −10 gives min. Overflow can only happen when a and b share a
    // sign, so b's sign decides the side.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return sum;
}

std::string two_decimals(double m) {
    return fmt::format("{:.2f}", m);
}

std::string joined(const std::vector<std::uint64_t>& numbers) {
    return fmt::format("{}", fmt::join(numbers, ","));
}

void erase(StateMap& state, std::string_view key) {
    state.erase(std::string(key));
}

// The JSON text of an empty bet list, exactly as the shared model serializes it.
std::string empty_bets_json() {
    return roulette::Bets{}.to_json();
}

}  // namespace

GameManager::GameManager() {
    // The games hold no data, so every manager shares one instance of each.
    static const auto slots = std::make_shared<const SlotsGame>();
    static const auto roulette = std::make_shared<const RouletteGame>();
    static const auto blackjack = std::make_shared<const BlackjackGame>();
    static const auto crash = std::make_shared<const CrashGame>();
    games_.emplace("slots", slots);
    games_.emplace("roulette", roulette);
    games_.emplace("blackjack", blackjack);
    games_.emplace("crash", crash);
}

// ---- registry and life cycle -----------------------------------------------

bool GameManager::enter_game(std::string_view key) {
    // A second enter_game while a game is active is refused instead of replacing the round in
    // progress.
    if (current_ || !games_.contains(key)) return false;
    ActiveGame game;
    game.name = std::string(key);
    game.bet = MIN_BET;
    // Each game starts from its own initial state, and slots gets an empty map. Roulette starts
    // with bet 0 because its stake later follows the bet list total through set_roulette_bets.
    if (key == "crash") {
        game.state = {{"status", "ready"}, {"multiplier", "1.00"}};
    } else if (key == "blackjack") {
        game.state = {{"status", "ready"}};
    } else if (key == "roulette") {
        // The roulette stake is the total of the bet list, empty for now.
        game.state = {{"bets", empty_bets_json()},
                      {"chip", "10"},
                      {"status", "place"},
                      {"cursor", std::string(DEFAULT_CURSOR)}};
        game.bet = 0;
    }
    current_ = std::move(game);
    return true;
}

void GameManager::end_game() {
    current_.reset();
}

const ActiveGame* GameManager::current() const {
    return current_ ? &*current_ : nullptr;
}

const Game* GameManager::get_current_game() const {
    if (!current_) return nullptr;
    const auto it = games_.find(current_->name);
    return it == games_.end() ? nullptr : it->second.get();
}

std::vector<std::pair<std::string, std::string>> GameManager::get_available_games() const {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(games_.size());
    for (const auto& [key, game] : games_) out.emplace_back(key, game->get_name());
    return out;  // std::map keeps the keys in byte order
}

// ---- bets --------------------------------------------------------------------

std::optional<std::int64_t> GameManager::set_bet(std::int64_t value) {
    // For roulette the value becomes the chip size and current_->bet is left alone, since the
    // roulette stake is the bet list total.
    if (!current_ || current_->phase == SpinPhase::Spinning) return std::nullopt;
    const auto bet = std::max(MIN_BET, value);
    if (current_->name == "roulette") {
        current_->state["chip"] = fmt::format("{}", bet);
    } else {
        current_->bet = bet;
    }
    return bet;
}

std::optional<std::int64_t> GameManager::adjust_bet(std::int64_t delta) {
    if (!current_ || current_->phase == SpinPhase::Spinning) return std::nullopt;
    // For example, bet 20 with delta −15 gives max(10, 5) = 10.
    current_->bet = std::max(MIN_BET, saturating_add(current_->bet, delta));
    return current_->bet;
}

void GameManager::set_balance(std::int64_t value) {
    if (current_) current_->state["balance"] = fmt::format("{}", value);
}

// ---- rounds ------------------------------------------------------------------

std::optional<std::string> GameManager::spin_request() const {
    if (!current_ || current_->phase == SpinPhase::Spinning) return std::nullopt;
    // A negative bet is sent as 0 instead of wrapping to a huge unsigned value. Roulette appends
    // its bet list JSON, or "{}" when none is stored. Slots with bet 50 gives "PLAY_START slots
    // 50".
    const auto bet = static_cast<std::uint64_t>(std::max<std::int64_t>(current_->bet, 0));
    if (current_->name == "roulette") {
        return fmt::format("PLAY_START roulette {} {}", bet,
                           text::get_or(current_->state, "bets", "{}"));
    }
    return fmt::format("PLAY_START {} {}", current_->name, bet);
}

bool GameManager::begin_spin() {
    // The check and the switch to Spinning happen together, so a second call before the reply
    // returns false and no duplicate round is requested.
    if (!current_ || current_->phase == SpinPhase::Spinning) return false;
    current_->phase = SpinPhase::Spinning;
    // Clearing the previous result keys keeps stale reels, number or error off the board while the
    // request is out.
    for (const auto key : ROUND_KEYS) erase(current_->state, key);
    if (current_->name == "roulette") current_->state["status"] = "spinning";
    return true;
}

void GameManager::set_error(std::string text) {
    if (!current_) return;
    auto& game = *current_;
    // Back to Idle, so the player can change the bet and start again. Beyond the round keys,
    // payout and crash_point are cleared too.
    game.phase = SpinPhase::Idle;
    for (const auto key : ROUND_KEYS) erase(game.state, key);
    erase(game.state, "payout");
    erase(game.state, "crash_point");
    if (game.name == "roulette") {
        game.state["status"] = "place";
    } else if (game.name == "crash") {
        // The round is gone as far as this client knows: no cash-out for it.
        game.state["status"] = "ready";
        erase(game.state, "session_id");
    }
    game.state["error"] = std::move(text);
}

void GameManager::apply_result(SpinResponse response) {
    if (!current_) return;
    auto& game = *current_;
    game.phase = SpinPhase::Result;
    // From here on the bet shown is the one the server confirmed.
    game.bet = to_bet(response.bet);
    erase(game.state, "error");
    game.state["reels"] = std::move(response.reels);
    game.state["win_type"] = std::move(response.win_type);
    game.state["win_lines"] = joined(response.win_lines);
    game.state["win_cells"] = joined(response.win_cells);
    game.state["winnings"] = fmt::format("{}", response.winnings);
    game.state["balance"] = fmt::format("{}", response.balance);
}

void GameManager::apply_roulette_result(RouletteResponse response) {
    if (!current_) return;
    auto& game = *current_;
    game.phase = SpinPhase::Result;
    game.bet = to_bet(response.bet);
    erase(game.state, "error");
    game.state["bets"] = std::move(response.bets);
    game.state["number"] = fmt::format("{}", response.number);
    game.state["color"] = std::move(response.color);
    game.state["winnings"] = fmt::format("{}", response.winnings);
    game.state["balance"] = fmt::format("{}", response.balance);
    game.state["status"] = "result";
}

void GameManager::apply_blackjack_state(blackjack::BlackjackState state) {
    if (!current_) return;
    auto& game = *current_;
    const bool players_turn = state.phase == "player";
    // While the player is to act, the record stays Spinning, so bet changes and new hand requests
    // are refused until the hand ends. Any other phase counts as finished.
    game.phase = players_turn ? SpinPhase::Spinning : SpinPhase::Result;
    game.bet = to_bet(state.base_bet);
    erase(game.state, "error");
    game.state["balance"] = fmt::format("{}", state.balance);
    game.state["status"] = players_turn ? "player" : "done";
    game.state["blackjack"] = state.to_json();
}

void GameManager::apply_crash_state(crash::CrashState state) {
    if (!current_) return;
    auto& game = *current_;
    game.phase = state.phase == "running" ? SpinPhase::Spinning : SpinPhase::Result;
    game.bet = to_bet(state.bet);
    erase(game.state, "error");
    // The old crash point is cleared first, so a crash point from an earlier round does not linger
    // when this state carries none.
    erase(game.state, "crash_point");
    erase(game.state, "payout");
    game.state["status"] = std::move(state.phase);
    game.state["session_id"] = std::move(state.session_id);
    game.state["balance"] = fmt::format("{}", state.balance);
    game.state["multiplier"] = two_decimals(state.multiplier);
    game.state["potential"] = fmt::format("{}", state.potential);
    game.state["payout"] = fmt::format("{}", state.payout);
    if (state.crash_point) game.state["crash_point"] = two_decimals(*state.crash_point);
}

void GameManager::set_crash_multiplier(double m) {
    if (!current_) return;
    auto& game = *current_;
    std::uint64_t potential = 0;
    // Potential stays 0 for a zero bet or for a multiplier that is NaN, infinite or not positive.
    // The multiplier is capped at 1000 for this product only: bet 10 at 2.5 gives 25, and at 1500
    // gives 10000 while "multiplier" still shows "1500.00".
    if (game.bet != 0 && std::isfinite(m) && m > 0) {
        const double product = std::min(m, 1000.0) * static_cast<double>(game.bet);
        constexpr double two_pow_64 = 18446744073709551616.0;
        // A product of 2^64 or more does not fit in uint64, so it saturates to the maximum.
        if (product >= two_pow_64) {
            potential = std::numeric_limits<std::uint64_t>::max();
        } else if (product > 0) {
            potential = static_cast<std::uint64_t>(std::floor(product));
        }
    }
    game.state["multiplier"] = two_decimals(m);
    game.state["potential"] = fmt::format("{}", potential);
}

void GameManager::set_crash_status(std::string text) {
    if (current_) current_->state["status"] = std::move(text);
}

// ---- roulette ----------------------------------------------------------------

roulette::Bets GameManager::roulette_bets() const {
    if (!current_) return {};
    const auto it = current_->state.find("bets");
    if (it == current_->state.end()) return {};
    auto bets = roulette::Bets::from_json(it->second);
    return bets ? std::move(*bets) : roulette::Bets{};
}

void GameManager::set_roulette_bets(const roulette::Bets& bets) {
    if (!current_) return;
    current_->state["bets"] = bets.to_json();
    // The bet follows the bet list total, clamped into int64 by to_bet.
    current_->bet = to_bet(bets.total());
}

std::uint64_t GameManager::roulette_chip() const {
    constexpr std::uint64_t fallback = 10;
    if (!current_) return fallback;
    const auto it = current_->state.find("chip");
    if (it == current_->state.end()) return fallback;
    return text::read_unsigned(it->second).value_or(fallback);
}

void GameManager::set_roulette_chip(std::uint64_t value) {
    if (current_) current_->state["chip"] = fmt::format("{}", value);
}

Cursor GameManager::roulette_cursor() const {
    if (!current_) return {};
    const auto it = current_->state.find("cursor");
    return it == current_->state.end() ? Cursor() : Cursor::parse(it->second);
}

void GameManager::set_roulette_cursor(const Cursor& cursor) {
    if (current_) current_->state["cursor"] = cursor.encoded();
}

void GameManager::set_roulette_status(std::string text) {
    if (!current_) return;
    if (text != "error") erase(current_->state, "error");
    current_->state["status"] = std::move(text);
}

// ---- blackjack and crash -------------------------------------------------------

std::string GameManager::crash_status() const {
    if (!current_) return "ready";
    return text::get_or(current_->state, "status", "ready");
}

std::optional<std::string> GameManager::crash_session_id() const {
    if (!current_) return std::nullopt;
    const auto it = current_->state.find("session_id");
    if (it == current_->state.end()) return std::nullopt;
    // set_error erases this key for crash, so after an error there is no id left to send with a
    // cash-out.
    return it->second;
}

std::optional<blackjack::BlackjackState> GameManager::blackjack_state() const {
    if (!current_) return std::nullopt;
    const auto it = current_->state.find("blackjack");
    if (it == current_->state.end()) return std::nullopt;
    // Each call parses the stored JSON again, so the caller gets its own hand object.
    auto state = blackjack::BlackjackState::from_json(it->second);
    if (!state) return std::nullopt;
    return std::move(*state);
}

}  // namespace vantor_bet::client::games
