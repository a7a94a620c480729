/*
 * Tests fair_check's verification of recorded plays: each listed play's outcome is recomputed from
 * a fair::Stream built from the server seed, the client seed and that play's nonce, then compared
 * with the outcome the client recorded. honest() produces the correct outcome and with_card edits
 * one card of a comma-separated hand. The tests check that honest plays all match, that each
 * single altered outcome gives exactly one problem naming its session, and that unlisted or
 * relabelled plays are flagged. They also cover numeric comparison of crash points, the card order
 * dealt_order builds and parse_listed's strict reading.
 */
#include "client/fair_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantor_bet::client::fair_check {
namespace {

// Dereferenced directly: sixty-four hex digits are expected to parse into a seed.
const fair::ServerSeed kSeed = *fair::server_seed_from_hex(std::string(64, '5'));
constexpr std::string_view kClientSeed = "table-7";

// What an honest server showed for the play with `nonce`.
std::string honest(std::string_view game, std::uint64_t nonce, std::string_view shown = "") {
    // The nonce is part of the stream's input, so each play's draws differ; it must be the nonce
    // listed for that play.
    fair::Stream draws(kSeed, kClientSeed, nonce);
    // shown is passed through to expected_outcome; the blackjack calls here give placeholder hands
    // of five and four cards.
    return expected_outcome(game, draws, shown);
}

// The hand text with card `i` replaced.
std::string with_card(const std::string& hand, std::size_t i, const std::string& card) {
    std::vector<std::string> cards;
    std::size_t start = 0;
    // Splits on commas, so "2C,KD,3C" yields {"2C", "KD", "3C"}; cards.at throws if i is past the
    // last card.
    for (std::size_t comma; (comma = hand.find(',', start)) != std::string::npos; start = comma + 1) {
        cards.push_back(hand.substr(start, comma - start));
    }
    cards.push_back(hand.substr(start));
    cards.at(i) = card;
    std::string out;
    // Rejoins with commas between cards and none in front.
    for (const auto& c : cards) out += (out.empty() ? "" : ",") + c;
    return out;
}

TEST(FairCheckTest, HonestPlaysMatchAndEveryChangedOutcomeIsCaught) {
    const std::string hand = honest("blackjack", 2, "a,b,c,d,e");
    const std::vector<Listed> listed{
        {0, "s0", "roulette"}, {1, "s1", "slots"}, {2, "s2", "blackjack"}, {3, "s3", "crash"},
        {4, "s4", "blackjack"}};
    // s4: a hand left on the player's turn, the dealer's second card face down.
    const std::vector<Recorded> honest_plays{
        {"s0", "roulette", honest("roulette", 0)},
        {"s1", "slots", honest("slots", 1)},
        {"s2", "blackjack", hand},
        {"s3", "crash", honest("crash", 3)},
        {"s4", "blackjack", with_card(honest("blackjack", 4, "a,b,c,d"), 3, "?")}};
    const auto clean = verify(kSeed, kClientSeed, listed, honest_plays);
    EXPECT_EQ(clean.matched, 5u);
    // The message is only built when the check fails, that is when problems is non-empty, so
    // front() has an element.
    EXPECT_TRUE(clean.problems.empty()) << clean.problems.front();

    // One lie at a time: each is reported, and only it.
    const std::string other_pocket = std::to_string((std::stoi(honest("roulette", 0)) + 1) % 37);
    std::string other_reels = honest("slots", 1);
    // Swaps character 7 between S and C so the reels surely differ from the honest ones.
    other_reels[7] = other_reels[7] == 'S' ? 'C' : 'S';
    const std::string first_card = hand.substr(0, hand.find(','));
    const struct {
        std::size_t index;
        std::string outcome;
    } lies[] = {{0, other_pocket},
                {1, other_reels},
                {2, with_card(hand, 0, first_card == "AS" ? "KD" : "AS")},
                {2, hand + ",AS"},
                {3, "1000.0"}};
    for (const auto& lie : lies) {
        auto plays = honest_plays;
        plays[lie.index].outcome = lie.outcome;
        const auto report = verify(kSeed, kClientSeed, listed, plays);
        EXPECT_EQ(report.matched, 4u) << lie.outcome;
        ASSERT_EQ(report.problems.size(), 1u) << lie.outcome;
        // The one problem must name the altered play's session id.
        EXPECT_NE(report.problems[0].find(plays[lie.index].session_id), std::string::npos);
    }

    // Played but not listed, or listed as another game.
    auto unlisted = honest_plays;
    // s9 is recorded but absent from the list, which counts as one problem.
    unlisted.push_back({"s9", "roulette", "3"});
    EXPECT_EQ(verify(kSeed, kClientSeed, listed, unlisted).problems.size(), 1u);
    auto relabelled = listed;
    // Listing s0 as slots while it was recorded as roulette is one problem.
    relabelled[0].game = "slots";
    EXPECT_EQ(verify(kSeed, kClientSeed, relabelled, honest_plays).problems.size(), 1u);
    EXPECT_EQ(report_lines(verify(kSeed, kClientSeed, listed, unlisted))[0],
              "Verified 6 plays: 5 matched, 1 did not.");
}

TEST(FairCheckTest, CrashPointsCompareByValue) {
    const double point = std::stod(honest("crash", 0));
    const std::vector<Listed> listed{{0, "c", "crash"}};
    // Seventeen significant digits may print the same double differently from expected_outcome, so
    // a match here shows comparison by value, not by text.
    const std::vector<Recorded> written_longer{{"c", "crash", fmt::format("{:.17g}", point)}};
    EXPECT_EQ(verify(kSeed, kClientSeed, listed, written_longer).matched, 1u);
}

TEST(FairCheckTest, DealtOrderAlternatesThenPlayerThenDealer) {
    const std::vector<std::string> player{"2C", "3C", "4C", "5C"};
    const std::vector<std::string> dealer{"KD", "?"};
    // The first two cards alternate player and dealer, then the player's extra cards follow, then
    // the dealer's: 2C,KD,3C,? then 4C,5C.
    EXPECT_EQ(dealt_order(player, dealer), "2C,KD,3C,?,4C,5C");
    EXPECT_EQ(dealt_order(std::vector<std::string>{"2C", "3C"},
                          std::vector<std::string>{"KD", "6D", "9H"}),
              "2C,KD,3C,6D,9H");
}

TEST(FairCheckTest, ListedPlaysAreReadStrictly) {
    // Unknown keys such as "extra" are ignored; the loop below shows a non-array, a non-object
    // element, a negative or missing nonce, truncated and empty text are all rejected.
    const auto ok = parse_listed(R"([{"nonce":3,"session_id":"x","game":"slots","extra":1}])");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<Listed>{{3, "x", "slots"}}));
    EXPECT_TRUE(parse_listed("[]") && parse_listed("[]")->empty());
    for (const char* bad : {"{}", "[1]", R"([{"nonce":-1,"session_id":"x","game":"g"}])",
                            R"([{"session_id":"x","game":"g"}])", "[", ""}) {
        EXPECT_FALSE(parse_listed(bad)) << bad;
    }
}

}  // namespace
}  // namespace vantor_bet::client::fair_check
