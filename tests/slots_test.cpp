/*
 * Checks the slot machine's tables against each other: the printed paytable, the symbol and shape
 * multipliers, the expected return of the whole game, and the mapping of the five paylines to cell
 * numbers.
 */
#include "slots.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vantor_bet::slots {
namespace {

TEST(SlotsTables, PaytableLines) {
    EXPECT_EQ(paytable_lines(), (std::vector<std::string>{
                                    "Pays bet x symbol x shape",
                                    "Symbol C1 L2 O3 G4 D6 S10   Shape 3:1 4:3 5:14",
                                }));
}

// The server pays bet x symbol x shape for 3, 4 and 5 in a row.
TEST(SlotsTables, ServerPayoutTableFollowsFromTheTables) {
    struct Row {
        char symbol;
        std::uint64_t three, four, five;
    };
    // Each row is the symbol multiplier times the shape multipliers 1, 3 and 14; for S, 10 x 1, 10
    // x 3 and 10 x 14 give 10, 30 and 140.
    const std::vector<Row> expected{{'C', 1, 3, 14},  {'L', 2, 6, 28},  {'O', 3, 9, 42},
                                    {'G', 4, 12, 56}, {'D', 6, 18, 84}, {'S', 10, 30, 140}};
    for (const Row& row : expected) {
        const auto symbol = symbol_multiplier(row.symbol);
        ASSERT_TRUE(symbol.has_value()) << row.symbol;
        EXPECT_EQ(*symbol * *shape_multiplier(3), row.three) << row.symbol;
        EXPECT_EQ(*symbol * *shape_multiplier(4), row.four) << row.symbol;
        EXPECT_EQ(*symbol * *shape_multiplier(5), row.five) << row.symbol;
    }
    // Symbol lookup is case-sensitive: lower-case c is rejected though C pays.
    for (const char other : {'c', 'X', '?', '\0'}) EXPECT_FALSE(symbol_multiplier(other)) << other;
    // Counts outside 3 to 5, including zero and fifteen, have no shape multiplier.
    for (const std::size_t count : {0u, 1u, 2u, 6u, 15u})
        EXPECT_FALSE(shape_multiplier(count)) << count;
}

// Five lines over six equally likely symbols return 7670/7776 per unit bet.
TEST(SlotsTables, TablesGiveTheAdvertisedReturn) {
    double symbols = 0;
    for (const SymbolPay& pay : SYMBOLS) symbols += static_cast<double>(pay.multiplier);
    const double p = 1.0 / static_cast<double>(SYMBOLS.size());
    // P(exactly n matching from reel 1) for n = 3, 4 and 5 on one line.
    const double exactly[] = {p * p * (1 - p), p * p * p * (1 - p), p * p * p * p};
    double per_line = 0;
    for (std::size_t i = 0; i < SHAPES.size(); ++i)
        per_line += exactly[i] * static_cast<double>(SHAPES[i].multiplier);
    // Reel 1 fixes the symbol with chance p, so summing its multipliers gives symbols x p. With p
    // = 1/6 the bracket is 5/216 + 3 x 5/1296 + 14 x 1/1296 = 59/1296. Times 26/6 that is
    // 1534/7776 a line, and five lines make 7670/7776.
    per_line *= symbols * p;
    EXPECT_NEAR(per_line * static_cast<double>(PAYLINES.size()), 7670.0 / 7776.0, 1e-15);
}

TEST(SlotsTables, PaylinesAndCells) {
    // Cells are numbered down each reel, index = reel x 3 + row: the top line is 0, 3, 6, 9, 12
    // and V (rows 0, 1, 2, 1, 0) is 0, 4, 8, 10, 12.
    const std::vector<std::vector<std::size_t>> cells{{0, 3, 6, 9, 12},
                                                      {1, 4, 7, 10, 13},
                                                      {2, 5, 8, 11, 14},
                                                      {0, 4, 8, 10, 12},
                                                      {2, 4, 6, 10, 14}};
    const std::vector<std::string> names{"top", "middle", "bottom", "V", "inverted V"};
    ASSERT_EQ(PAYLINES.size(), 5u);
    for (std::size_t i = 0; i < PAYLINES.size(); ++i) {
        const Payline& line = PAYLINES[i];
        EXPECT_EQ(line.number, i + 1);
        EXPECT_EQ(line.name, names[i]);
        EXPECT_EQ(payline_name(i + 1), names[i]);
        std::vector<std::size_t> got;
        for (std::size_t reel = 0; reel < REELS; ++reel)
            got.push_back(cell_index(line.rows[reel], reel));
        EXPECT_EQ(got, cells[i]) << line.name;
    }
    EXPECT_FALSE(payline_name(0));
    EXPECT_FALSE(payline_name(6));

    std::set<std::size_t> all;
    for (std::size_t row = 0; row < ROWS; ++row)
        for (std::size_t reel = 0; reel < REELS; ++reel) all.insert(cell_index(row, reel));
    // Every row and reel pair gets its own index, 15 in all with 14 the largest, so the grid has
    // no gaps.
    EXPECT_EQ(all.size(), CELLS);
    EXPECT_EQ(*all.rbegin(), 14u);
}

}  // namespace
}  // namespace vantor_bet::slots
