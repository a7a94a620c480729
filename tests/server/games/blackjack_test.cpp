/*
 * Tests blackjack hands dealt from a fixed shoe, so each case knows exactly which card comes next.
 * hit, stand, double_down and forfeit move a hand to done and set its result and winnings, which
 * are the total paid back including the stake. A refused move reports error() and leaves the hand
 * equal to before. state() gives the player's view with the hole card hidden until done, to_json
 * and from_json persist a hand, and seeded deals must match fair::blackjack_shoe.
 */
#include "server/games/blackjack.hpp"

#include <gtest/gtest.h>

#include "fair.hpp"

namespace vantor_bet::server::games {
namespace {

using Cards = std::vector<std::string>;

// Cards go player, dealer, player, dealer, then to whoever draws next.
BlackjackHand deal(Cards shoe, std::uint64_t bet = 10) { return BlackjackGame::with_shoe(std::move(shoe)).deal(bet); }

TEST(BlackjackHandTest, NaturalsSettleOnTheDeal) {
  struct Case {
    Cards shoe;
    std::uint64_t bet;
    const char* result;
    std::uint64_t winnings;
  };
  // Bet 9 on a blackjack: 3:2 of 9 is 13.5, rounded down to 13, plus the stake 9 gives 22. Case
  // three: 9 + 7 loses to the dealer's A K natural. Two naturals push and return the stake.
  const Case cases[] = {
      {{"AS", "KH", "KD", "9C"}, 10, "blackjack", 25},
      {{"AS", "KH", "KD", "9C"}, 9, "blackjack", 22},  // 3:2 rounds down
      {{"9S", "AH", "7D", "KC"}, 10, "lose", 0},
      {{"AS", "AH", "KD", "KC"}, 10, "push", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shoe[0] + c.shoe[1]);
    const auto hand = deal(c.shoe, c.bet);
    EXPECT_EQ(hand.player, (Cards{c.shoe[0], c.shoe[2]}));
    EXPECT_EQ(hand.dealer, (Cards{c.shoe[1], c.shoe[3]}));
    EXPECT_TRUE(hand.is_done());
    EXPECT_EQ(hand.result, c.result);
    EXPECT_EQ(hand.winnings, c.winnings);
  }
}

TEST(BlackjackHandTest, DealerStandsOnAll17s) {
  // The player holds 10 + 8 = 18 against the dealer's A 6. The dealer stands, so 5S is never
  // drawn.
  auto soft = deal({"10S", "AH", "8D", "6C", "5S"});  // dealer A 6: soft 17 stands
  soft.stand();
  EXPECT_EQ(soft.dealer, (Cards{"AH", "6C"}));
  EXPECT_EQ(soft.result, "win");  // 18 beats 17
  EXPECT_EQ(soft.winnings, 20u);

  // The dealer's hard 16 takes 5S to 21 and beats the player's 18.
  auto hard = deal({"10S", "10H", "8D", "6C", "5S"});  // dealer 10 6 draws to 21
  hard.stand();
  EXPECT_EQ(hard.dealer, (Cards{"10H", "6C", "5S"}));
  EXPECT_EQ(hard.result, "lose");
  EXPECT_EQ(hard.winnings, 0u);
}

TEST(BlackjackHandTest, HitBustsWithoutTheDealerAndSettles) {
  // Player 16, dealer 17. The hit on 9S makes 25, and the dealer never draws 2C.
  auto hand = deal({"10S", "10H", "6D", "7C", "9S", "2C"});
  ASSERT_TRUE(hand.hit());
  EXPECT_EQ(hand.result, "bust");
  EXPECT_EQ(hand.dealer.size(), 2u);
  EXPECT_EQ(hand.winnings, 0u);
  EXPECT_EQ(hand.hit().error(), "Hand is over");
  EXPECT_EQ(hand.double_down().error(), "Hand is over");
  // stand on a finished hand is a no-op, which the equality check proves.
  const auto before = hand;
  hand.stand();
  EXPECT_EQ(hand, before);
}

TEST(BlackjackHandTest, HittingTwentyOneLetsTheDealerPlay) {
  // Player 11 hits 10D to 21. The dealer's 16 then draws 5C to 21, a push that returns the stake.
  auto hand = deal({"5S", "10H", "6D", "6C", "10D", "5C"});
  ASSERT_TRUE(hand.hit());  // 21
  EXPECT_EQ(hand.dealer, (Cards{"10H", "6C", "5C"}));
  EXPECT_EQ(hand.result, "push");
  EXPECT_EQ(hand.winnings, 10u);
}

TEST(BlackjackHandTest, DoubleTakesOneCardAtTwiceTheStake) {
  // Player 11 doubles and takes 10D to 21 against 17. bet becomes 20, base_bet keeps the 10 of the
  // deal, and a win pays 40.
  auto hand = deal({"5S", "10H", "6D", "7C", "10D"});
  ASSERT_TRUE(hand.double_down());
  EXPECT_EQ(hand.player.size(), 3u);
  EXPECT_EQ(hand.bet, 20u);
  EXPECT_EQ(hand.base_bet, 10u);
  EXPECT_EQ(hand.result, "win");
  EXPECT_EQ(hand.winnings, 40u);

  // 2 + 3 + 4 is three cards, so double is refused and the bet stays at 10.
  auto three = deal({"2S", "10H", "3D", "7C", "4D", "10S"});
  ASSERT_TRUE(three.hit());
  EXPECT_EQ(three.double_down().error(), "Double is only allowed on the first two cards");
  EXPECT_EQ(three.bet, 10u);
}

TEST(BlackjackHandTest, AnEmptyShoeRefusesToDrawAndChangesNothing) {
  // The shoe holds exactly the four dealt cards. Player 11 stands against dealer 17, which needs
  // no draw.
  auto hand = deal({"5S", "10H", "6D", "7C"});
  const auto before = hand;
  EXPECT_EQ(hand.hit().error(), "No cards left in the shoe");
  EXPECT_EQ(hand.double_down().error(), "No cards left in the shoe");
  EXPECT_EQ(hand, before);
  hand.stand();  // the dealer stands on what he holds
  EXPECT_EQ(hand.result, "lose");
}

TEST(BlackjackHandTest, StateHidesTheHoleCardUntilDone) {
  // Player A 7 makes a soft 18. dealer_total counts only the up card KH (10) while 9C is hidden as
  // "?". After one hit there are three cards, so double leaves the actions.
  auto hand = deal({"AS", "KH", "7D", "9C", "2C", "5D"});
  auto shown = hand.state("s1", 990);
  EXPECT_EQ(shown.to_json(),
            R"({"session_id":"s1","phase":"player","player":["AS","7D"],"dealer":["KH","?"],"player_total":18,)"
            R"("dealer_total":10,"bet":10,"base_bet":10,"balance":990,"actions":["hit","stand","double"],)"
            R"("result":"playing","winnings":0})");
  ASSERT_TRUE(hand.hit());
  EXPECT_EQ(hand.state("s1", 990).actions, (Cards{"hit", "stand"}));
  hand.forfeit();
  shown = hand.state("s1", 990);
  EXPECT_EQ(shown.dealer, (Cards{"KH", "9C"}));
  EXPECT_EQ(shown.dealer_total, 19);
  EXPECT_TRUE(shown.actions.empty());
  EXPECT_EQ(shown.result, "forfeit");
  EXPECT_EQ(shown.winnings, 0u);
}

// to_json keeps the undealt shoe (only 10D here) so a hand can be resumed exactly. from_json
// refuses missing fields, a negative base_bet and a non-object.
TEST(BlackjackHandTest, JsonRoundTripsAndRefusesDamagedText) {
  const auto hand = deal({"5S", "10H", "6D", "7C", "10D"});
  EXPECT_EQ(hand.to_json(),
            R"({"shoe":["10D"],"player":["5S","6D"],"dealer":["10H","7C"],"phase":"player","base_bet":10,)"
            R"("bet":10,"result":"playing","winnings":0})");
  EXPECT_EQ(BlackjackHand::from_json(hand.to_json()), hand);
  EXPECT_FALSE(BlackjackHand::from_json(R"({"shoe":[],"player":[],"dealer":[]})"));
  EXPECT_FALSE(BlackjackHand::from_json(
      R"({"shoe":[],"player":[],"dealer":[],"phase":"player","base_bet":-1,"bet":1,"result":"x","winnings":0})"));
  EXPECT_FALSE(BlackjackHand::from_json("[]"));
}

// Two streams with the same seed, client seed and nonce: one feeds the deal and one rebuilds the
// published shoe. Equality shows the deal is that shoe cut at four cards.
TEST(BlackjackGameTest, SeededDealComesFromThePublishedShoeOfThePlay) {
  const BlackjackGame game;
  const auto seed = *fair::server_seed_from_hex(std::string(64, 'c'));
  for (std::uint64_t nonce = 0; nonce < 10; ++nonce) {
    fair::Stream draws(seed, "player", nonce);
    fair::Stream check(seed, "player", nonce);
    const auto hand = game.deal(10, draws);
    const auto shoe = fair::blackjack_shoe(check);
    ASSERT_EQ(hand.player.size(), 2u);
    ASSERT_EQ(hand.dealer.size(), 2u);
    // Player, dealer, player, dealer from the front, the rest left in order.
    EXPECT_EQ(hand.player, (Cards{shoe[0], shoe[2]}));
    EXPECT_EQ(hand.dealer, (Cards{shoe[1], shoe[3]}));
    EXPECT_EQ(hand.shoe, Cards(shoe.begin() + 4, shoe.end()));
  }
}

TEST(BlackjackGameTest, EveryHandGetsAFreshShuffledShoe) {
  const BlackjackGame game;
  const auto a = game.deal(10);
  const auto b = game.deal(10);
  // 312 cards are six 52-card decks. Unseeded deals must each draw their own shuffle.
  EXPECT_EQ(a.shoe.size() + a.player.size() + a.dealer.size(), 312u);
  EXPECT_NE(a.shoe, b.shoe);
}

}  // namespace
}  // namespace vantor_bet::server::games
