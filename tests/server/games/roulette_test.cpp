/*
 * Checks the roulette game from a prepared state, through a spin, to its settled result. A spin
 * turns a Ready state into a Finished one and records the winning number, its colour, the slip
 * exactly as sent and the player. calculate_result later reads those fields back to work out the
 * winnings. Errors are compared as the reply lines error_reply renders. Spins are checked against
 * a fair::Stream twin, and the unseeded wheel is checked to land on 37 distinct pockets.
 */
#include "server/games/roulette.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fair.hpp"

namespace vantor_bet::server::games {
namespace {

// A single straight-up chip of 10 on 17. The same text serves as the payload and as the expected
// stored "bets", which shows the slip is kept verbatim.
constexpr const char* kStraight17 = R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10}]})";

// Turns either outcome into one string so assertion messages and table rows can print it. Success
// becomes "ok", which no error row expects.
std::string reply_of(const std::expected<GameState, GameError>& r) { return r ? "ok" : error_reply(r.error()); }

TEST(RouletteGameTest, FixedNumberSpinSettlesTheSlip) {
  const auto game = RouletteGame::with_number(17);
  const auto played = game.process_action(game.prepare_state("alice", 10), "spin", kStraight17);
  ASSERT_TRUE(played) << reply_of(played);
  EXPECT_EQ(played->phase, GamePhase::Finished);
  EXPECT_EQ(played->data.at("number"), "17");
  EXPECT_EQ(played->data.at("color"), "black");
  EXPECT_EQ(played->data.at("status"), "spun");
  EXPECT_EQ(played->data.at("bets"), kStraight17);
  EXPECT_EQ(played->data.at("username"), "alice");

  const auto result = game.calculate_result(*played);
  ASSERT_TRUE(result);
  // 360 is 36 times the 10 staked on the winning straight.
  EXPECT_EQ(result->winnings, 360u);
  EXPECT_EQ(result->bet, 10u);
  // The settled data keeps number, colour and slip, and drops status and username.
  EXPECT_EQ(result->data, (TextMap{{"number", "17"}, {"color", "black"}, {"bets", kStraight17}}));

  // A Finished state refuses a second spin with the same slip.
  EXPECT_EQ(reply_of(game.process_action(*played, "spin", kStraight17)), "ERROR Game over");
}

TEST(RouletteGameTest, RefusesSlipsThatDoNotMatchTheStake) {
  const auto game = RouletteGame::with_number(0);
  struct Case {
    std::uint64_t bet;
    const char* action;
    std::optional<std::string_view> payload;
    std::string reply;
  };
  // Rows match by prefix, so the "Invalid bets: " rows pin only the start and leave the parser's
  // detail free. The slip here totals 10 against the declared bet.
  const Case cases[] = {
      {10, "bet", kStraight17, "ERROR Unknown action: bet"},
      {10, "spin", std::nullopt, "ERROR Missing roulette bets"},
      {10, "spin", R"({"chips":[{"target":{"bet":"straight","number":300},"amount":10}]})", "ERROR Invalid bets: "},
      {10, "spin", "not json", "ERROR Invalid bets: "},
      {10, "spin", R"({"chips":[]})", "ERROR Invalid bet amount"},
      {10, "spin", R"({"chips":[{"target":{"bet":"straight","number":3},"amount":0}]})", "ERROR Invalid bet amount"},
      {20, "spin", kStraight17, "ERROR Invalid bet amount"},   // the slip stakes less than declared
      {5, "spin", kStraight17, "ERROR Insufficient balance"},  // and more
      {10, "spin", R"({"chips":[{"target":{"bet":"straight","number":37},"amount":10}]})", "ERROR Invalid bet: 37"},
      {10, "spin", R"({"chips":[{"target":{"bet":"split","a":5,"b":5},"amount":10}]})", "ERROR Invalid bet: 5/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.value_or("<none>"));
    const std::string reply = reply_of(game.process_action(game.prepare_state("alice", c.bet), c.action, c.payload));
    EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
  }
}

TEST(RouletteGameTest, ResultNeedsAFinishedReadableState) {
  const RouletteGame game;
  GameState state = game.prepare_state("alice", 10);
  // A prepared state is still Ready, so settling it is refused before any data is read.
  EXPECT_EQ(error_reply(game.calculate_result(state).error()), "ERROR Game not finished");
  state.phase = GamePhase::Finished;
  struct Case {
    TextMap data;
    std::string reply;
  };
  const Case cases[] = {
      {{{"bets", kStraight17}}, "ERROR No winning number"},
      {{{"number", "256"}, {"bets", kStraight17}}, "ERROR Invalid winning number"},
      {{{"number", "-1"}, {"bets", kStraight17}}, "ERROR Invalid winning number"},
      {{{"number", "17"}}, "ERROR No bets"},
      {{{"number", "17"}, {"bets", "{"}}, "ERROR Invalid bets: "},
  };
  for (const auto& c : cases) {
    state.data = c.data;
    EXPECT_TRUE(error_reply(game.calculate_result(state).error()).starts_with(c.reply)) << c.reply;
  }
  // A leading plus is accepted, unlike "-1" or "256", and settles exactly as 17 does.
  state.data = {{"number", "+17"}, {"bets", kStraight17}};
  EXPECT_EQ(game.calculate_result(state)->winnings, 360u);
}

TEST(RouletteGameTest, SeededSpinIsThePublishedPocketOfThePlay) {
  const RouletteGame game;
  const auto seed = *fair::server_seed_from_hex(std::string(64, 'a'));
  const std::string slip = kStraight17;
  for (std::uint64_t nonce = 0; nonce < 20; ++nonce) {
    // Two streams built from the same seed, client text and nonce. The game consumes one and
    // fair::roulette_pocket the other, so equal pockets show the game draws exactly that
    // function's result.
    fair::Stream draws(seed, "player", nonce);
    fair::Stream check(seed, "player", nonce);
    const auto played = game.process_action(game.prepare_state("alice", 10), "spin", slip, draws);
    ASSERT_TRUE(played) << reply_of(played);
    EXPECT_EQ(played->data.at("number"), std::to_string(fair::roulette_pocket(check)));
  }
}

TEST(RouletteGameTest, RandomWheelReachesEveryPocketAndNoOther) {
  const RouletteGame game;
  std::set<int> seen;
  // Every spin must stay at or below 36, and together the spins must reach 37 distinct values.
  for (int i = 0; i < 4000; ++i) {
    const int n = game.spin();
    ASSERT_LE(n, 36);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 37u);
}

}  // namespace
}  // namespace vantor_bet::server::games
