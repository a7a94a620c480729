/*
 * Tests crash rounds and the sources of their points and time. CrashRound(bet, crash point, start
 * time) runs until cash_out, crash or forfeit, each of which settles its payout and result.
 * state() hides the crash point while the round runs, and to_json and from_json persist a round.
 * CrashGame gives a preset point first when one is set and otherwise draws from a fair::Stream.
 * ManualClock copies share one reading.
 */
#include "server/games/crash.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fair.hpp"

namespace vantor_bet::server::games {
namespace {

TEST(CrashRoundTest, CashOutPaysTheCappedMultipleOfTheBet) {
  struct Case {
    double m;
    std::uint64_t bet;
    std::uint64_t payout;
  };
  // A multiple above 1000 is capped: 1500 on 10 pays 10000. Zero, NaN, infinite and negative
  // multiples pay 0. 1000 times UINT64_MAX saturates instead of wrapping.
  const Case cases[] = {
      {2.5, 10, 25},
      {1500.0, 10, 10000},
      {0.0, 10, 0},
      {std::nan(""), 10, 0},
      {std::numeric_limits<double>::infinity(), 10, 0},
      {-2.0, 10, 0},
      {2.5, 0, 0},
      {1000.0, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m);
    CrashRound round(c.bet, 3.0, 0.0);
    EXPECT_EQ(round.cash_out(c.m), c.payout);
    EXPECT_EQ(round.payout, c.payout);
    // Even a payout of 0 ends the round as "cashed".
    EXPECT_EQ(round.phase, "cashed");
    EXPECT_EQ(round.result, "cashed");
  }
}

TEST(CrashRoundTest, CrashPointStaysSecretWhileRunning) {
  // Crash point 1.98, started at time 4.0. While running, the multiplier reads 1.0, potential
  // equals the bet, and crash_point is null.
  CrashRound round(10, 1.98, 4.0);
  auto shown = round.state("s1", 990);
  EXPECT_EQ(shown.to_json(),
            R"({"session_id":"s1","phase":"running","bet":10,"balance":990,"multiplier":1.0,"potential":10,)"
            R"("crash_point":null,"payout":0,"result":"playing"})");
  // Crashing sets the multiplier to the crash point itself.
  round.crash();
  shown = round.state("s1", 990);
  EXPECT_EQ(shown.crash_point, 1.98);
  EXPECT_EQ(shown.multiplier, 1.98);
  EXPECT_EQ(shown.phase, "crashed");
  EXPECT_EQ(shown.payout, 0u);

  CrashRound forfeited(10, 5.0, 0.0);
  // A forfeit keeps the multiplier at 1.0 but still shows the crash point.
  forfeited.forfeit();
  EXPECT_EQ(forfeited.multiplier, 1.0);
  EXPECT_EQ(forfeited.result, "forfeit");
  EXPECT_EQ(forfeited.state("s", 0).crash_point, 5.0);
}

TEST(CrashRoundTest, JsonRoundTripsAndRefusesDamagedText) {
  CrashRound round(10, 1.98, 0.0);
  EXPECT_EQ(round.to_json(),
            R"({"bet":10,"crash_point":1.98,"started_at":0.0,"phase":"running","result":"playing",)"
            R"("multiplier":1.0,"payout":0})");
  round.cash_out(1.37);
  EXPECT_EQ(CrashRound::from_json(round.to_json()), round);
  // Rounds with missing fields or a wrongly typed crash_point are refused.
  EXPECT_FALSE(CrashRound::from_json(R"({"bet":10,"crash_point":1.98})"));
  EXPECT_FALSE(CrashRound::from_json(
      R"({"bet":10,"crash_point":"x","started_at":0.0,"phase":"running","result":"playing","multiplier":1.0,"payout":0})"));
  // JSON has no NaN, so a NaN round serializes to an empty string.
  EXPECT_EQ(CrashRound(10, std::nan(""), 0.0).to_json(), "");
}

TEST(CrashGameTest, PresetDrawComesFirstThenRandomPoints) {
  // The preset gives 1.98 once. Later points fall back to random draws, always within [1, 1000].
  const auto game = CrashGame::with_uniform(0.5);
  EXPECT_DOUBLE_EQ(game.next_crash_point(), 1.98);
  for (int i = 0; i < 200; ++i) {
    const double point = game.next_crash_point();
    ASSERT_GE(point, 1.0);
    ASSERT_LE(point, 1000.0);
  }
}

TEST(CrashGameTest, SeededPointIsThePublishedOneUnlessAPresetComesFirst) {
  const auto seed = *fair::server_seed_from_hex(std::string(64, 'd'));
  const CrashGame game;
  for (std::uint64_t nonce = 0; nonce < 20; ++nonce) {
    fair::Stream draws(seed, "player", nonce);
    fair::Stream check(seed, "player", nonce);
    EXPECT_EQ(game.next_crash_point(draws), fair::crash_point(check));
  }
  const auto preset = CrashGame::with_uniform(0.5);
  fair::Stream draws(seed, "player", 0);
  // A preset wins over a supplied stream.
  EXPECT_DOUBLE_EQ(preset.next_crash_point(draws), 1.98);
}

TEST(ClockTest, ManualClockMovesOnlyWhenToldAndSharesItsReading) {
  ManualClock clock;
  // The copy is a handle on the same reading, so advancing clock moves handle too.
  const ManualClock handle = clock;
  EXPECT_EQ(clock.now(), 0.0);
  clock.advance(2.5);
  clock.advance(2.5);
  EXPECT_EQ(handle.now(), 5.0);
  clock.set(1.0);
  EXPECT_EQ(handle.seconds(), 1.0);

  const RealClock real;
  const double a = real.now();
  const double b = real.now();
  EXPECT_GE(a, 0.0);
  EXPECT_GE(b, a);
  // RealClock reads near zero just after construction and never goes back.
  EXPECT_LT(b, 5.0);
}

}  // namespace
}  // namespace vantor_bet::server::games
