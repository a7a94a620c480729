/*
 * Tests for the blackjack card helpers, the ordered six-deck shoe, and BlackjackState's JSON form.
 * A card is a rank text followed by a one-character suit, and malformed ranks count 0 rather than
 * failing. The JSON tests build variants of one example by changing or dropping a single field
 * with `with`. They pin exact output bytes, the accepted value ranges and the exact error texts.
 */
#include "blackjack.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantor_bet::blackjack {
namespace {

using Cards = std::vector<std::string>;

// The rank is everything before the last character. J, Q and K count 10 and A counts 11. A numeric
// rank may have one leading '+' and leading zeros and must be at most 255, so "256X" and overlong
// digit strings count 0. Lower-case letters, spaces, '-' and one-character cards also count 0.
TEST(BlackjackCards, CardValue) {
    const std::vector<std::pair<std::string, int>> cases{
        {"2C", 2},
        {"9D", 9},
        {"10S", 10},
        {"JD", 10},
        {"QH", 10},
        {"KS", 10},
        {"AS", 11},
        {"+5H", 5},
        {"05H", 5},
        {"255X", 255},
        {"256X", 0},
        {"++5H", 0},
        {"-5H", 0},
        {" 5H", 0},
        {"5 H", 0},
        {"1", 0},
        {"5", 0},
        {"?", 0},
        {"", 0},
        {"ZS", 0},
        {"aS", 0},
        {"+H", 0},
        {"99999999999999999999S", 0},
    };
    // The card is quoted so that empty and space-padded inputs are visible in a failure message.
    for (const auto& [card, value] : cases)
        EXPECT_EQ(card_value(card), value) << '"' << card << '"';
}

// Aces start at 11 and drop to 1 one at a time while the total is over 21: AS AH 9C is 31, then
// 21. Four aces go 44, 34, 24, 14. With no aces the total may stay above 21 (25). The total is
// capped at 255: 200+100 gives 255, and 765+11 stays at 255 after an ace drops.
TEST(BlackjackCards, HandTotal) {
    const std::vector<std::pair<Cards, int>> cases{
        {{}, 0},
        {{"AS", "AH"}, 12},
        {{"AS", "KD"}, 21},
        {{"AS", "5H", "KD"}, 16},
        {{"AS", "AH", "9C"}, 21},
        {{"AS", "6H"}, 17},  // soft 17
        {{"AS", "AH", "AD", "AC"}, 14},
        {{"KS", "QH", "5D"}, 25},
        {{"KS", "X", "?"}, 10},  // one-character and face-down cards count 0
        {{"200S", "100S"}, 255},
        {{"255S", "255S", "255S", "AS"}, 255},
    };
    for (const auto& [cards, total] : cases) {
        EXPECT_EQ(hand_total(cards), total) << testing::PrintToString(cards);
    }
}

// Only two cards totalling 21 count; three cards making 21 and a pair of aces (12) do not.
TEST(BlackjackCards, IsBlackjack) {
    EXPECT_TRUE(is_blackjack(Cards{"AS", "KD"}));
    EXPECT_TRUE(is_blackjack(Cards{"10H", "AC"}));
    EXPECT_FALSE(is_blackjack(Cards{"AS", "5H", "5D"}));  // 21 in three cards
    EXPECT_FALSE(is_blackjack(Cards{"AS", "AH"}));
    EXPECT_FALSE(is_blackjack(Cards{"AS"}));
    EXPECT_FALSE(is_blackjack(Cards{}));
}

// The colour depends only on the last character (D or H is red). The label swaps a known suit
// letter for its symbol and leaves the rank as written. An unknown suit such as X is left
// unchanged, and "H" alone becomes just the symbol.
TEST(BlackjackCards, SuitColourAndLabel) {
    EXPECT_TRUE(is_red_suit("QD"));
    EXPECT_TRUE(is_red_suit("10H"));
    EXPECT_FALSE(is_red_suit("AS"));
    EXPECT_FALSE(is_red_suit("KC"));
    EXPECT_FALSE(is_red_suit("?"));
    EXPECT_FALSE(is_red_suit(""));

    const std::vector<std::pair<std::string, std::string>> labels{
        {"10H", "10\u2665"}, {"AS", "A\u2660"}, {"QD", "Q\u2666"}, {"2C", "2\u2663"},
        {"AX", "AX"},        {"?", "?"},        {"", ""},          {"H", "\u2665"},
    };
    for (const auto& [card, label] : labels) EXPECT_EQ(card_label(card), label) << card;
}

// Within each deck the suits come in the order C, D, ..., S, with ranks 2 to 10 then J, Q, K, A.
// So 10C is at index 8, AC at 12, 2D at 13 and AS last at 51. Index 311 is 5*52+51, the last AS.
TEST(BlackjackShoe, OrderedSixDecks) {
    const Cards shoe = fresh_shoe();
    ASSERT_EQ(shoe.size(), 312u);
    EXPECT_EQ(shoe[0], "2C");
    EXPECT_EQ(shoe[8], "10C");
    EXPECT_EQ(shoe[12], "AC");
    EXPECT_EQ(shoe[13], "2D");
    EXPECT_EQ(shoe[51], "AS");
    EXPECT_EQ(shoe[311], "AS");

    std::map<std::string, int> counts;
    for (const std::string& card : shoe) ++counts[card];
    EXPECT_EQ(counts.size(), 52u);
    for (const auto& [card, count] : counts) EXPECT_EQ(count, 6) << card;
    // Every later deck repeats the first deck card for card.
    for (std::size_t i = 52; i < shoe.size(); ++i) EXPECT_EQ(shoe[i], shoe[i % 52]) << i;
}

// ---- JSON ----------------------------------------------------------------------

const std::string EXAMPLE =
    R"({"session_id":"s1","phase":"player","player":["AS","7D"],"dealer":["KH","?"],)"
    R"("player_total":18,"dealer_total":10,"bet":10,"base_bet":10,"balance":990,)"
    R"("actions":["hit","stand","double"],"result":"playing","winnings":0})";

// The example's fields as key/value texts, to build variants of it.
const std::vector<std::pair<std::string, std::string>> FIELDS{
    {"session_id", R"("s1")"},
    {"phase", R"("player")"},
    {"player", R"(["AS","7D"])"},
    {"dealer", R"(["KH","?"])"},
    {"player_total", "18"},
    {"dealer_total", "10"},
    {"bet", "10"},
    {"base_bet", "10"},
    {"balance", "990"},
    {"actions", R"(["hit","stand","double"])"},
    {"result", R"("playing")"},
    {"winnings", "0"},
};

// The example with `key` set to `value` (dropped when value is empty).
std::string with(const std::string& key, const std::string& value) {
    // Keys keep the FIELDS order. A comma is written only once something follows the opening
    // brace, so a dropped first key leaves no leading comma.
    std::string text = "{";
    for (const auto& [k, v] : FIELDS) {
        const std::string& shown = k == key ? value : v;
        if (shown.empty()) continue;
        if (text.size() > 1) text += ',';
        text += '"' + k + "\":" + shown;
    }
    return text + "}";
}

// The byte-for-byte match means to_json writes keys in this order with no spaces.
TEST(BlackjackStateJson, RoundTripsTheExampleByteForByte) {
    const auto state = BlackjackState::from_json(EXAMPLE);
    ASSERT_TRUE(state.has_value()) << state.error();
    const BlackjackState expected{
        "s1",      "player", {"AS", "7D"}, {"KH", "?"}, 18,
        10,        10,       10,           990,         {"hit", "stand", "double"},
        "playing", 0};
    EXPECT_EQ(*state, expected);
    EXPECT_EQ(state->to_json(), EXAMPLE);
    // An empty key matches no field, so nothing is replaced and the example is rebuilt exactly.
    EXPECT_EQ(with("", ""), EXAMPLE);  // the builder itself is faithful
}

// These are the extremes of each field: player_total up to 255, bet and winnings up to UINT64_MAX,
// balance down to INT64_MIN, plus empty strings and empty lists.
TEST(BlackjackStateJson, ExtremesAndEmptyListsRoundTrip) {
    const BlackjackState s{"",         "done", {},        {}, 255,    0,
                           UINT64_MAX, 0,      INT64_MIN, {}, "bust", UINT64_MAX};
    const std::string text = s.to_json();
    EXPECT_EQ(text, R"({"session_id":"","phase":"done","player":[],"dealer":[],"player_total":255,)"
                    R"("dealer_total":0,"bet":18446744073709551615,"base_bet":0,)"
                    R"("balance":-9223372036854775808,"actions":[],"result":"bust",)"
                    R"("winnings":18446744073709551615})");
    EXPECT_EQ(BlackjackState::from_json(text), s);
}

// Key order on input does not matter, and an unknown key with a nested value is skipped; the
// output is always written in the fixed order.
TEST(BlackjackStateJson, ReadsAnyOrderIgnoringUnknownKeys) {
    const std::string shuffled =
        R"({"winnings":0,"result":"playing","actions":["hit","stand","double"],"extra":{"a":[1]},)"
        R"("balance":990,"base_bet":10,"bet":10,"dealer_total":10,"player_total":18,)"
        R"("dealer":["KH","?"],"player":["AS","7D"],"phase":"player","session_id":"s1"})";
    const auto state = BlackjackState::from_json(shuffled);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->to_json(), EXAMPLE);
    // A negative balance reads back as a signed value.
    EXPECT_EQ(BlackjackState::from_json(with("balance", "-20"))->balance, -20);
}

// Every key is required, and the error names the dropped key exactly.
TEST(BlackjackStateJson, RefusesMissingKeysWrongTypesAndOutOfRange) {
    for (const auto& [key, value] : FIELDS) {
        const auto read = BlackjackState::from_json(with(key, ""));
        ASSERT_FALSE(read.has_value()) << "without " << key;
        EXPECT_EQ(read.error(), "missing key \"" + key + "\"");
    }
    // The totals must be integers in 0..255. bet, base_bet and winnings must be unsigned 64-bit
    // integers, and balance must be a signed 64-bit integer. Numbers written with a fraction, such
    // as 18.0, are refused. Text fields must be strings and card or action lists must be arrays of
    // strings.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"player_total", "300"},
        {"player_total", "256"},
        {"dealer_total", "-1"},
        {"player_total", "18.0"},
        {"bet", "-10"},
        {"bet", "18446744073709551616"},
        {"base_bet", "1.5"},
        {"winnings", "\"0\""},
        {"balance", "9223372036854775808"},
        {"balance", "-9223372036854775809"},
        {"balance", "990.0"},
        {"session_id", "1"},
        {"session_id", "null"},
        {"phase", "[]"},
        {"player", R"("AS")"},
        {"player", R"(["AS",7])"},
        {"dealer", "null"},
        {"actions", R"({"hit":1})"},
        {"result", "true"},
    };
    for (const auto& [key, value] : bad) {
        EXPECT_FALSE(BlackjackState::from_json(with(key, value)).has_value())
            << key << "=" << value;
    }
    EXPECT_EQ(BlackjackState::from_json(with("player_total", "300")).error(),
              R"(key "player_total": 300 is out of range 0..255)");
    // Empty input, a top-level array and trailing text after the object are all refused.
    EXPECT_FALSE(BlackjackState::from_json("").has_value());
    EXPECT_FALSE(BlackjackState::from_json("[]").has_value());
    EXPECT_FALSE(BlackjackState::from_json(EXAMPLE + "}").has_value());
}

// Invalid UTF-8 in a string makes the writer fail, and to_json reports that as an empty string.
TEST(BlackjackStateJson, WriterFailureGivesEmptyText) {
    BlackjackState s = *BlackjackState::from_json(EXAMPLE);
    s.session_id = "\xff\xfe";  // not UTF-8: JSON cannot carry it
    EXPECT_EQ(s.to_json(), "");
}

}  // namespace
}  // namespace vantor_bet::blackjack
