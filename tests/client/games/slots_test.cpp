/*
 * Checks the text screen that SlotsGame::render draws for an ActiveGame, split on CRLF so each row
 * can be compared exactly. Each test builds a game from a StateMap of server strings plus a phase
 * and a bet. It then checks the header, the three reel rows, the status and payline rows, the help
 * text, and that server text is neutralised before it reaches the screen. Every board drawn here
 * is ten lines, matching render_lines().
 */
#include "client/games/slots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/games/manager.hpp"
#include "client/games/split_board.hpp"

namespace vantor_bet::client::games {
namespace {

std::vector<std::string> slots_board(const ActiveGame& game) {
    return test_support::split_board(SlotsGame().render(game));
}

// The bet defaults to 10, so boards match the "Bet: 10 Kr" header of the empty-state screen.
ActiveGame slots(StateMap state, SpinPhase phase = SpinPhase::Idle, std::int64_t bet = 10) {
    return ActiveGame{"slots", std::move(state), bet, phase};
}

// This row is drawn when no symbol is known for any of the five cells in a row.
constexpr auto UNKNOWN_ROW = "[ ? ] [ ? ] [ ? ] [ ? ] [ ? ]";

TEST(SlotsBoard, EmptyStateLineForLine) {
    const std::vector<std::string> expected{
        "=== SLOTS ===",
        "Bet: 10 Kr   Balance: ? Kr",
        UNKNOWN_ROW,
        UNKNOWN_ROW,
        UNKNOWN_ROW,
        "Pays bet x symbol x shape",
        "Symbol C1 L2 O3 G4 D6 S10   Shape 3:1 4:3 5:14",
        "Press [SPACE] to spin!",
        "",
        "[+/-] Bet   [SPACE] Spin   [Q] Quit",
    };
    EXPECT_EQ(slots_board(slots({})), expected);
    // render_lines() is checked against the height actually drawn, which is ten lines.
    EXPECT_EQ(SlotsGame().render_lines(), expected.size());
}

TEST(SlotsBoard, ReelsAndHighlightedCells) {
    const auto full =
        slots_board(slots({{"reels", "CLOGDSCLOGDSCLO"}, {"win_cells", "0,3,6"}, {"balance", "990"}},
                    SpinPhase::Result, 25));
    EXPECT_EQ(full[1], "Bet: 25 Kr   Balance: 990 Kr");
    // The 15-letter reel string is read three symbols per reel: cell i sits in reel i / 3, row i %
    // 3. So the top row takes indices 0, 3, 6, 9, 12 (C G C G C), and win_cells 0,3,6 brace the
    // first three top cells.
    EXPECT_EQ(full[2], "{ C } { G } { C } [ G ] [ C ]");
    EXPECT_EQ(full[3], "[ L ] [ D ] [ L ] [ D ] [ L ]");
    EXPECT_EQ(full[4], "[ O ] [ S ] [ O ] [ S ] [ O ]");

    // A three-letter string is expected to fill the first three top cells. The four-letter string
    // below leaves the top row all unknown.
    const auto short_reels = slots_board(slots({{"reels", "CLO"}}));
    EXPECT_EQ(short_reels[2], "[ C ] [ L ] [ O ] [ ? ] [ ? ]");
    EXPECT_EQ(short_reels[3], UNKNOWN_ROW);
    EXPECT_EQ(short_reels[4], UNKNOWN_ROW);

    const auto odd_length = slots_board(slots({{"reels", "CLOG"}}));
    EXPECT_EQ(odd_length[2], UNKNOWN_ROW);

    // Only " 1" and "+4" count, because surrounding spaces and a plus sign are tolerated. "x", the
    // empty entry and "-2" are skipped. Cells 1 and 4 are the middle row of reels 0 and 1.
    const auto messy_cells = slots_board(slots({{"win_cells", " 1, x,+4,,-2"}}));
    EXPECT_EQ(messy_cells[2], UNKNOWN_ROW);
    EXPECT_EQ(messy_cells[3], "{ ? } { ? } [ ? ] [ ? ] [ ? ]");
    EXPECT_EQ(messy_cells[4], UNKNOWN_ROW);
}

TEST(SlotsBoard, StatusAndWinningLines) {
    struct Case {
        StateMap state;
        SpinPhase phase;
        std::string status;
        std::string lines;
    };
    const std::vector<Case> cases{
        {{{"winnings", "0"}, {"win_lines", "-"}}, SpinPhase::Result, "No win.", ""},
        {{}, SpinPhase::Result, "No win.", ""},  // winnings default to 0
        {{{"winnings", "500"}, {"win_type", "mega"}}, SpinPhase::Result, "MEGA WIN! 500 Kr", ""},
        {{{"winnings", "200"}, {"win_type", "big"}}, SpinPhase::Result, "BIG WIN! 200 Kr", ""},
        {{{"winnings", "20"}, {"win_type", "small"}, {"win_lines", "1,5,7"}},
         SpinPhase::Result,
         "Won 20 Kr",
         "Winning lines: 1 (top), 5 (inverted V), 7"},
        {{{"winnings", "20"}, {"win_lines", "2,3,4"}},
         SpinPhase::Result,
         "Won 20 Kr",
         "Winning lines: 2 (middle), 3 (bottom), 4 (V)"},
        {{{"win_lines", ""}}, SpinPhase::Result, "No win.", ""},
        {{{"winnings", "20"}, {"win_lines", "1"}}, SpinPhase::Idle, "Press [SPACE] to spin!", ""},
        {{}, SpinPhase::Spinning, "Spinning...", ""},
        {{{"error", ""}}, SpinPhase::Idle, "ERROR: ", ""},
        {{{"error", "Insufficient balance"}},
         SpinPhase::Spinning,
         "ERROR: Insufficient balance",
         ""},
        // The error wins the status line; the result's lines stay on show.
        {{{"error", "Server error"}, {"winnings", "20"}, {"win_lines", "1"}},
         SpinPhase::Result,
         "ERROR: Server error",
         "Winning lines: 1 (top)"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto lines = slots_board(slots(cases[i].state, cases[i].phase));
        // ASSERT stops the case before rows 7 and 8 are indexed if the board came out short.
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[7], cases[i].status);
        EXPECT_EQ(lines[8], cases[i].lines);
    }
}

// The escape, carriage return and newline bytes from the server each become the three-byte
// replacement sequence. So "\x1b[2J" keeps its visible tail but loses its escape, and the error's
// CRLF cannot split the board into extra rows.
TEST(SlotsBoard, ServerTextCannotReachTheTerminalRaw) {
    const auto lines = slots_board(slots({{"reels",
                                     "\x1b"
                                     "LOGDSCLOGDSCLO"},
                                    {"balance", "\x1b[2J"},
                                    {"error", "a\r\nb"}}));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1], "Bet: 10 Kr   Balance: \xEF\xBF\xBD[2J Kr");
    EXPECT_EQ(lines[2], "[ \xEF\xBF\xBD ] [ G ] [ C ] [ G ] [ C ]");
    EXPECT_EQ(lines[7],
              "ERROR: a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
}

TEST(SlotsGame, NameAndHelp) {
    const SlotsGame game;
    EXPECT_EQ(game.get_name(), "Slots");
    const auto help = game.get_help();
    // Eighteen newlines mean nineteen lines of help text, with no trailing newline after the last.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 18);  // 19 lines
    EXPECT_TRUE(help.starts_with("SLOTS GAME\n=========\n5 reels x 3 rows, 5 paylines.\n"));
    EXPECT_TRUE(help.ends_with("\n- - Decrease total bet\nQ - Exit the game"));
}

}  // namespace
}  // namespace vantor_bet::client::games
