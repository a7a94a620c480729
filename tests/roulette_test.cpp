/*
 * Tests the roulette rules: pocket colours, what each BetTarget kind pays on every pocket, target
 * labels and numbers, and the Bets collection of chips. Bets merges and saturates amounts in add,
 * sums them in total and amount_on, computes saturating winnings for a pocket, and validate checks
 * a bet list against a balance in a fixed order. The JSON tests fix the compact text to_json
 * writes, what from_json reads back, and the path-prefixed errors it returns.
 */
#include "roulette.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace vantor_bet::roulette {
namespace {

using T = BetTarget;
// Largest amount; the saturation tests expect sums and products to stop here instead of wrapping.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Inclusive range with a step: range(1, 34, 3) is 1, 4, ..., 34, the first column.
std::set<int> range(int from, int to, int step = 1) {
    std::set<int> out;
    for (int n = from; n <= to; n += step) out.insert(n);
    return out;
}

// The 18 red pockets; each other pocket from 1 to 36 is black and 0 is green.
const std::set<int> RED{1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36};

TEST(RouletteWheel, ColoursOfEveryPocket) {
    for (int n = 0; n <= 36; ++n) {
        const auto u = static_cast<std::uint8_t>(n);
        const char* expected = n == 0 ? "green" : RED.contains(n) ? "red" : "black";
        EXPECT_EQ(color(u), expected) << n;
        EXPECT_EQ(is_red(u), RED.contains(n)) << n;
        EXPECT_EQ(is_black(u), n != 0 && !RED.contains(n)) << n;
    }
    // Spot checks where neighbours share a colour: 18 and 19 are both red, 29 is black like 28.
    EXPECT_EQ(color(18), "red");
    EXPECT_EQ(color(19), "red");
    EXPECT_EQ(color(20), "black");
    EXPECT_EQ(color(29), "black");
}

// Every target kind against all 37 pockets: it pays its multiplier exactly on
// the pockets listed and nothing elsewhere.
TEST(RouletteWheel, PayoutsAcrossAllPockets) {
    struct Case {
        BetTarget target;
        std::set<int> winners;
        std::uint64_t multiplier;
    };
    // Dozen 3 and columns 3 and 255 pay on no pocket; the 36-stake check below applies only to
    // targets is_well_formed accepts. A split pays on its two numbers in either order, neighbours
    // or not.
    const std::vector<Case> cases{
        {T::Straight{0}, {0}, 36},
        {T::Straight{17}, {17}, 36},
        {T::Straight{36}, {36}, 36},
        {T::Split{0, 2}, {0, 2}, 18},
        {T::Split{2, 1}, {1, 2}, 18},
        {T::Split{1, 36}, {1, 36}, 18},  // not neighbours: settled all the same
        {T::Corner{{1, 2, 4, 5}}, {1, 2, 4, 5}, 9},
        {T::Corner{{0, 1, 2, 3}}, {0, 1, 2, 3}, 9},
        {T::Dozen{0}, range(1, 12), 3},
        {T::Dozen{1}, range(13, 24), 3},
        {T::Dozen{2}, range(25, 36), 3},
        {T::Dozen{3}, {}, 3},
        {T::Column{0}, range(1, 34, 3), 3},
        {T::Column{1}, range(2, 35, 3), 3},
        {T::Column{2}, range(3, 36, 3), 3},
        {T::Column{3}, {}, 3},
        {T::Column{255}, {}, 3},
        {T::Outside{Outside::Low}, range(1, 18), 2},
        {T::Outside{Outside::High}, range(19, 36), 2},
        {T::Outside{Outside::Even}, range(2, 36, 2), 2},
        {T::Outside{Outside::Odd}, range(1, 35, 2), 2},
        {T::Outside{Outside::Red}, RED, 2},
        {T::Outside{Outside::Black},
         [] {
             // Black is the complement of red within 1 to 36.
             auto s = range(1, 36);
             for (int r : RED) s.erase(r);
             return s;
         }(),
         2},
    };
    for (const Case& c : cases) {
        std::uint64_t paid_back = 0;
        for (int n = 0; n <= 36; ++n) {
            const std::uint64_t expected = c.winners.contains(n) ? c.multiplier : 0;
            const std::uint64_t got = c.target.return_multiplier(static_cast<std::uint8_t>(n));
            EXPECT_EQ(got, expected) << c.target.label() << " on " << n;
            // Summed over all 37 pockets: a split pays 18 on two pockets and a dozen 3 on twelve,
            // both 36.
            paid_back += got;
        }
        // A well-formed target returns 36 stakes over the 37 pockets: the
        // single zero is the house's whole edge.
        if (c.target.is_well_formed()) {
            EXPECT_EQ(paid_back, 36u) << c.target.label();
        }
    }
}

TEST(RouletteTarget, Labels) {
    // Straight and split labels print numbers in the order given; dozens 0 to 2 read 1st12 to
    // 3rd12 and index 3 also reads 3rd12, while columns print index + 1, so 255 becomes col256.
    // Out-of-range values still get a label, which validate's messages reuse.
    const std::vector<std::pair<BetTarget, std::string>> cases{
        {T::Straight{0}, "0"},
        {T::Straight{17}, "17"},
        {T::Straight{37}, "37"},
        {T::Split{5, 5}, "5/5"},
        {T::Split{2, 1}, "2/1"},
        {T::Corner{{1, 2, 4, 5}}, "1/2/4/5"},
        {T::Dozen{0}, "1st12"},
        {T::Dozen{1}, "2nd12"},
        {T::Dozen{2}, "3rd12"},
        {T::Dozen{3}, "3rd12"},
        {T::Column{0}, "col1"},
        {T::Column{2}, "col3"},
        {T::Column{3}, "col4"},
        {T::Column{255}, "col256"},
        {T::Outside{Outside::Low}, "1-18"},
        {T::Outside{Outside::High}, "19-36"},
        {T::Outside{Outside::Even}, "EVEN"},
        {T::Outside{Outside::Odd}, "ODD"},
        {T::Outside{Outside::Red}, "RED"},
        {T::Outside{Outside::Black}, "BLACK"},
    };
    for (const auto& [target, label] : cases) EXPECT_EQ(target.label(), label);
}

TEST(RouletteTarget, NumbersAndEquality) {
    using V = std::vector<std::uint8_t>;
    // numbers() keeps the given order instead of sorting, and only straight, split and corner
    // targets list any.
    EXPECT_EQ(BetTarget(T::Straight{7}).numbers(), V{7});
    EXPECT_EQ(BetTarget(T::Split{2, 1}).numbers(), (V{2, 1}));
    EXPECT_EQ(BetTarget(T::Corner{{5, 4, 2, 1}}).numbers(), (V{5, 4, 2, 1}));
    EXPECT_TRUE(BetTarget(T::Dozen{1}).numbers().empty());
    EXPECT_TRUE(BetTarget(T::Column{1}).numbers().empty());
    EXPECT_TRUE(BetTarget(T::Outside{Outside::Red}).numbers().empty());

    // Equality is order-sensitive and tells kinds apart, so a dozen and a column with the same
    // index differ.
    EXPECT_NE(BetTarget(T::Split{1, 2}), BetTarget(T::Split{2, 1}));
    EXPECT_NE(BetTarget(T::Dozen{1}), BetTarget(T::Column{1}));
    EXPECT_EQ(BetTarget(T::Corner{{1, 2, 4, 5}}), BetTarget(T::Corner{{1, 2, 4, 5}}));
}

TEST(RouletteBets, AddMergesEqualTargetsAndSaturates) {
    Bets bets;
    bets.add(T::Straight{17}, 10);
    bets.add(T::Outside{Outside::Red}, 20);
    // Same target as the first chip: its amount grows to 15 and keeps its place, rather than a
    // third chip being added.
    bets.add(T::Straight{17}, 5);
    bets.add(T::Straight{3}, 0);  // nothing to add to: no chip
    ASSERT_EQ(bets.chips.size(), 2u);
    EXPECT_EQ(bets.chips[0], (Chip{T::Straight{17}, 15}));
    EXPECT_EQ(bets.chips[1], (Chip{T::Outside{Outside::Red}, 20}));
    EXPECT_EQ(bets.total(), 35u);
    EXPECT_EQ(bets.amount_on(T::Straight{17}), 15u);
    EXPECT_EQ(bets.amount_on(T::Straight{3}), 0u);

    // 15 + (MAX - 1) would overflow, so the amount stops at MAX, and total, adding the red 20,
    // saturates too.
    bets.add(T::Straight{17}, MAX - 1);
    EXPECT_EQ(bets.chips[0].amount, MAX);
    EXPECT_EQ(bets.total(), MAX);
}

TEST(RouletteBets, EmptinessCountsOnlyPositiveAmounts) {
    EXPECT_TRUE(Bets{}.is_empty());
    EXPECT_EQ(Bets{}.total(), 0u);
    // Chips whose amounts are all zero still count as empty.
    const Bets zeros{{{T::Straight{1}, 0}, {T::Dozen{0}, 0}}};
    EXPECT_TRUE(zeros.is_empty());
    const Bets one{{{T::Straight{1}, 0}, {T::Dozen{0}, 1}}};
    EXPECT_FALSE(one.is_empty());
}

TEST(RouletteBets, AmountOnSumsDuplicatesReadFromJson) {
    // Lists built directly, as from JSON, may hold duplicates; amount_on adds them with
    // saturation, so 10 + MAX gives MAX.
    const Bets bets{{{T::Straight{17}, 10}, {T::Straight{17}, MAX}, {T::Straight{1}, 3}}};
    EXPECT_EQ(bets.amount_on(T::Straight{17}), MAX);
    EXPECT_EQ(bets.amount_on(T::Straight{1}), 3u);
}

TEST(RouletteBets, Winnings) {
    const Bets spread{{{T::Straight{36}, 10},
                       {T::Column{2}, 10},
                       {T::Outside{Outside::Red}, 10},
                       {T::Outside{Outside::Even}, 10},
                       {T::Outside{Outside::High}, 10},
                       {T::Dozen{2}, 10}}};
    // On 36: straight 10 × 36, column index 2 (3 to 36) 10 × 3, red, even and high 10 × 2 each,
    // dozen index 2 10 × 3, in all 480.
    EXPECT_EQ(spread.winnings(36), 360u + 30 + 20 + 20 + 20 + 30);
    EXPECT_EQ(spread.winnings(0), 0u);
    // 1 is also odd, low, first column and first dozen, none of which is bet here.
    EXPECT_EQ(spread.winnings(1), 10u * 2);  // red only

    // On zero only straight 0 and splits and corners holding 0 pay.
    const Bets zero{{{T::Straight{0}, 1},
                     {T::Split{0, 3}, 10},
                     {T::Corner{{0, 1, 2, 3}}, 100},
                     {T::Dozen{0}, 1000},
                     {T::Column{0}, 1000},
                     {T::Column{2}, 1000},
                     {T::Outside{Outside::Even}, 1000},
                     {T::Outside{Outside::Black}, 1000},
                     {T::Outside{Outside::Low}, 1000}}};
    // 36 × 1 + 18 × 10 + 9 × 100 = 1116; the 1000-chip dozen, column and outside bets all lose on
    // zero.
    EXPECT_EQ(zero.winnings(0), 36u + 180 + 900);

    // Products and sums that do not fit saturate rather than wrap.
    EXPECT_EQ((Bets{{{T::Straight{5}, MAX / 2}}}).winnings(5), MAX);
    // Each product alone fits at MAX - 15, since MAX / 36 × 36 and MAX / 18 × 18 both leave
    // remainder 15, but their sum overflows.
    EXPECT_EQ((Bets{{{T::Straight{5}, MAX / 36}, {T::Split{5, 6}, MAX / 18}}}).winnings(5), MAX);
    // A losing pocket pays nothing, however large the stake.
    EXPECT_EQ((Bets{{{T::Straight{5}, MAX / 2}}}).winnings(6), 0u);
}

TEST(RouletteBets, ValidateChecksInOrder) {
    struct Case {
        const char* name;
        Bets bets;
        std::uint64_t balance;
        std::string error;  // empty: valid
    };
    // The order pinned down: an empty list first, even with a bad target and zero balance; then
    // the total against the balance; then each chip in list order, its target checked before its
    // amount.
    const std::vector<Case> cases{
        {"empty", {}, 1000, "Place at least one bet"},
        {"only zero amounts", {{{T::Straight{1}, 0}}}, 1000, "Place at least one bet"},
        {"empty beats bad target", {{{T::Straight{99}, 0}}}, 0, "Place at least one bet"},
        {"total equals balance", {{{T::Straight{1}, 60}, {T::Dozen{0}, 40}}}, 100, ""},
        {"one over balance",
         {{{T::Straight{1}, 61}, {T::Dozen{0}, 40}}},
         100,
         "Insufficient balance"},
        {"balance before target", {{{T::Straight{37}, 200}}}, 100, "Insufficient balance"},
        {"saturated total",
         {{{T::Straight{1}, MAX}, {T::Straight{2}, 1}}},
         MAX - 1,
         "Insufficient balance"},
        {"straight 37", {{{T::Straight{37}, 1}}}, 100, "Invalid bet: 37"},
        {"split of equal numbers", {{{T::Split{5, 5}, 1}}}, 100, "Invalid bet: 5/5"},
        {"split out of range", {{{T::Split{36, 37}, 1}}}, 100, "Invalid bet: 36/37"},
        {"corner repeats", {{{T::Corner{{1, 2, 4, 1}}, 1}}}, 100, "Invalid bet: 1/2/4/1"},
        {"corner out of range",
         {{{T::Corner{{34, 35, 37, 38}}, 1}}},
         100,
         "Invalid bet: 34/35/37/38"},
        {"dozen 3", {{{T::Dozen{3}, 1}}}, 100, "Invalid bet: 3rd12"},
        {"column 3", {{{T::Column{3}, 1}}}, 100, "Invalid bet: col4"},
        {"zero amount after good chip",
         {{{T::Straight{17}, 10}, {T::Straight{3}, 0}}},
         100,
         "A bet amount must be positive"},
        {"target before amount of same chip",
         {{{T::Straight{17}, 10}, {T::Dozen{7}, 0}}},
         100,
         "Invalid bet: 3rd12"},
        {"chips in list order",
         {{{T::Straight{17}, 0}, {T::Dozen{7}, 10}}},
         100,
         "A bet amount must be positive"},
        {"odd shapes are accepted",
         {{{T::Split{1, 36}, 1}, {T::Corner{{0, 7, 20, 36}}, 1}, {T::Outside{Outside::Black}, 1}}},
         3,
         ""},
    };
    for (const Case& c : cases) {
        const auto result = c.bets.validate(c.balance);
        if (c.error.empty()) {
            // gtest evaluates the streamed message only on failure, so error() is read here only
            // when there is no value.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            // ASSERT ends the whole test on an unexpected success, so error() below is never read
            // from a value.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

TEST(RouletteJson, WritesTheCompactFormAndReadsItBack) {
    const std::string example =
        R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10},)"
        R"({"target":{"bet":"outside","kind":"red"},"amount":20}]})";
    const auto read = Bets::from_json(example);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, (Bets{{{T::Straight{17}, 10}, {T::Outside{Outside::Red}, 20}}}));
    // Writing what was read reproduces the input byte for byte: no spaces, target before amount.
    EXPECT_EQ(read->to_json(), example);

    EXPECT_EQ(Bets{}.to_json(), R"({"chips":[]})");
    EXPECT_EQ(Bets::from_json(R"({"chips":[]})"), Bets{});

    Bets every;
    every.chips = {{T::Straight{0}, 1}, {T::Split{2, 1}, 2}, {T::Corner{{1, 2, 4, 5}}, 3},
                   {T::Dozen{2}, 4},    {T::Column{2}, 5},   {T::Straight{17}, MAX},
                   {T::Straight{17}, 0}};  // duplicates and zero amounts survive
    // One chip of 7 per outside kind.
    for (const Outside kind : ALL_OUTSIDE) every.chips.push_back({T::Outside{kind}, 7});
    const std::string text = every.to_json();
    // Split keeps its a/b order as given rather than sorting.
    EXPECT_TRUE(text.starts_with(R"({"chips":[{"target":{"bet":"straight","number":0},"amount":1},)"
                                 R"({"target":{"bet":"split","a":2,"b":1},"amount":2},)"))
        << text;
    EXPECT_NE(text.find(R"({"target":{"bet":"corner","numbers":[1,2,4,5]},"amount":3})"),
              text.npos);
    EXPECT_NE(text.find(R"({"target":{"bet":"dozen","index":2},"amount":4})"), text.npos);
    EXPECT_NE(text.find(R"({"target":{"bet":"column","index":2},"amount":5})"), text.npos);
    // MAX prints in full as an integer.
    EXPECT_NE(text.find(R"("amount":18446744073709551615})"), text.npos);
    EXPECT_NE(text.find(R"({"bet":"outside","kind":"black"})"), text.npos);
    // No space anywhere in the written text.
    EXPECT_EQ(text.find(' '), text.npos);
    // Reading the text back gives the same chips, including the duplicate and the zero amount.
    EXPECT_EQ(Bets::from_json(text), every);
}

TEST(RouletteJson, ReadsAnyKeyOrderAndIgnoresUnknownKeys) {
    // Whitespace, key order and unknown keys at the top, chip and target levels are all tolerated.
    const auto read =
        Bets::from_json(R"( { "extra": [1, {"x": null}], "chips": [ { "amount": 5, "note": "hi",)"
                        R"( "target": { "number": 3, "colour": "red", "bet": "straight" } } ] } )");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, (Bets{{{T::Straight{3}, 5}}}));
}

// Reading checks shapes and ranges only; the rules are validate()'s.
TEST(RouletteJson, ReadsRuleBreakingTargets) {
    const auto read =
        Bets::from_json(R"({"chips":[{"target":{"bet":"split","a":5,"b":5},"amount":0},)"
                        R"({"target":{"bet":"dozen","index":255},"amount":1}]})");
    ASSERT_TRUE(read.has_value()) << read.error();
    // Both chips keep their values even though validate would refuse them.
    EXPECT_EQ(*read, (Bets{{{T::Split{5, 5}, 0}, {T::Dozen{255}, 1}}}));
}

TEST(RouletteJson, RefusesMalformedText) {
    // Wraps one target and amount in a single-chip document, so each case varies one field.
    const auto chip = [](const std::string& target, const std::string& amount = "1") {
        return R"({"chips":[{"target":)" + target + R"(,"amount":)" + amount + "}]}";
    };
    const std::string straight = R"({"bet":"straight","number":1})";
    // Amounts must be non-negative integers written without a decimal point and within 64 bits;
    // numbers and indexes must fit 0 to 255; outside kinds match in lowercase only; one bad chip
    // rejects the whole list.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"not json", "chips"},
        {"trailing text", R"({"chips":[]}x)"},
        {"not an object", R"([])"},
        {"missing chips", R"({})"},
        {"chips not a list", R"({"chips":{}})"},
        {"chip not an object", R"({"chips":[1]})"},
        {"missing target", R"({"chips":[{"amount":1}]})"},
        {"missing amount", R"({"chips":[{"target":{"bet":"straight","number":1}}]})"},
        {"negative amount", chip(straight, "-5")},
        {"fractional amount", chip(straight, "2.5")},
        {"float amount", chip(straight, "2.0")},
        {"amount as text", chip(straight, "\"5\"")},
        {"amount above 64 bits", chip(straight, "18446744073709551616")},
        {"missing bet", chip(R"({"number":1})")},
        {"unknown bet", chip(R"({"bet":"six_line","number":1})")},
        {"bet not text", chip(R"({"bet":1,"number":1})")},
        {"number 300", chip(R"({"bet":"straight","number":300})")},
        {"number 256", chip(R"({"bet":"straight","number":256})")},
        {"negative number", chip(R"({"bet":"straight","number":-1})")},
        {"missing number", chip(R"({"bet":"straight"})")},
        {"split missing b", chip(R"({"bet":"split","a":1})")},
        {"split b 300", chip(R"({"bet":"split","a":1,"b":300})")},
        {"corner of three", chip(R"({"bet":"corner","numbers":[1,2,4]})")},
        {"corner of five", chip(R"({"bet":"corner","numbers":[1,2,4,5,6]})")},
        {"corner number 300", chip(R"({"bet":"corner","numbers":[1,2,4,300]})")},
        {"corner not a list", chip(R"({"bet":"corner","numbers":"1,2,4,5"})")},
        {"dozen index -1", chip(R"({"bet":"dozen","index":-1})")},
        {"column without index", chip(R"({"bet":"column"})")},
        {"unknown kind", chip(R"({"bet":"outside","kind":"green"})")},
        {"kind in capitals", chip(R"({"bet":"outside","kind":"RED"})")},
        {"missing kind", chip(R"({"bet":"outside"})")},
        {"one bad chip spoils the list",
         R"({"chips":[{"target":{"bet":"straight","number":1},"amount":1},)"
         R"({"target":{"bet":"straight","number":1},"amount":-1}]})"},
    };
    for (const auto& [name, text] : cases) {
        const auto read = Bets::from_json(text);
        EXPECT_FALSE(read.has_value()) << name;
        // Guarded so error() is read only when the read failed.
        if (!read) {
            EXPECT_FALSE(read.error().empty()) << name;
        }
    }
}

TEST(RouletteJson, ErrorsNameTheOffendingField) {
    // Messages prefix the path, chip index and then target, before the key and the problem.
    EXPECT_EQ(
        Bets::from_json(R"({"chips":[{"target":{"bet":"straight","number":300},"amount":1}]})")
            .error(),
        R"(chips[0]: target: key "number": 300 is out of range 0..255)");
    EXPECT_EQ(
        Bets::from_json(R"({"chips":[{"target":{"bet":"dozen","index":1},"amount":-5}]})").error(),
        R"(chips[0]: key "amount": -5 is negative)");
    EXPECT_EQ(Bets::from_json(R"({"chips":[{"target":{"bet":"dozen"},"amount":1}]})").error(),
              R"(chips[0]: target: missing key "index")");
}

}  // namespace
}  // namespace vantor_bet::roulette
