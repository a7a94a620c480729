/*
 * Draws the crash board from the active game's state map: balance and bet, then either an error
 * with the idle keys, or the multiplier, the potential payout, a status line and the keys that
 * status allows. Every branch builds six lines to match render_lines.
 */
#include "client/games/crash.hpp"

#include <fmt/format.h>

#include "client/games/manager.hpp"

namespace vantor_bet::client::games {

namespace {

constexpr std::size_t CRASH_LINES = 6;
constexpr std::string_view IDLE_KEYS = "[SPACE] Play   [+/=/-] Bet   [Q] Quit";

constexpr std::string_view CRASH_HELP =
    "CRASH\n"
    "=====\n"
    "The multiplier rises from 1.00x and crashes at a hidden point.\n"
    "Cash out before it crashes to win bet x multiplier.\n"
    "A round can crash at 1.00x, so an instant cashout still risks the bet.\n"
    "\n"
    "C - cash out at the server's current multiplier\n"
    "SPACE - start the next round\n"
    "+/- - change the next round's bet\n"
    "Q - forfeit an active round (bet is lost), or leave when idle";

}  // namespace

std::string CrashGame::get_name() const {
    return "Crash";
}

std::size_t CrashGame::render_lines() const {
    return CRASH_LINES;
}

std::string CrashGame::get_help() const {
    return std::string(CRASH_HELP);
}

std::string CrashGame::render(const ActiveGame& game) const {
    const auto& state = game.state;
    const auto balance = text::get_or(state, "balance", "?");
    std::vector<std::string> lines{
        "=== CRASH ===",
        fmt::format("Balance: {} Kr   Bet: {} Kr", balance, game.bet),
    };

    // The error branch puts blank rows around the message in place of the multiplier rows, so the
    // board still has six lines.
    if (const auto error = state.find("error"); error != state.end()) {
        lines.emplace_back();
        lines.push_back("ERROR: " + error->second);
        lines.emplace_back();
        lines.emplace_back(IDLE_KEYS);
        return text::board(lines);
    }

    // Missing values fall back to 1.00x and to a potential equal to the current bet.
    const auto multiplier = text::get_or(state, "multiplier", "1.00");
    lines.push_back(fmt::format("Multiplier: {}x", multiplier));
    lines.push_back(fmt::format("Potential: {} Kr",
                                text::get_or(state, "potential", fmt::format("{}", game.bet))));

    const auto status = text::get_or(state, "status", "");
    // Only a running round offers cash-out and forfeit, and this branch returns early without the
    // idle keys.
    if (status == "running") {
        lines.emplace_back("Rising... cash out before it crashes.");
        lines.emplace_back("[C] Cash out   [Q] Forfeit");
        return text::board(lines);
    }
    // "cashed" reports the multiplier and "payout" (0 when absent), and "crashed" reports
    // "crash_point" ("?" when absent). Any status not named here, such as "ready", shows the start
    // prompt.
    if (status == "cashed") {
        lines.push_back(fmt::format("Cashed out at {}x   Won {} Kr", multiplier,
                                    text::get_or(state, "payout", "0")));
    } else if (status == "crashed") {
        lines.push_back(
            fmt::format("CRASHED at {}x   Bet lost", text::get_or(state, "crash_point", "?")));
    } else if (status == "forfeit") {
        lines.emplace_back("Forfeited. Bet lost.");
    } else if (status == "starting") {
        lines.emplace_back("Starting...");
    } else {
        lines.emplace_back("Press [SPACE] to start.");
    }
    lines.emplace_back(IDLE_KEYS);
    return text::board(lines);
}

}  // namespace vantor_bet::client::games
