/*
 * Pins down the crash game's multiplier curve and the JSON form of CrashState. The curve is
 * exp(GROWTH_RATE * t), doubling every five seconds and capped at 1000. time_for_multiplier is its
 * inverse, and crash_point_from_uniform maps a uniform draw to the point where a round ends. The
 * JSON tests start from one reference document, CRASHED, and use with() to vary or drop a single
 * key. They check byte-exact round trips, number formatting and each kind of rejection.
 */
#include "crash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vantor_bet::crash {
namespace {

using namespace std::chrono_literals;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Gives the gap from x to the next larger double, used as the tolerance where exp cannot be exact.
double ulp(double x) {
    return std::nextafter(x, INF) - x;
}

TEST(CrashCurve, GrowthRateIsOneUlpAboveTheNearestDoubleToLn2Over5) {
    EXPECT_EQ(std::log(2.0) / 5.0, 0.13862943611198905);
    // The constant is one step above the rounded ln(2)/5, not equal to it.
    EXPECT_EQ(GROWTH_RATE, std::nextafter(0.13862943611198905, 1.0));
}

TEST(CrashCurve, MultiplierAtSeconds) {
    // Zero, negatives, both infinities, NaN and a tiny positive time all give exactly 1.0; exp of
    // 1e-300 rounds to 1.
    for (const double t : {0.0, -0.0, -3.0, -INF, INF, NaN, 1e-300})
        EXPECT_EQ(multiplier_at_secs(t), 1.0) << t;
    EXPECT_NEAR(multiplier_at_secs(5.0), 2.0, ulp(2.0));
    EXPECT_NEAR(multiplier_at_secs(10.0), 4.0, 4 * ulp(4.0));
    EXPECT_EQ(multiplier_at_secs(49.0), std::exp(GROWTH_RATE * 49.0));
    EXPECT_LT(multiplier_at_secs(49.0), 1000.0);
    // 5 x log2(1000) is about 49.829 s, so 49.83 s is just past the cap while 49 s still lies
    // below it.
    EXPECT_EQ(multiplier_at_secs(49.83), 1000.0);
    EXPECT_EQ(multiplier_at_secs(60.0), 1000.0);
    // A huge finite time is capped at 1000, unlike infinity above, which gives 1.0.
    EXPECT_EQ(multiplier_at_secs(1e308), 1000.0);
}

TEST(CrashCurve, MultiplierAtDuration) {
    EXPECT_EQ(multiplier_at(0ns), 1.0);
    EXPECT_EQ(multiplier_at(-5s), 1.0);
    EXPECT_EQ(multiplier_at(5s), multiplier_at_secs(5.0));
    EXPECT_EQ(multiplier_at(1500ms), multiplier_at_secs(1.5));
    // The duration overload must reproduce the seconds overload's result exactly for 12.345678901
    // s.
    EXPECT_EQ(multiplier_at(12s + 345'678'901ns), multiplier_at_secs(12.0 + 345'678'901 / 1e9));
    EXPECT_NEAR(multiplier_at(10s), 4.0, 1e-12);
    // The largest nanosecond count is about 292 years, far past the cap, so the result is 1000.
    EXPECT_EQ(multiplier_at(std::chrono::nanoseconds::max()), 1000.0);
}

TEST(CrashCurve, TimeForMultiplier) {
    EXPECT_EQ(time_for_multiplier(1.0), 0ns);
    // Multipliers at or below 1 map to zero time, and those above 1000 clamp to the cap's time.
    EXPECT_EQ(time_for_multiplier(0.5), 0ns);
    EXPECT_EQ(time_for_multiplier(-INF), 0ns);
    EXPECT_LE(std::chrono::abs(time_for_multiplier(2.0) - 5s), 1ns);
    // 5 x log2(1000) seconds.
    EXPECT_LE(std::chrono::abs(time_for_multiplier(1000.0) - 49'828'921'423ns), 1ns);
    EXPECT_EQ(time_for_multiplier(5000.0), time_for_multiplier(1000.0));
    EXPECT_EQ(time_for_multiplier(INF), time_for_multiplier(1000.0));
    // The curve and its inverse agree.
    for (const double m : {1.01, 1.5, 2.0, 9.9, 100.0, 999.0}) {
        EXPECT_NEAR(multiplier_at(time_for_multiplier(m)), m, m * 1e-9) << m;
    }
}

TEST(CrashCurve, CrashPointFromUniform) {
    // The values fit 0.99 / (1 - u), floored at 1 and capped at 1000. For example, u = 0.5 gives
    // 1.98, u = 0.9 gives 9.9, and u = 0.9991 gives 1100, which is capped. Negative u, NaN and
    // both infinities give 1, while u of 1 or more gives 1000.
    const std::vector<std::pair<double, double>> exact{
        {0.0, 1.0},       {0.005, 1.0},     {0.0099, 1.0}, {0.01, 1.0},   {0.5, 1.98},
        {0.9999, 1000.0}, {0.9991, 1000.0}, {1.0, 1000.0}, {2.0, 1000.0}, {-1.0, 1.0},
        {NaN, 1.0},       {INF, 1.0},       {-INF, 1.0},
    };
    for (const auto& [u, point] : exact) EXPECT_EQ(crash_point_from_uniform(u), point) << u;
    EXPECT_NEAR(crash_point_from_uniform(0.9), 9.9, 1e-12);
    EXPECT_NEAR(crash_point_from_uniform(0.99), 99.0, 1e-9);
    EXPECT_NEAR(crash_point_from_uniform(0.999), 990.0, 1e-9);
    EXPECT_NEAR(crash_point_from_uniform(0.99901), 1000.0, 1e-9);
}

// ---- JSON ----------------------------------------------------------------------

const std::string CRASHED =
    R"({"session_id":"s1","phase":"crashed","bet":10,"balance":-5,"multiplier":2.5,)"
    R"("potential":25,"crash_point":2.5,"payout":0,"result":"crashed"})";

// Lists CRASHED's keys and value texts in the order with() writes them.
const std::vector<std::pair<std::string, std::string>> FIELDS{
    {"session_id", R"("s1")"}, {"phase", R"("crashed")"}, {"bet", "10"},
    {"balance", "-5"},         {"multiplier", "2.5"},     {"potential", "25"},
    {"crash_point", "2.5"},    {"payout", "0"},           {"result", R"("crashed")"},
};

// CRASHED with `key` set to `value` (dropped when value is empty).
std::string with(const std::string& key, const std::string& value) {
    // Rebuilding from FIELDS means with("", "") reproduces CRASHED exactly. A comma goes before
    // every written field but the first, so the output stays valid when the first field is
    // dropped.
    std::string text = "{";
    for (const auto& [k, v] : FIELDS) {
        const std::string& shown = k == key ? value : v;
        if (shown.empty()) continue;
        if (text.size() > 1) text += ',';
        text += '"' + k + "\":" + shown;
    }
    return text + "}";
}

TEST(CrashStateJson, RoundTripsByteForByte) {
    ASSERT_EQ(with("", ""), CRASHED);
    const auto state = CrashState::from_json(CRASHED);
    ASSERT_TRUE(state.has_value()) << state.error();
    // The fields are in declaration order: session_id, phase, bet, balance, multiplier, potential,
    // crash_point, payout, result.
    EXPECT_EQ(*state, (CrashState{"s1", "crashed", 10, -5, 2.5, 25, 2.5, 0, "crashed"}));
    EXPECT_EQ(state->to_json(), CRASHED);
}

TEST(CrashStateJson, DoublesAreShortestAndAlwaysLookLikeDoubles) {
    // Doubles use the shortest text that reads back to the same value and gain ".0" when integral.
    // An exponent form such as 1e+300 gets no ".0".
    const std::vector<std::pair<double, std::string>> cases{
        {1.0, "1.0"},       {2.5, "2.5"},   {1.37, "1.37"},
        {1000.0, "1000.0"}, {1.98, "1.98"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e300, "1e+300"},
    };
    for (const auto& [value, text] : cases) {
        CrashState s;
        s.multiplier = value;
        s.crash_point = value;
        const std::string json = s.to_json();
        EXPECT_NE(json.find("\"multiplier\":" + text + ","), json.npos) << json;
        EXPECT_NE(json.find("\"crash_point\":" + text + ","), json.npos) << json;
        const auto back = CrashState::from_json(json);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->multiplier, value);
        EXPECT_EQ(back->crash_point, value);
    }
}

TEST(CrashStateJson, AbsentCrashPointIsWrittenNullAndReadFromMissingOrNull) {
    // crash_point is optional, and std::nullopt is written as null.
    CrashState running{"s2", "running", 10, 990, 1.0, 10, std::nullopt, 0, "playing"};
    const std::string text = running.to_json();
    EXPECT_EQ(text,
              R"({"session_id":"s2","phase":"running","bet":10,"balance":990,"multiplier":1.0,)"
              R"("potential":10,"crash_point":null,"payout":0,"result":"playing"})");
    EXPECT_EQ(CrashState::from_json(text), running);

    // An empty value makes with() drop the key, so this covers both an absent key and an explicit
    // null.
    for (const std::string& value : {std::string(), std::string("null")}) {
        const auto read = CrashState::from_json(with("crash_point", value));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_FALSE(read->crash_point.has_value());
        EXPECT_NE(read->to_json().find(R"("crash_point":null)"), std::string::npos);
    }
}

TEST(CrashStateJson, ReadsAnyOrderIntegersAsDoublesAndIgnoresUnknownKeys) {
    // Keys arrive in reverse order, whole numbers fill double fields, and the unknown "seed" array
    // is skipped.
    const auto read = CrashState::from_json(
        R"({"result":"cashed","payout":20,"crash_point":3,"potential":20,"multiplier":2,)"
        R"("balance":1010,"bet":10,"phase":"cashed","session_id":"s3","seed":[1,2]})");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, (CrashState{"s3", "cashed", 10, 1010, 2.0, 20, 3.0, 20, "cashed"}));
}

TEST(CrashStateJson, RefusesMissingKeysWrongTypesAndOutOfRange) {
    for (const auto& [key, value] : FIELDS) {
        // crash_point is the only key allowed to be absent.
        if (key == "crash_point") continue;
        const auto read = CrashState::from_json(with(key, ""));
        ASSERT_FALSE(read.has_value()) << "without " << key;
        EXPECT_EQ(read.error(), "missing key \"" + key + "\"");
    }
    // bet and potential are unsigned 64-bit, so negatives, fractions and 2^64 fail. balance is
    // signed 64-bit, so 2^63 fails, and 1e400 overflows a double. String and number keys reject
    // the other JSON kinds.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"bet", "-1"},
        {"bet", "1.5"},
        {"bet", "18446744073709551616"},
        {"balance", "1.5"},
        {"balance", "9223372036854775808"},
        {"multiplier", "null"},
        {"multiplier", R"("2.5")"},
        {"multiplier", "1e400"},
        {"potential", "-25"},
        {"crash_point", R"("x")"},
        {"crash_point", "[2.5]"},
        {"payout", "true"},
        {"session_id", "7"},
        {"phase", "null"},
        {"result", "{}"},
    };
    for (const auto& [key, value] : bad) {
        EXPECT_FALSE(CrashState::from_json(with(key, value)).has_value()) << key << "=" << value;
    }
    EXPECT_EQ(CrashState::from_json(with("bet", "-1")).error(), R"(key "bet": -1 is negative)");
    // A document that is not an object is refused as well.
    EXPECT_FALSE(CrashState::from_json("null").has_value());
}

TEST(CrashStateJson, NonFiniteOrNonUtf8ValuesCannotBeWritten) {
    // to_json returns an empty string instead of JSON when a double is NaN or infinite, or a
    // string is not valid UTF-8. Here "\xc3" is a lead byte with no continuation.
    CrashState s = *CrashState::from_json(CRASHED);
    s.multiplier = NaN;
    EXPECT_EQ(s.to_json(), "");
    s.multiplier = 1.0;
    s.crash_point = INF;
    EXPECT_EQ(s.to_json(), "");
    s.crash_point.reset();
    s.result = "\xc3";
    EXPECT_EQ(s.to_json(), "");
}

}  // namespace
}  // namespace vantor_bet::crash
