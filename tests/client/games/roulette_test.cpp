/*
 * Checks the roulette cursor that moves over the betting table, and the board RouletteGame draws
 * from a state map. A Cursor is zero, a lattice crossing over the number grid, a dozen, a column
 * or an outside spot. Its text form is kept in the cursor state key. It moves one step per arrow
 * key without changing itself, and maps to the bet target and the numbers a chip placed there
 * would cover. The board tests render an idle game and compare single rows: zero, three number
 * rows, dozens, columns, outside bets, bets, status and keys.
 */
#include "client/games/roulette.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "client/games/manager.hpp"
#include "client/games/split_board.hpp"
#include "client/ui.hpp"

namespace vantor_bet::client::games {
namespace {

using roulette::BetTarget;

// x runs 0 to 12 across the table and y 0 to 3 from the top number row down; these are the ranges
// the parse test accepts.
Cursor lattice(std::uint8_t x, std::uint8_t y) {
    return Cursor(Cursor::Lattice{x, y});
}

// The bet defaults to 0, roulette's stake before any chip is placed.
std::vector<std::string> roulette_board(StateMap state, std::int64_t bet = 0) {
    return test_support::split_board(
        RouletteGame().render(ActiveGame{"roulette", std::move(state), bet, SpinPhase::Idle}));
}

// ---- cursor -------------------------------------------------------------------

TEST(RouletteCursor, ParsesItsTextFormAndFallsBackToTheDefault) {
    struct Case {
        std::string text;
        Cursor cursor;
    };
    // Parsing needs the exact lower-case kind and the exact number of parts, with digits that may
    // carry a single plus. Any value outside its range falls back to the default.
    const std::vector<Case> cases{
        {"zero", Cursor(Cursor::Zero{})},
        {"lattice:12:3", lattice(12, 3)},
        {"lattice:+5:1", lattice(5, 1)},
        {"lattice:0:0", lattice(0, 0)},
        {"dozen:2", Cursor(Cursor::Dozen{2})},
        {"column:0", Cursor(Cursor::Column{0})},
        {"outside:5", Cursor(Cursor::Outside{5})},
        // everything else is the bottom-left crossing
        {"lattice:13:0", Cursor()},
        {"lattice:0:4", Cursor()},
        {"dozen:3", Cursor()},
        {"column:3", Cursor()},
        {"outside:6", Cursor()},
        {"outside:-1", Cursor()},
        {"zero:1", Cursor()},
        {"", Cursor()},
        {"lattice:1", Cursor()},
        {"lattice:1:2:3", Cursor()},
        {"lattice::1", Cursor()},
        {"Lattice:1:1", Cursor()},
        {"dozen:+", Cursor()},
        {"dozen: 1", Cursor()},
        {"dozen:++1", Cursor()},
        {"dozen:99999999999999999999999", Cursor()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Cursor::parse(c.text), c.cursor);
    }
    // The default cursor is the crossing at the left end of the bottom row, whose target is 1.
    EXPECT_EQ(Cursor(), lattice(0, 3));
}

TEST(RouletteCursor, Moves) {
    using D = Direction;
    struct Case {
        Cursor from;
        D direction;
        Cursor to;
    };
    const Cursor zero(Cursor::Zero{});
    // Moves that would leave the table keep the cursor where it is. Going down from the bottom
    // number row picks a dozen by x, so 3 gives the first and 4 the second. Coming up from the
    // middle dozen lands on crossing 5 of the bottom row.
    const std::vector<Case> cases{
        {zero, D::Up, zero},
        {zero, D::Left, zero},
        {zero, D::Right, zero},
        {zero, D::Down, lattice(0, 0)},
        {lattice(7, 0), D::Up, zero},  // x is forgotten on the way up
        {lattice(7, 1), D::Up, lattice(7, 0)},
        {lattice(7, 1), D::Down, lattice(7, 2)},
        {lattice(0, 1), D::Left, lattice(0, 1)},
        {lattice(12, 1), D::Right, lattice(12, 1)},
        {lattice(4, 2), D::Right, lattice(5, 2)},
        {lattice(12, 3), D::Down, Cursor(Cursor::Dozen{2})},
        {lattice(3, 3), D::Down, Cursor(Cursor::Dozen{0})},
        {lattice(4, 3), D::Down, Cursor(Cursor::Dozen{1})},
        {Cursor(Cursor::Dozen{1}), D::Up, lattice(5, 3)},
        {Cursor(Cursor::Dozen{0}), D::Left, Cursor(Cursor::Dozen{0})},
        {Cursor(Cursor::Dozen{2}), D::Right, Cursor(Cursor::Dozen{2})},
        {Cursor(Cursor::Dozen{1}), D::Down, Cursor(Cursor::Column{1})},
        {Cursor(Cursor::Column{2}), D::Up, Cursor(Cursor::Dozen{2})},
        {Cursor(Cursor::Column{2}), D::Down, Cursor(Cursor::Outside{4})},
        {Cursor(Cursor::Column{0}), D::Right, Cursor(Cursor::Column{1})},
        {Cursor(Cursor::Outside{5}), D::Up, Cursor(Cursor::Column{2})},
        {Cursor(Cursor::Outside{5}), D::Down, Cursor(Cursor::Outside{5})},
        {Cursor(Cursor::Outside{5}), D::Right, Cursor(Cursor::Outside{5})},
        {Cursor(Cursor::Outside{0}), D::Left, Cursor(Cursor::Outside{0})},
        {Cursor(Cursor::Outside{3}), D::Left, Cursor(Cursor::Outside{2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.encoded());
        const auto before = c.from;
        // moved returns a new cursor; the next check confirms the source is left unchanged.
        EXPECT_EQ(c.from.moved(c.direction), c.to);
        EXPECT_EQ(c.from, before);
    }
}

TEST(RouletteCursor, Targets) {
    struct Case {
        Cursor cursor;
        BetTarget target;
    };
    using Kind = roulette::Outside;
    // At either end, a crossing on a row is a single number (0,0 is 3 and 0,3 is 1) and a crossing
    // between rows splits two. Between columns, a crossing on a row splits two neighbours across,
    // and one between rows covers a corner of four, as 5,1 does with 14, 15, 17 and 18.
    const std::vector<Case> cases{
        {Cursor(Cursor::Zero{}), BetTarget::Straight{0}},
        {lattice(0, 0), BetTarget::Straight{3}},
        {lattice(12, 0), BetTarget::Straight{36}},
        {lattice(0, 3), BetTarget::Straight{1}},
        {lattice(12, 3), BetTarget::Straight{34}},
        {lattice(5, 1), BetTarget::Corner{{14, 15, 17, 18}}},
        {lattice(6, 0), BetTarget::Split{18, 21}},
        {lattice(0, 1), BetTarget::Split{2, 3}},
        {lattice(5, 3), BetTarget::Split{13, 16}},
        {lattice(12, 2), BetTarget::Split{34, 35}},
        {Cursor(Cursor::Dozen{1}), BetTarget::Dozen{1}},
        {Cursor(Cursor::Column{2}), BetTarget::Column{2}},
        // the row as drawn, not the order of the kinds
        {Cursor(Cursor::Outside{0}), BetTarget::Outside{Kind::Low}},
        {Cursor(Cursor::Outside{1}), BetTarget::Outside{Kind::Even}},
        {Cursor(Cursor::Outside{2}), BetTarget::Outside{Kind::Red}},
        {Cursor(Cursor::Outside{3}), BetTarget::Outside{Kind::Black}},
        {Cursor(Cursor::Outside{4}), BetTarget::Outside{Kind::Odd}},
        {Cursor(Cursor::Outside{5}), BetTarget::Outside{Kind::High}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cursor.encoded());
        EXPECT_EQ(c.cursor.target(), c.target);
    }
    EXPECT_EQ(lattice(5, 1).numbers(), (std::vector<std::uint8_t>{14, 15, 17, 18}));
    // Dozens, columns and outside spots list no single numbers, so numbers() is empty for them.
    EXPECT_TRUE(Cursor(Cursor::Dozen{0}).numbers().empty());
}

// Walks every spot the arrow keys can reach and checks what holds for all.
TEST(RouletteCursor, EveryReachableSpotRoundTripsAndDrawsAlignedRows) {
    // A breadth-first walk from the default cursor. seen holds text forms, so a spot is queued
    // once however many neighbours reach it.
    std::set<std::string> seen{Cursor().encoded()};
    std::deque<Cursor> todo{Cursor()};
    while (!todo.empty()) {
        const auto cursor = todo.front();
        todo.pop_front();
        SCOPED_TRACE(cursor.encoded());
        EXPECT_EQ(Cursor::parse(cursor.encoded()), cursor);
        const auto target = cursor.target();
        ASSERT_TRUE(target);
        EXPECT_TRUE(target->is_well_formed());

        const auto lines = roulette_board({{"cursor", cursor.encoded()}});
        ASSERT_EQ(lines.size(), 12u);
        // Rows 2 to 8 are the table, and each must stay 60 columns wide on screen whichever spot
        // carries the brackets.
        for (std::size_t i = 2; i <= 8; ++i) EXPECT_EQ(ui::display_width(lines[i]), 60u) << i;
        const auto joined =
            lines[2] + lines[3] + lines[4] + lines[5] + lines[6] + lines[7] + lines[8];
        const auto brackets = std::count(joined.begin(), joined.end(), '[');
        const auto highlighted = cursor.numbers().size();
        // Each covered number gets its own bracket, and a spot with no numbers gets one bracket
        // around the whole spot.
        EXPECT_EQ(static_cast<std::size_t>(brackets), highlighted == 0 ? 1 : highlighted);

        for (const auto d : {Direction::Up, Direction::Down, Direction::Left, Direction::Right}) {
            const auto next = cursor.moved(d);
            if (seen.insert(next.encoded()).second) todo.push_back(next);
        }
    }
    // 1 zero + 13 x 4 crossings + 3 dozens + 3 columns + 6 outside spots.
    EXPECT_EQ(seen.size(), 1u + 52u + 3u + 3u + 6u);
}

// ---- board --------------------------------------------------------------------

TEST(RouletteBoard, EmptyStateLineForLine) {
    // With no state the default cursor brackets 1, the chip reads 10 and the unknown balance shows
    // as ?.
    const std::vector<std::string> expected{
        "=== ROULETTE ===",
        "Balance: ? Kr   Chip: 10 Kr",
        "  0                                                         ",
        "  3    6    9   12   15   18   21   24   27   30   33   36  ",
        "  2    5    8   11   14   17   20   23   26   29   32   35  ",
        "[ 1 ]  4    7   10   13   16   19   22   25   28   31   34  ",
        "       1st 12              2nd 12              3rd 12       ",
        "     col 1 2:1           col 2 2:1           col 3 2:1      ",
        "   1-18      EVEN      RED      BLACK      ODD      19-36   ",
        "Bets: (none)   Total: 0 Kr",
        "Arrows move, ENTER places the chip, SPACE spins.",
        "[ARROWS] Move  [ENTER] Bet  [C]lear  [+/-] Chip  [SPACE] Spin  [Q] Quit",
    };
    EXPECT_EQ(roulette_board({}), expected);
    EXPECT_EQ(RouletteGame().render_lines(), expected.size());
}

TEST(RouletteBoard, CursorSpotsAreBracketed) {
    // A bracketed cell takes the place of the padding around it, so the row keeps its length. A
    // corner brackets its numbers on both rows it spans.
    const auto zero = roulette_board({{"cursor", "zero"}});
    EXPECT_EQ(zero[2], "[ 0 ]" + std::string(55, ' '));
    EXPECT_EQ(zero[5], "  1    4    7   10   13   16   19   22   25   28   31   34  ");

    const auto corner = roulette_board({{"cursor", "lattice:5:1"}});
    EXPECT_EQ(corner[3], "  3    6    9   12  [15 ][18 ] 21   24   27   30   33   36  ");
    EXPECT_EQ(corner[4], "  2    5    8   11  [14 ][17 ] 20   23   26   29   32   35  ");

    // Dozen, column and outside brackets enclose the whole label with its padding.
    EXPECT_EQ(roulette_board({{"cursor", "dozen:1"}})[6],
              "       1st 12       [      2nd 12      ]       3rd 12       ");
    EXPECT_EQ(roulette_board({{"cursor", "column:2"}})[7],
              "     col 1 2:1           col 2 2:1      [    col 3 2:1     ]");
    EXPECT_EQ(roulette_board({{"cursor", "outside:3"}})[8],
              "   1-18      EVEN      RED    [ BLACK  ]   ODD      19-36   ");
    // An unreadable cursor shows the default one.
    EXPECT_EQ(roulette_board({{"cursor", "dozen:7"}})[5], roulette_board({})[5]);
}

TEST(RouletteBoard, BetsLine) {
    // Places 10 on each dozen and a chosen amount on the first column, so only the last entry's
    // length varies.
    const auto chips = [](std::uint64_t last) {
        roulette::Bets bets;
        bets.add(BetTarget::Dozen{0}, 10);
        bets.add(BetTarget::Dozen{1}, 10);
        bets.add(BetTarget::Dozen{2}, 10);
        bets.add(BetTarget::Column{0}, last);
        return StateMap{{"bets", bets.to_json()}};
    };
    // 40 characters of chips are shown whole, 41 are cut to 39 and an ellipsis.
    EXPECT_EQ(roulette_board(chips(10000))[9],
              "Bets: 1st12 10  2nd12 10  3rd12 10  col1 10000   Total: 10030 Kr");
    // At 100000 the chips text runs to 41 characters and is cut, while the total still shows in
    // full.
    EXPECT_EQ(roulette_board(chips(100000))[9],
              "Bets: 1st12 10  2nd12 10  3rd12 10  col1 1000\u2026   Total: 100030 Kr");

    const std::string zero_chip =
        R"({"chips":[{"target":{"bet":"straight","number":3},"amount":0},)"
        R"({"target":{"bet":"split","a":1,"b":2},"amount":5}]})";
    // A chip of 0 is left out of both the list and the total, and a split reads as its two numbers
    // joined by a slash.
    EXPECT_EQ(roulette_board({{"bets", zero_chip}})[9], "Bets: 1/2 5   Total: 5 Kr");
    // Bets text that does not parse reads as no bets.
    EXPECT_EQ(roulette_board({{"bets", "{\"chips\":"}})[9], "Bets: (none)   Total: 0 Kr");
}

TEST(RouletteBoard, StatusLine) {
    struct Case {
        StateMap state;
        std::int64_t bet;
        std::string line;
    };
    // Winnings of 0 read as no win. Otherwise the net after the bet follows in brackets, and it
    // shows +0 when winnings do not exceed the bet or do not read as a number, as with 10 against
    // 20 and with lots. The number is shown as stored, +8, while even or odd comes from its value,
    // and 0 gets no parity. An empty error is ignored here, unlike on the crash board.
    const std::vector<Case> cases{
        {{{"status", "result"}, {"number", "0"}, {"color", "green"}, {"winnings", "0"}},
         10,
         "No win at 0 GREEN"},
        {{{"status", "result"}, {"number", "17"}, {"color", "black"}, {"winnings", "360"}},
         20,
         "Won 360 Kr at 17 BLACK ODD   (+340)"},
        {{{"status", "result"}, {"number", "+8"}, {"color", "black"}, {"winnings", "0"}},
         20,
         "No win at +8 BLACK EVEN"},
        {{{"status", "result"}, {"number", "5"}, {"color", "red"}, {"winnings", "10"}},
         20,
         "Won 10 Kr at 5 RED ODD   (+0)"},
        {{{"status", "result"}, {"number", "5"}, {"color", "red"}, {"winnings", "lots"}},
         20,
         "Won lots Kr at 5 RED ODD   (+0)"},
        {{{"status", "result"}}, 0, "No win at ? "},
        {{{"status", "spinning"}}, 0, "Spinning..."},
        {{{"status", "place"}}, 0, "Arrows move, ENTER places the chip, SPACE spins."},
        {{{"status", "spinning"}, {"error", ""}}, 0, "Spinning..."},
        {{{"status", "result"}, {"error", "Place at least one bet"}},
         0,
         "ERROR: Place at least one bet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(roulette_board(c.state, c.bet)[10], c.line);
    }
}

TEST(RouletteGame, NameAndHelp) {
    const RouletteGame game;
    EXPECT_EQ(game.get_name(), "Roulette");
    const auto help = game.get_help();
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 16);  // 17 lines
    // The help starts by naming the European wheel and its pocket count, and ends with how several
    // bets are settled.
    EXPECT_TRUE(help.starts_with("ROULETTE (European)\n==================\n37 pockets"));
    EXPECT_TRUE(help.ends_with("\nMultiple bets are settled independently and added together."));
}

}  // namespace
}  // namespace vantor_bet::client::games
