/*
 * Tests the client's board styling: how the first line picks a mode, how each line is coloured in
 * each mode, and how winning cells and roulette pockets are highlighted. It also checks how the
 * wheel animation places and moves its strip. Expected strings are built from the same escape
 * constants and wrap, so each styled span ends with RESET.
 */
#include "client/board.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor_bet::bin::client::board {
namespace {

// These escape sequences are compared byte for byte, so any change to the board's palette must be
// mirrored here.
const std::string RED = "\x1b[38;5;9m";
const std::string RED_BOLD = "\x1b[1;38;5;9m";
const std::string GREEN = "\x1b[38;5;10m";
const std::string GREEN_BOLD = "\x1b[1;38;5;10m";
const std::string YELLOW = "\x1b[38;5;11m";
const std::string YELLOW_BOLD = "\x1b[1;38;5;11m";
const std::string CYAN_BOLD = "\x1b[1;38;5;14m";
const std::string RESET = "\x1b[0m";

std::string wrap(const std::string& sgr, const std::string& text) { return sgr + text + RESET; }

TEST(BoardMode, ChosenByTheFirstLine) {
    using V = std::vector<std::string>;
    // An empty board is General. Only the first line decides, and the heading must match exactly,
    // so a lower-case title or a mode word on a later line does not switch modes.
    EXPECT_EQ(board_mode(V{}), BoardMode::General);
    EXPECT_EQ(board_mode(V{"=== ROULETTE ===", "CRASH"}), BoardMode::Roulette);
    EXPECT_EQ(board_mode(V{"=== CRASH ==="}), BoardMode::Crash);
    EXPECT_EQ(board_mode(V{"=== SLOTS ===", "ROULETTE"}), BoardMode::General);
    EXPECT_EQ(board_mode(V{"=== roulette ==="}), BoardMode::General);  // case matters
}

TEST(StyleBoardLine, TableOfModesAndLines) {
    struct Case {
        BoardMode mode;
        std::string line;
        std::string want;
    };
    // Each line is paired with its mode because the same kind of text styles differently by mode:
    // "Won 20 Kr" stays plain in Crash, while "Won 50 Kr" is green bold in General.
    const Case cases[] = {
        // every mode
        {BoardMode::Roulette, "=== ROULETTE ===", wrap(CYAN_BOLD, "=== ROULETTE ===")},
        {BoardMode::Crash, "WARNING: terminal is 70x20", wrap(RED_BOLD, "WARNING: terminal is 70x20")},
        {BoardMode::General, "=== SLOTS ===", wrap(CYAN_BOLD, "=== SLOTS ===")},
        // roulette: results and errors only; number rows stay plain
        {BoardMode::Roulette, "Won 360 Kr on 17", wrap(GREEN_BOLD, "Won 360 Kr on 17")},
        {BoardMode::Roulette, "ERROR: Insufficient balance", wrap(RED, "ERROR: Insufficient balance")},
        {BoardMode::Roulette, " 3  6  9 12 {15}", " 3  6  9 12 {15}"},
        {BoardMode::Roulette, "No win at 17 (red)", "No win at 17 (red)"},
        {BoardMode::Roulette, "Bets: Red 10", "Bets: Red 10"},
        // crash
        {BoardMode::Crash, "Round over: CRASHED at 1.52x", wrap(RED_BOLD, "Round over: CRASHED at 1.52x")},
        {BoardMode::Crash, "Cashed out at 2.00x", wrap(GREEN_BOLD, "Cashed out at 2.00x")},
        {BoardMode::Crash, "Multiplier: 1.23x", wrap(YELLOW, "Multiplier: 1.23x")},
        {BoardMode::Crash, "ERROR: Server error", wrap(RED, "ERROR: Server error")},
        {BoardMode::Crash, "Won 20 Kr", "Won 20 Kr"},
        // general
        {BoardMode::General, "WIN! 3 in a row", wrap(GREEN_BOLD, "WIN! 3 in a row")},
        {BoardMode::General, "Won 50 Kr", wrap(GREEN_BOLD, "Won 50 Kr")},
        {BoardMode::General, "Winning lines: 1", wrap(YELLOW, "Winning lines: 1")},
        {BoardMode::General, "ERROR: No response from server", wrap(RED, "ERROR: No response from server")},
        {BoardMode::General, "Bet: 10 Kr", "Bet: 10 Kr"},
        {BoardMode::General, "error: lower case", "error: lower case"},
        // a highlighted cell wins over WIN! on the same line
        {BoardMode::General, "{7} WIN!", wrap(YELLOW_BOLD, "{7}") + " WIN!"},
    };
    // The line is printed on failure to name the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(style_board_line(c.line, c.mode), c.want) << c.line;
}

TEST(StyleWinningCells, HighlightsEveryCellWithItsBraces) {
    EXPECT_EQ(style_winning_cells("| A | {7} | B | {7} |"),
              "| A | " + wrap(YELLOW_BOLD, "{7}") + " | B | " + wrap(YELLOW_BOLD, "{7}") + " |");
    // An unclosed brace is highlighted to the end of the line, and a multibyte character inside
    // braces stays whole.
    EXPECT_EQ(style_winning_cells("x {open to the end"), "x " + wrap(YELLOW_BOLD, "{open to the end"));
    EXPECT_EQ(style_winning_cells("no cells"), "no cells");
    EXPECT_EQ(style_winning_cells("{\xe2\x98\x85}"), wrap(YELLOW_BOLD, "{\xe2\x98\x85}"));
}

TEST(StyleRouletteNumber, ColourOfThePocket) {
    EXPECT_EQ(style_roulette_number("0", 0), wrap(GREEN, "0"));
    EXPECT_EQ(style_roulette_number("1", 1), wrap(RED, "1"));
    EXPECT_EQ(style_roulette_number("2", 2), "2");  // black pockets stay plain
    EXPECT_EQ(style_roulette_number("36", 36), wrap(RED, "36"));
}

TEST(Wheel, PositionsAndDeceleration) {
    // Position is the pocket's index on the wheel: 0 comes first, 26 last at index 36, and 99,
    // which is no pocket, falls back to index 0.
    EXPECT_EQ(wheel_position(0), 0u);
    EXPECT_EQ(wheel_position(26), 36u);
    EXPECT_EQ(wheel_position(17), 8u);
    EXPECT_EQ(wheel_position(99), 0u);
    // Starts 155 pockets early and lands on the pocket in the last frame.
    EXPECT_EQ(wheel_offset(36, 0), 36 - 155);
    EXPECT_EQ(wheel_offset(36, 31), 36);
    // Frame 1: 155 * (30/31)^3 = 140.46...; 0 - 140.46 rounds to -140.
    EXPECT_EQ(wheel_offset(0, 1), -140);
    // Offsets never decrease from one frame to the next, so the strip only ever moves one way.
    for (int f = 1; f < kWheelFrames; ++f)
        EXPECT_GE(wheel_offset(10, f), wheel_offset(10, f - 1)) << "frame " << f;
}

// Pads one-digit numbers with an extra space so every cell is six characters wide, as in the
// frame, and colours the cell the way the board does.
std::string cell(int n) {
    std::string text = (n < 10 ? "[  " : "[ ") + std::to_string(n) + " ]";
    return style_roulette_number(text, static_cast<std::uint8_t>(n));
}

TEST(Wheel, LastFrameCentresTheWinningPocket) {
    auto frame = wheel_frame(26, kWheelFrames - 1);
    ASSERT_EQ(frame.size(), 4u);
    EXPECT_EQ(frame[0], "=== ROULETTE ===");
    // 26 sits last on the wheel, so the zero follows it on the right.
    EXPECT_EQ(frame[1], "[ 28 ] " + wrap(RED, "[ 12 ]") + " [ 35 ] " + wrap(RED, "[  3 ]") +
                            " [ 26 ] " + wrap(GREEN, "[  0 ]") + " " + wrap(RED, "[ 32 ]") +
                            " [ 15 ] " + wrap(RED, "[ 19 ]"));
    // Four earlier cells of six characters, each followed by a space, put the centre cell at
    // columns 28 to 33; 31 spaces place the marker inside it.
    EXPECT_EQ(frame[2], std::string(31, ' ') + "\xe2\x96\xbc");
    EXPECT_EQ(frame[3], "Spinning...");

    std::string zero_strip;
    for (int n : {12, 35, 3, 26, 0, 32, 15, 19, 4}) {
        if (!zero_strip.empty()) zero_strip += ' ';
        zero_strip += cell(n);
    }
    // With 0 winning, the strip shifts by one so 0 sits in the centre. Together with the frame for
    // 26, this checks that the wheel order wraps around in both directions.
    EXPECT_EQ(wheel_frame(0, kWheelFrames - 1)[1], zero_strip);
}

}  // namespace
}  // namespace vantor_bet::bin::client::board
