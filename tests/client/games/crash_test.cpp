/*
 * Checks the text board the crash game draws for a given state map and bet, plus its name and help
 * text. Each board test builds an idle ActiveGame through crash_board, renders it and splits the
 * result into lines, so whole rows can be compared. The six rows are title, balance and bet,
 * multiplier, potential, status and key hints.
 */
#include "client/games/crash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/games/manager.hpp"
#include "client/games/split_board.hpp"

namespace vantor_bet::client::games {
namespace {

// The bet defaults to 10, which the empty-state test expects to reappear as the potential, since
// 10 at the default 1.00x is 10.
std::vector<std::string> crash_board(StateMap state, std::int64_t bet = 10) {
    return test_support::split_board(
        CrashGame().render(ActiveGame{"crash", std::move(state), bet, SpinPhase::Idle}));
}

constexpr auto IDLE_KEYS = "[SPACE] Play   [+/=/-] Bet   [Q] Quit";

TEST(CrashBoard, EmptyStateLineForLine) {
    const std::vector<std::string> expected{
        "=== CRASH ===",    "Balance: ? Kr   Bet: 10 Kr", "Multiplier: 1.00x",
        "Potential: 10 Kr", "Press [SPACE] to start.",    IDLE_KEYS,
    };
    // With no keys at all the balance reads ? and the status falls back to the idle prompt;
    // render_lines must agree with the number of rows the board really draws.
    EXPECT_EQ(crash_board({}), expected);
    EXPECT_EQ(CrashGame().render_lines(), expected.size());
}

TEST(CrashBoard, StatusLinesAndKeys) {
    struct Case {
        StateMap state;
        std::string status;
        std::string keys;
    };
    // Status matching is exact, so "Running" with a capital letter is not the running state and
    // falls to the idle prompt. Cashed and crashed rounds fill in 1.00x, 0 Kr or ? when their
    // numbers are missing. Only a running round swaps the keys for cash out and forfeit.
    const std::vector<Case> cases{
        {{{"status", "running"}},
         "Rising... cash out before it crashes.",
         "[C] Cash out   [Q] Forfeit"},
        {{{"status", "cashed"}, {"multiplier", "2.37"}, {"payout", "23"}},
         "Cashed out at 2.37x   Won 23 Kr",
         IDLE_KEYS},
        {{{"status", "cashed"}}, "Cashed out at 1.00x   Won 0 Kr", IDLE_KEYS},
        {{{"status", "crashed"}, {"crash_point", "3.10"}},
         "CRASHED at 3.10x   Bet lost",
         IDLE_KEYS},
        {{{"status", "crashed"}}, "CRASHED at ?x   Bet lost", IDLE_KEYS},
        {{{"status", "forfeit"}}, "Forfeited. Bet lost.", IDLE_KEYS},
        {{{"status", "starting"}}, "Starting...", IDLE_KEYS},
        {{{"status", "ready"}}, "Press [SPACE] to start.", IDLE_KEYS},
        {{{"status", "Running"}}, "Press [SPACE] to start.", IDLE_KEYS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto lines = crash_board(c.state);
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[4], c.status);
        EXPECT_EQ(lines[5], c.keys);
    }
}

TEST(CrashBoard, LiveValuesAndErrorScreen) {
    const auto running = crash_board(
        {{"status", "running"}, {"balance", "970"}, {"multiplier", "1.52"}, {"potential", "45"}},
        30);
    EXPECT_EQ(running[1], "Balance: 970 Kr   Bet: 30 Kr");
    EXPECT_EQ(running[2], "Multiplier: 1.52x");
    EXPECT_EQ(running[3], "Potential: 45 Kr");

    // An error key, even an empty one, replaces the multiplier and potential rows with blanks
    // around the ERROR line and keeps balance and bet. The idle keys show even though the status
    // says running.
    for (const std::string error : {"", "Insufficient balance"}) {
        const std::vector<std::string> expected{
            "=== CRASH ===", "Balance: 5 Kr   Bet: 20 Kr", "", "ERROR: " + error, "", IDLE_KEYS,
        };
        EXPECT_EQ(crash_board({{"error", error}, {"status", "running"}, {"balance", "5"}}, 20), expected);
    }
}

TEST(CrashGame, NameAndHelp) {
    const CrashGame game;
    EXPECT_EQ(game.get_name(), "Crash");
    const auto help = game.get_help();
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 9);  // 10 lines
    EXPECT_TRUE(help.starts_with("CRASH\n=====\n"));
    // The help closes with the four key lines, after a blank line.
    EXPECT_TRUE(
        help.ends_with("\n\nC - cash out at the server's current multiplier\nSPACE - start the "
                       "next round\n+/- - change the next round's bet\nQ - forfeit an active "
                       "round (bet is lost), or leave when idle"));
}

}  // namespace
}  // namespace vantor_bet::client::games
