// The engine's draws against the laws they must follow, drawn as a player's
// seed pair gives them: one pair, the nonce counting up. Each test fails only
// when its statistic is so extreme that a correct generator gets there less
// than once in ten million runs (p below 1e-7), so the whole file gives a
// false alarm less than once in a million.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "blackjack.hpp"
#include "fair.hpp"
#include "server/games/blackjack.hpp"
#include "server/games/crash.hpp"
#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"
#include "server/random.hpp"

namespace vantor_bet::server::games {
namespace {

constexpr double kAlpha = 1e-7;

// The streams of successive plays under one fresh seed pair.
class PlayerDraws {
  public:
    fair::Stream next() { return fair::Stream(seed_, client_seed_, nonce_++); }

  private:
    fair::ServerSeed seed_ = random::server_seed();
    std::string client_seed_ = random::client_seed();
    std::uint64_t nonce_ = 0;
};

// Q(a, x), the regularized upper incomplete gamma function: a series below
// x = a + 1, a continued fraction above.
double gamma_q(double a, double x) {
    if (x <= 0) return 1.0;
    const double log_front = -x + a * std::log(x) - std::lgamma(a);
    if (x < a + 1) {
        double term = 1.0 / a;
        double sum = term;
        for (double n = a + 1; std::abs(term) > std::abs(sum) * 1e-16; n += 1) {
            term *= x / n;
            sum += term;
        }
        return 1.0 - sum * std::exp(log_front);
    }
    constexpr double tiny = 1e-300;
    double b = x + 1 - a;
    double c = 1 / tiny;
    double d = 1 / b;
    double h = d;
    for (int i = 1; i < 1'000'000; ++i) {
        const double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::abs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::abs(c) < tiny) c = tiny;
        d = 1 / d;
        const double step = d * c;
        h *= step;
        if (std::abs(step - 1) < 1e-16) break;
    }
    return std::exp(log_front) * h;
}

// P(chi-square with `df` degrees of freedom >= x).
double chi_square_p(double x, double df) {
    return gamma_q(df / 2, x / 2);
}

// Pearson's statistic of counts against equal expected counts.
double pearson_uniform(const std::vector<std::uint64_t>& counts) {
    double total = 0;
    for (const auto c : counts) total += static_cast<double>(c);
    const double expected = total / static_cast<double>(counts.size());
    double x = 0;
    for (const auto c : counts)
        x += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected);
    return x / expected;
}

// For an even number of degrees of freedom the tail has a closed form, the
// Poisson sum exp(-x/2) (x/2)^k / k! over k < df / 2 (terms taken in logs).
double chi_square_p_even(double x, int df) {
    double sum = 0;
    for (int k = 0; k < df / 2; ++k)
        sum += std::exp(-x / 2 + k * std::log(x / 2) - std::lgamma(k + 1.0));
    return sum;
}

TEST(StatisticsTest, ChiSquareTailMatchesAnIndependentForm) {
    EXPECT_NEAR(chi_square_p(3.841458820694124, 1), 0.05, 1e-9);  // the 5% quantile of one degree
    struct Case {
        double x;
        int df;
    };
    const Case cases[] = {
        {23.209251158954356, 10}, {67.985, 36}, {150, 36}, {15861, 15862}, {16500, 15862}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << " on " << c.df);
        const double expected = chi_square_p_even(c.x, c.df);
        EXPECT_NEAR(chi_square_p(c.x, c.df), expected, expected * 1e-8);
    }
}

TEST(StatisticsTest, UniformityTestRejectsAWheelWithoutZero) {
    std::vector<std::uint64_t> counts(37, 2000);
    counts[0] = 0;
    for (std::size_t i = 1; i <= 36; ++i) counts[i] += 2000 / 36;
    EXPECT_LT(chi_square_p(pearson_uniform(counts), 36), kAlpha);
}

TEST(DrawDistributionTest, RoulettePocketsAreUniformOverZeroToThirtySix) {
    const RouletteGame wheel;
    PlayerDraws player;
    constexpr int kSpins = 37 * 2000;
    std::vector<std::uint64_t> counts(37);
    for (int i = 0; i < kSpins; ++i) {
        auto draws = player.next();
        const std::uint8_t n = wheel.spin(draws);
        ASSERT_LE(n, 36);
        ++counts[n];
    }
    const double x = pearson_uniform(counts);
    EXPECT_GT(chi_square_p(x, 36), kAlpha) << "chi-square " << x;
}

TEST(DrawDistributionTest, ReelSymbolsAreUniformAndIndependentInEveryCell) {
    const SlotsGame machine;
    PlayerDraws player;
    const std::string symbols = "CLOGDS";
    constexpr int kGrids = 6000;
    // Symbol by cell (15 x 6), and pairs of neighbouring cells taken apart so
    // that no cell is counted twice: (0,1), (2,3), ... (12,13), 6 x 6 each.
    std::vector<std::uint64_t> by_cell(15 * 6);
    std::vector<std::uint64_t> pairs(36);
    for (int g = 0; g < kGrids; ++g) {
        auto draws = player.next();
        const std::string grid = machine.spin_grid(draws);
        ASSERT_EQ(grid.size(), 15u);
        std::array<std::size_t, 15> index{};
        for (std::size_t cell = 0; cell < 15; ++cell) {
            const auto at = symbols.find(grid[cell]);
            ASSERT_NE(at, std::string::npos) << grid;
            index[cell] = at;
            ++by_cell[cell * 6 + at];
        }
        for (std::size_t cell = 0; cell + 1 < 15; cell += 2)
            ++pairs[index[cell] * 6 + index[cell + 1]];
    }
    // Each cell is its own multinomial: 15 x 5 degrees of freedom.
    double x = 0;
    for (std::size_t cell = 0; cell < 15; ++cell) {
        x += pearson_uniform({by_cell.begin() + static_cast<long>(cell * 6),
                              by_cell.begin() + static_cast<long>(cell * 6 + 6)});
    }
    EXPECT_GT(chi_square_p(x, 75), kAlpha) << "by cell: chi-square " << x;
    const double y = pearson_uniform(pairs);
    EXPECT_GT(chi_square_p(y, 35), kAlpha) << "neighbour pairs: chi-square " << y;
}

// P(point >= m) = 0.99 / m for 1 <= m <= 1000: 1% of rounds crash at 1.00x,
// and the 0.099% beyond 1000x are cut to 1000x.
TEST(DrawDistributionTest, CrashPointsFollowTheirLaw) {
    const CrashGame game;
    PlayerDraws player;
    constexpr int kRounds = 100'000;
    std::vector<double> points(kRounds);
    for (auto& p : points) {
        auto draws = player.next();
        p = game.next_crash_point(draws);
    }
    std::sort(points.begin(), points.end());
    ASSERT_GE(points.front(), 1.0);
    ASSERT_LE(points.back(), 1000.0);

    // Kolmogorov-Smirnov against F(m) = P(point <= m), on both sides of every
    // sample point (the law has jumps at 1 and 1000). The
    // Dvoretzky-Kiefer-Wolfowitz bound P(D > e) <= 2 exp(-2 n e^2) holds for
    // any law, jumps included.
    const auto below = [](double m) { return m <= 1.0 ? 0.0 : 1.0 - 0.99 / m; };  // P(point < m)
    const auto at_most = [](double m) {
        return m >= 1000.0 ? 1.0 : 1.0 - 0.99 / std::max(m, 0.99);
    };
    double d = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Empirical P(point < x) and P(point <= x) at x = points[i]; ties
        // (1.0 and 1000.0) are settled by the first and last of the run.
        const auto first =
            std::lower_bound(points.begin(), points.end(), points[i]) - points.begin();
        const auto last =
            std::upper_bound(points.begin(), points.end(), points[i]) - points.begin();
        d = std::max(d, std::abs(static_cast<double>(first) / kRounds - below(points[i])));
        d = std::max(d, std::abs(static_cast<double>(last) / kRounds - at_most(points[i])));
        i = static_cast<std::size_t>(last) - 1;
    }
    const double bound = std::sqrt(std::log(2 / kAlpha) / (2.0 * kRounds));
    EXPECT_LT(d, bound) << "Kolmogorov-Smirnov distance";

    // The tails carry most of the return at high targets: count them too.
    const std::vector<double> edges{1.0, 1.5, 2.0, 3.0, 5.0, 10.0, 100.0, 1000.0};
    std::vector<double> expected{0.01};  // exactly 1.0
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        expected.push_back(0.99 / edges[i] -
                           0.99 / edges[i + 1]);  // [edge, next edge), 1.0 excluded
    }
    expected.push_back(0.99 / 1000.0);  // cut to 1000
    std::vector<std::uint64_t> counts(expected.size());
    for (const double p : points) {
        if (p == 1.0) {
            ++counts[0];
        } else if (p >= 1000.0) {
            ++counts.back();
        } else {
            const auto bin = std::upper_bound(edges.begin(), edges.end(), p) - edges.begin();
            ++counts[static_cast<std::size_t>(bin)];
        }
    }
    double x = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double e = expected[i] * kRounds;
        x += (static_cast<double>(counts[i]) - e) * (static_cast<double>(counts[i]) - e) / e;
    }
    EXPECT_GT(chi_square_p(x, static_cast<double>(counts.size() - 1)), kAlpha)
        << "binned chi-square " << x;
}

// Every card text (52 of them, six of each in the shoe) at every one of the
// 312 positions equally often.
TEST(DrawDistributionTest, ShuffledShoePutsEveryCardAtEveryPositionEquallyOften) {
    const BlackjackGame dealer;
    PlayerDraws player;
    const auto ordered = blackjack::fresh_shoe();
    std::map<std::string, std::size_t> card_index;
    for (std::size_t i = 0; i < 52; ++i) card_index.emplace(ordered[i], i);
    ASSERT_EQ(card_index.size(), 52u);

    constexpr int kDeals = 600;
    constexpr std::size_t kPositions = blackjack::SHOE_SIZE;
    std::vector<std::uint64_t> counts(52 * kPositions);
    for (int deal = 0; deal < kDeals; ++deal) {
        auto draws = player.next();
        const BlackjackHand hand = dealer.deal(10, draws);
        // Dealt player, dealer, player, dealer; a natural settles without
        // drawing, so the rest of the shoe follows the first four cards.
        ASSERT_EQ(hand.player.size(), 2u);
        ASSERT_EQ(hand.dealer.size(), 2u);
        std::vector<std::string> shoe{hand.player[0], hand.dealer[0], hand.player[1],
                                      hand.dealer[1]};
        shoe.insert(shoe.end(), hand.shoe.begin(), hand.shoe.end());
        ASSERT_EQ(shoe.size(), kPositions);
        std::vector<std::string> sorted = shoe;
        std::vector<std::string> expected = ordered;
        std::sort(sorted.begin(), sorted.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(sorted, expected) << "a deal is not a reordering of the six decks";
        for (std::size_t pos = 0; pos < kPositions; ++pos)
            ++counts[card_index.at(shoe[pos]) * kPositions + pos];
    }
    // Each deal fixes both margins (one card per position, six of each text),
    // which scales Pearson's statistic by N / (N - 1) over a chi-square with
    // (52 - 1) x (312 - 1) degrees of freedom.
    const double x = pearson_uniform(counts) * (kPositions - 1) / kPositions;
    EXPECT_GT(chi_square_p(x, 51.0 * (kPositions - 1)), kAlpha) << "chi-square " << x;
}

}  // namespace
}  // namespace vantor_bet::server::games
