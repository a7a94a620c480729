#include "bin/server/simulate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "crash.hpp"

namespace vantor_bet::bin::server {
namespace {

namespace games = vantor_bet::server::games;

TEST(TallyTest, IntervalIsTheRatioEstimatorsNormalInterval) {
    // Fixed stakes: the textbook interval of the per-round return.
    Tally fixed;
    for (const std::uint64_t paid : {0, 0, 30, 10}) fixed.add(10, paid);
    EXPECT_DOUBLE_EQ(fixed.rtp(), 1.0);
    // Returns per Kr 0, 0, 3, 1: sample variance 2, standard error sqrt(2 / 4).
    const double half = 2.5758293035489004 * std::sqrt(0.5);
    EXPECT_NEAR(fixed.interval99().first, 1.0 - half, 1e-12);
    EXPECT_NEAR(fixed.interval99().second, 1.0 + half, 1e-12);

    // Stakes that differ (a doubled hand): the spread is that of
    // returned - rtp x staked, over the mean stake.
    Tally varied;
    varied.add(10, 0);
    varied.add(20, 40);
    const double rtp = 40.0 / 30.0;
    const double residual = std::pow(0 - rtp * 10, 2) + std::pow(40 - rtp * 20, 2);  // n - 1 = 1
    const double varied_half = 2.5758293035489004 * std::sqrt(residual / 2) / 15;
    EXPECT_NEAR(varied.interval99().first, rtp - varied_half, 1e-12);
    EXPECT_NEAR(varied.interval99().second, rtp + varied_half, 1e-12);

    // Merging halves is the same as counting everything in one.
    Tally first, second, whole;
    for (int i = 0; i < 10; ++i) {
        (i < 4 ? first : second).add(10 + i, 7 * i);
        whole.add(10 + i, 7 * i);
    }
    first.merge(second);
    EXPECT_EQ(first.rounds(), whole.rounds());
    EXPECT_EQ(amount_text(first.staked()), amount_text(whole.staked()));
    EXPECT_EQ(amount_text(first.returned()), amount_text(whole.returned()));
    EXPECT_DOUBLE_EQ(first.interval99().first, whole.interval99().first);

    // Too little to spread: the interval is the point itself.
    Tally one;
    one.add(10, 20);
    EXPECT_EQ(one.interval99(), std::make_pair(2.0, 2.0));
    EXPECT_EQ(Tally().rtp(), 0.0);
}

TEST(TallyTest, SumsDoNotWrapAt64Bits) {
    Tally tally;
    for (int i = 0; i < 4; ++i) tally.add(UINT64_MAX, UINT64_MAX);
    EXPECT_EQ(amount_text(tally.staked()), "73786976294838206460");  // 4 x (2^64 - 1)
    EXPECT_DOUBLE_EQ(tally.rtp(), 1.0);
    EXPECT_EQ(amount_text(0), "0");
}

// Every order of a small shoe, each dealt and played through the engine: the
// average return must be what the exact computation says for that shoe.
TEST(BlackjackExpectationTest, MatchesEveryOrderOfASmallShoePlayedByTheEngine) {
    // Two aces, a 2, 5 and 6, six tens: naturals, soft hands (two aces among
    // them), doubles and dealer draws all occur, and no hand can run out of
    // cards (a hand stops at its second ten at the latest).
    std::vector<int> ranks{0, 0, 1, 4, 5, 9, 9, 9, 9, 9, 9};
    const RankCounts counts{2, 1, 0, 0, 1, 1, 0, 0, 0, 6};
    const std::array<const char*, 10> card{"AS", "2H", "3C", "4D", "5S",
                                           "6H", "7C", "8D", "9S", "KH"};
    std::sort(ranks.begin(), ranks.end());

    struct Sum {
        std::uint64_t bet;
        long double returned = 0;
        long double staked = 0;
    };
    std::vector<Sum> sums{{10}, {9}};  // 9: a natural pays 9 + 13
    std::uint64_t orders = 0;
    std::vector<std::string> shoe(ranks.size());
    do {
        for (std::size_t i = 0; i < ranks.size(); ++i)
            shoe[i] = card[static_cast<std::size_t>(ranks[i])];
        const auto game = games::BlackjackGame::with_shoe(shoe);
        for (auto& sum : sums) {
            auto hand = game.deal(sum.bet);
            ASSERT_TRUE(play_basic_strategy(hand)) << orders;
            ASSERT_TRUE(hand.is_done());
            sum.returned += hand.winnings;
            sum.staked += hand.bet;
        }
        ++orders;
    } while (std::next_permutation(ranks.begin(), ranks.end()));
    ASSERT_EQ(orders, 27720u);  // 11! / (2! 6!)

    for (const auto& sum : sums) {
        SCOPED_TRACE(sum.bet);
        const auto exact = blackjack_expectation(counts, sum.bet);
        EXPECT_NEAR(exact.returned, static_cast<double>(sum.returned / orders), 1e-9);
        EXPECT_NEAR(exact.staked, static_cast<double>(sum.staked / orders), 1e-9);
    }
}

TEST(BlackjackExpectationTest, SixDeckReturnIsThatOfTheseRules) {
    // No split and a fresh shoe for every hand: a little under 99.1% of what
    // is staked comes back, and the expected loss is about 1% of the first bet.
    const auto exact = blackjack_expectation(kSixDeckShoe, 100);
    EXPECT_GT(exact.rtp(), 0.990);
    EXPECT_LT(exact.rtp(), 0.992);
    EXPECT_GT(exact.staked, 100.0);  // doubles add to the stake
    EXPECT_LT(exact.staked, 112.0);
}

TEST(BlackjackStrategyTest, DoublesOnlyWhereTheHandStillHasTwoCards) {
    struct Case {
        unsigned total;
        bool soft;
        bool can_double;
        unsigned up;
        Move move;
    };
    const Case cases[] = {
        {11, false, true, 10, Move::Double}, {11, false, false, 10, Move::Hit},
        {11, false, true, 11, Move::Hit},    {18, true, true, 4, Move::Double},
        {18, true, false, 4, Move::Stand},   {18, true, true, 9, Move::Hit},
        {12, true, true, 6, Move::Double},   {16, false, true, 10, Move::Hit},
        {16, false, true, 6, Move::Stand},   {21, true, false, 11, Move::Stand},
        {4, false, true, 6, Move::Hit},      {20, false, true, 11, Move::Stand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.total << (c.soft ? " soft" : " hard") << " vs " << c.up);
        EXPECT_EQ(basic_strategy(c.total, c.soft, c.can_double, c.up), c.move);
    }
}

TEST(CrashTheoryTest, CashOutLandsAtTheFirstInstantTheCurveShowsTheTarget) {
    for (const double target : {1.01, 2.0, 10.0, 100.0, 999.0}) {
        SCOPED_TRACE(target);
        const double t = cash_out_time(target);
        EXPECT_GE(crash::multiplier_at_secs(t), target);
        EXPECT_LT(crash::multiplier_at_secs(t - 1e-9), target);
    }
    EXPECT_EQ(crash::multiplier_at_secs(cash_out_time(1000.0)), 1000.0);
    EXPECT_EQ(cash_out_time(1.0), 0.0);
}

TEST(CrashTheoryTest, ReturnIsNinetyNinePercentBelowTheCap) {
    struct Case {
        double target;
        std::uint64_t bet;
        double rtp;
    };
    const Case cases[] = {
        {1.01, 100, 0.99},  {2.0, 100, 0.99},        {100.0, 100, 0.99},
        {999.0, 100, 0.99}, {1.01, 10, 0.99 / 1.01},  // 10.1 Kr rounds down to 10
        {0.5, 100, 0.99},    // cashing out at once still loses the 1% of instant crashes
        {1000.0, 100, 0.0},  // the curve's ceiling is where every round has crashed
        {5000.0, 100, 0.0}, {2.0, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << "x, bet " << c.bet);
        EXPECT_NEAR(crash_theoretical_rtp(c.target, c.bet), c.rtp, 1e-9);
    }
}

// How far a sound simulation can stray: 6 standard errors (the 99% interval
// is 2.576 of them), which a correct engine exceeds about once in 500 million.
bool plausible(const SimulationLine& line) {
    const auto [low, high] = line.tally.interval99();
    const double se = (high - low) / 2 / 2.5758293035489004;
    return std::abs(line.tally.rtp() - line.theoretical) <= 6 * se + 1e-12;
}

TEST(SimulateTest, EachGamePlaysEveryRoundThroughItsRules) {
    struct Case {
        const char* game;
        std::uint64_t rounds;
        std::size_t lines;
    };
    const Case cases[] = {
        {"slots", 20000, 1}, {"roulette", 22001, 12}, {"crash", 100000, 6}, {"blackjack", 4000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.game);
        std::uint64_t last_done = 0;
        SimulateOptions options{c.game, c.rounds, 10, 3, false};
        const auto report = simulate(options, [&](std::uint64_t done, std::uint64_t total) {
            EXPECT_EQ(total, c.rounds);
            EXPECT_GE(done, last_done);
            last_done = done;
        });
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(last_done, c.rounds);
        EXPECT_EQ(report->threads, 3u);
        ASSERT_EQ(report->lines.size(), c.lines);
        for (const auto& line : report->lines) {
            SCOPED_TRACE(line.label);
            EXPECT_TRUE(plausible(line)) << line.tally.rtp() << " vs " << line.theoretical;
        }
        const Tally& all = report->lines.front().tally;
        if (std::string(c.game) == "blackjack") {
            EXPECT_EQ(all.rounds(), c.rounds);
            EXPECT_GT(all.staked(), Amount{c.rounds} * 10);  // some hands doubled
        } else if (std::string(c.game) == "crash") {
            for (const auto& line : report->lines) EXPECT_EQ(line.tally.rounds(), c.rounds);
        } else {
            EXPECT_EQ(all.rounds(), c.rounds);
            EXPECT_EQ(all.staked(), Amount{c.rounds} * 10);
        }
    }
}

TEST(SimulateTest, RouletteReportsEachKindOfTheMix) {
    const auto report = simulate({"roulette", 2 * 11 * 37 + 5, 10, 2, false});
    ASSERT_TRUE(report);
    std::vector<std::string> labels;
    Amount returned = 0;
    std::uint64_t rounds = 0;
    for (std::size_t i = 1; i < report->lines.size(); ++i) {
        const auto& line = report->lines[i];
        labels.push_back(line.label);
        EXPECT_EQ(line.tally.rounds(), i <= 5 ? 75u : 74u) << line.label;  // kinds take turns
        EXPECT_DOUBLE_EQ(line.theoretical, 36.0 / 37.0);
        returned += line.tally.returned();
        rounds += line.tally.rounds();
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"straight", "split", "corner", "dozen", "column",
                                                "low", "high", "even", "odd", "red", "black"}));
    EXPECT_EQ(rounds, report->lines[0].tally.rounds());
    EXPECT_EQ(amount_text(returned), amount_text(report->lines[0].tally.returned()));
}

TEST(SimulateTest, CrashTargetAtTheCapNeverPays) {
    // A crash point cut to 1000x is reached by the curve's ceiling, so the
    // 1000x player loses even those rounds; the 999x player wins them.
    const auto report = simulate({"crash", 50000, 100, 2, false});
    ASSERT_TRUE(report);
    const auto& cap = report->lines.back();
    EXPECT_EQ(cap.label, "cash out at 1000x");
    EXPECT_EQ(cap.tally.returned(), 0u);
    EXPECT_EQ(cap.theoretical, 0.0);
    const auto& near = report->lines[report->lines.size() - 2];
    EXPECT_EQ(near.label, "cash out at 999x");
    EXPECT_EQ(near.tally.returned() % 99900, 0u);  // every win pays exactly 999 x 100
}

TEST(SimulateTest, EngineDrawsPlayTheDefaultGames) {
    for (const char* game : {"slots", "roulette", "crash", "blackjack"}) {
        SCOPED_TRACE(game);
        const auto report = simulate({game, 300, 10, 1, true});
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->engine_draws);
        EXPECT_EQ(report->lines.front().tally.rounds(), 300u);
    }
}

TEST(SimulateTest, RefusesWhatCannotBeSimulated) {
    EXPECT_EQ(simulate({"poker", 10, 10, 1, false}).error(),
              "unknown game 'poker': choose slots, roulette, blackjack or crash");
    EXPECT_EQ(simulate({"slots", 0, 10, 1, false}).error(),
              "the number of rounds must be at least 1");
    EXPECT_EQ(simulate({"slots", 10, 0, 1, false}).error(), "the bet must be at least 1 Kr");
    // More threads than rounds: the spare ones are not started.
    const auto few = simulate({"slots", 2, 10, 8, false});
    ASSERT_TRUE(few);
    EXPECT_EQ(few->threads, 2u);
    EXPECT_EQ(few->lines[0].tally.rounds(), 2u);
}

// The blank-separated words of the report line that starts with `start`.
std::vector<std::string> words_of_line(const std::string& text, const std::string& start) {
    const std::size_t at = text.find("\n" + start);
    if (at == std::string::npos) return {};
    std::istringstream line(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
    std::vector<std::string> words;
    for (std::string word; line >> word;) words.push_back(word);
    return words;
}

TEST(FormatReportTest, SaysWhetherTheTheoryLiesInTheInterval) {
    SimulationReport report;
    report.game = "slots";
    report.rounds = 4;
    report.bet = 10;
    report.lines.push_back({"all spins", {}, 0.986368});
    for (const std::uint64_t paid : {0, 0, 30, 10}) report.lines[0].tally.add(10, paid);
    report.lines.push_back({"narrow", {}, 0.5});
    for (int i = 0; i < 100; ++i) report.lines[1].tally.add(10, 10);
    report.notes.push_back(
        "theory: a note long enough to be wrapped onto a second line of the report, "
        "which keeps lines short");
    const std::string text = format_report(report);
    EXPECT_EQ(text.rfind("slots: 4 rounds, bet 10 Kr, 1 thread, ", 0), 0u) << text;
    EXPECT_EQ(words_of_line(text, "all spins"),
              (std::vector<std::string>{"all", "spins", "4", "40", "40", "1.000000",
                                        "-0.821386..2.821386", "0.986368", "within"}));
    EXPECT_EQ(words_of_line(text, "narrow"),
              (std::vector<std::string>{"narrow", "100", "1000", "1000", "1.000000",
                                        "1.000000..1.000000", "0.500000", "OUTSIDE"}));
    EXPECT_NE(text.find("report,\n  which keeps lines short\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantor_bet::bin::server
