/*
 * Checks the slot machine: its paytable, settlement of fixed grids, the theoretical return,
 * saturation and short grids, result errors, and seeded reels. The grid is a 15-character string
 * filled reel by reel, so reel r holds cells 3r to 3r+2. A spin stores the grid as "reels", and
 * calculate_result scores its paylines.
 */
#include "server/games/slots.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "fair.hpp"

namespace vantor_bet::server::games {
namespace {

TEST(SlotsGameTest, PaytableMatchesTheMachine) {
  // Each triple is what a line pays, per unit of bet, for 3, 4 or 5 of that symbol. At bet 10,
  // three S pay 10×10 = 100 and five D pay 84×10 = 840.
  const std::map<char, Payout> expected{{'C', {1, 3, 14}}, {'L', {2, 6, 28}},  {'O', {3, 9, 42}},
                                        {'G', {4, 12, 56}}, {'D', {6, 18, 84}}, {'S', {10, 30, 140}}};
  EXPECT_EQ(SlotsGame().payouts(), expected);
}

TEST(SlotsGameTest, FixedGridsSettleByPayline) {
  struct Case {
    const char* grid;
    std::uint64_t bet;
    std::uint64_t total;
    const char* win_type;
    const char* lines;
    const char* cells;
  };
  // The first grid's top line reads C, C, L, two short of a win. The all-C grid pays 14×10 on each
  // of the five lines, 700 in all.
  const Case cases[] = {
      {"CCCCCLLLLLOOOOO", 10, 0, "none", "-", "-"},
      {"CCCCCCCCCCCCCCC", 10, 700, "mega", "1,2,3,4,5", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14"},
      {"SLOSOLSCDCGLDOG", 10, 100, "big", "1", "0,3,6"},  // three S on the top line
      {"CLOCOLCCDGGLDOG", 10, 10, "win", "1", "0,3,6"},   // three C on the top line
      {"DLOLDOGSDCDSDCL", 10, 840, "mega", "4", "0,4,8,10,12"},  // five D on the V
      {"XXXXXXXXXXXXXXX", 10, 0, "none", "-", "-"},  // a symbol not on the machine never pays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grid);
    const auto game = SlotsGame::with_grid(c.grid);
    const auto played = game.process_action(game.prepare_state("alice", c.bet), "spin", std::nullopt);
    ASSERT_TRUE(played);
    EXPECT_EQ(played->data.at("reels"), c.grid);
    EXPECT_EQ(played->data.at("status"), "spun");
    const auto result = game.calculate_result(*played);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->winnings, c.total);
    EXPECT_EQ(result->data, (TextMap{{"reels", c.grid}, {"win_type", c.win_type}, {"win_lines", c.lines},
                                     {"win_cells", c.cells}}));
  }
}

TEST(SlotsGameTest, PayoutsAgreeWithTheTheoreticalReturn) {
  // Every symbol combination on line 1, with the other cells holding a symbol
  // that cannot pay, so that no other line wins.
  const SlotsGame game;
  const std::string symbols = "CLOGDS";
  std::uint64_t paid = 0;
  std::string grid(15, 'X');
  // 6^5 = 7776 combinations. Each combo is read in base 6, one digit per reel, written to that
  // reel's top cell 3·reel.
  for (int combo = 0; combo < 7776; ++combo) {
    int rest = combo;
    for (int reel = 0; reel < 5; ++reel, rest /= 6) grid[static_cast<std::size_t>(3 * reel)] = symbols[rest % 6];
    paid += game.calculate_payout(grid, 1).first;
  }
  // Five times one line's mean payout per unit bet must equal theoretical_rtp, and the next check
  // pins that value exactly.
  EXPECT_DOUBLE_EQ(5.0 * static_cast<double>(paid) / 7776.0, SlotsGame::theoretical_rtp());
  EXPECT_EQ(SlotsGame::theoretical_rtp(), 0.9863683127572016);
}

TEST(SlotsGameTest, PayoutsSaturateAndShortGridsNeverReadPastTheEnd) {
  const SlotsGame game;
  // Five lines of 14 times half the maximum overflow, so the total is clamped to UINT64_MAX.
  EXPECT_EQ(game.calculate_payout("CCCCCCCCCCCCCCC", UINT64_MAX / 2).first, UINT64_MAX);
  // Seven cells: only lines 1 (cells 0, 3, 6) and 5 (cells 2, 4, 6) reach three.
  const auto [total, wins] = game.calculate_payout("CCCCCCC", 1);
  // Two lines of three C each pay 1 at bet 1.
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(wins, (std::vector<LineWin>{{{0, 3, 6}, 1}, {{2, 4, 6}, 5}}));
}

TEST(SlotsGameTest, ResultRefusesUnfinishedOrMalformedReels) {
  const auto game = SlotsGame::with_grid("CCCCCCCCCCCCCC");  // 14 symbols
  auto state = game.prepare_state("alice", 10);
  EXPECT_EQ(error_reply(game.calculate_result(state).error()), "ERROR Game not finished");
  state = *game.process_action(state, "spin", std::nullopt);
  // The 14-symbol grid is stored by the spin, and its length is only refused when settling.
  EXPECT_EQ(error_reply(game.calculate_result(state).error()), "ERROR Expected 15 symbols, got 14");
  state.data.erase("reels");
  EXPECT_EQ(error_reply(game.calculate_result(state).error()), "ERROR No reels found");
  // The state is already Finished, so the spin is refused even though the reels are gone.
  EXPECT_EQ(error_reply(game.process_action(state, "spin", std::nullopt).error()), "ERROR Game over");
  EXPECT_EQ(error_reply(game.process_action(game.prepare_state("a", 1), "pull", std::nullopt).error()),
            "ERROR Unknown action: pull");
}

TEST(SlotsGameTest, SeededSpinShowsThePublishedReelsOfThePlay) {
  const SlotsGame game;
  const auto seed = *fair::server_seed_from_hex(std::string(64, 'b'));
  for (std::uint64_t nonce = 0; nonce < 20; ++nonce) {
    fair::Stream draws(seed, "player", nonce);
    // Same twin-stream check as roulette: fair::slots_reels on an identical stream must rebuild
    // the stored grid.
    fair::Stream check(seed, "player", nonce);
    const auto played = game.process_action(game.prepare_state("alice", 10), "spin", std::nullopt, draws);
    ASSERT_TRUE(played);
    EXPECT_EQ(played->data.at("reels"), fair::slots_reels(check));
  }
}

}  // namespace
}  // namespace vantor_bet::server::games
