/*
 * Checks the four reply parsers that turn one server line into a slots, roulette, blackjack or
 * crash result, and the helper that reads comma-separated index lists. Each parser returns either
 * the parsed struct or an error text, so failures are read through .error(). All four share the
 * same empty-line and ERROR handling. Each then demands its own leading word and checks fields in
 * a fixed order, naming the first bad token in its message. Error texts are also checked for
 * terminal control bytes.
 */
#include "client/games/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor_bet::client::games {
namespace {

// A single straight bet on 17, in the JSON a roulette result carries.
constexpr std::string_view BETS =
    R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10}]})";
// A blackjack hand and a running crash round in the JSON their state lines carry; later tests
// change single fields in copies of them.
constexpr std::string_view HAND =
    R"({"session_id":"s1","phase":"player","player":["AS","7D"],"dealer":["KH","?"],)"
    R"("player_total":18,"dealer_total":10,"bet":10,"base_bet":10,"balance":990,)"
    R"("actions":["hit","stand","double"],"result":"playing","winnings":0})";
constexpr std::string_view ROUND =
    R"({"session_id":"c1","phase":"running","bet":10,"balance":990,"multiplier":1.0,)"
    R"("potential":10,"crash_point":null,"payout":0,"result":"playing"})";

// The checks every parser starts with.
TEST(ReplyParsers, CommonErrorsComeFirstForEveryKind) {
    struct Case {
        std::string line;
        std::string error;
    };
    // Surrounding whitespace is dropped and a bare ERROR becomes "Server error". Otherwise the
    // message is the text after ERROR with its padding removed.
    const std::vector<Case> cases{
        {"", "No response from server"},
        {"  \t ", "No response from server"},
        {"ERROR", "Server error"},
        {"ERROR    ", "Server error"},
        {"ERROR Insufficient balance", "Insufficient balance"},
        {"  ERROR   Not logged in  ", "Not logged in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_spin_response(c.line).error(), c.error);
        EXPECT_EQ(parse_roulette_response(c.line).error(), c.error);
        EXPECT_EQ(parse_blackjack_response(c.line).error(), c.error);
        EXPECT_EQ(parse_crash_response(c.line).error(), c.error);
    }
}

TEST(ReplyParsers, SlotsResultWithAndWithoutWinLists) {
    // A trailing carriage return and newline are accepted, and with only six fields the win lists
    // are empty.
    const auto bare = parse_spin_response("GAME_RESULT s1 0 10 990 CLOGDSCLOGDSCLO none\r\n");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->session_id, "s1");
    EXPECT_EQ(bare->winnings, 0u);
    EXPECT_EQ(bare->bet, 10u);
    EXPECT_EQ(bare->balance, 990);
    EXPECT_EQ(bare->reels, "CLOGDSCLOGDSCLO");
    EXPECT_EQ(bare->win_type, "none");
    EXPECT_TRUE(bare->win_lines.empty());
    EXPECT_TRUE(bare->win_cells.empty());

    const auto won =
        parse_spin_response("GAME_RESULT s1 +20 10 -25 CCCGDSCLOGDSCLO small 1 0,3,6 extra");
    ASSERT_TRUE(won) << won.error();
    EXPECT_EQ(won->winnings, 20u);
    EXPECT_EQ(won->balance, -25);
    EXPECT_EQ(won->win_lines, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(won->win_cells, (std::vector<std::uint64_t>{0, 3, 6}));

    const auto lines_only = parse_spin_response("GAME_RESULT s1 20 10 1000 CLO small 2,3");
    ASSERT_TRUE(lines_only) << lines_only.error();
    EXPECT_EQ(lines_only->win_lines, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_TRUE(lines_only->win_cells.empty());

    // Reels count characters, not bytes.
    EXPECT_TRUE(parse_spin_response("GAME_RESULT s1 0 10 990 \u2663\u2666\u2665 none"));
}

TEST(ReplyParsers, SlotsRefusals) {
    struct Case {
        std::string line;
        std::string error;
    };
    // The leading word must match exactly, including case, and too few fields count as malformed.
    // Winnings and bet must be unsigned and fit 64 bits, and the balance must fit a signed 64-bit
    // number. Reels of 5 or 16 characters are refused, while 3 and 15 pass elsewhere in these
    // tests.
    const std::vector<Case> cases{
        {"ROULETTE_RESULT s1 0 10 990 CLO none",
         "Unexpected server response: ROULETTE_RESULT s1 0 10 990 CLO none"},
        {"game_result s1 0 10 990 CLO none",
         "Unexpected server response: game_result s1 0 10 990 CLO none"},
        {"GAME_RESULT s1 0 10", "Malformed GAME_RESULT from server"},
        {"GAME_RESULT s1 x 10 990 CLO none", "Invalid winnings from server: x"},
        {"GAME_RESULT s1 -25 10 990 CLO none", "Invalid winnings from server: -25"},
        {"GAME_RESULT s1 18446744073709551616 10 990 CLO none",
         "Invalid winnings from server: 18446744073709551616"},
        {"GAME_RESULT s1 0 +-1 990 CLO none", "Invalid bet from server: +-1"},
        {"GAME_RESULT s1 0 10 9223372036854775808 CLO none",
         "Invalid balance from server: 9223372036854775808"},
        {"GAME_RESULT s1 0 10 - CLO none", "Invalid balance from server: -"},
        {"GAME_RESULT s1 0 10 990 CLOGD none", "Invalid reels from server: CLOGD"},
        {"GAME_RESULT s1 0 10 990 CLOGDSCLOGDSCLOG none",
         "Invalid reels from server: CLOGDSCLOGDSCLOG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto r = parse_spin_response(c.line);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(ReplyParsers, RouletteResult) {
    // A leading plus on the number is accepted, and text after the bets JSON is left out of the
    // stored bets.
    const auto r = parse_roulette_response(std::string("ROULETTE_RESULT r1 360 10 -25 +17 black ") +
                                           std::string(BETS) + " trailing");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->session_id, "r1");
    EXPECT_EQ(r->winnings, 360u);
    EXPECT_EQ(r->bet, 10u);
    EXPECT_EQ(r->balance, -25);
    EXPECT_EQ(r->number, 17);
    EXPECT_EQ(r->color, "black");
    EXPECT_EQ(r->bets, BETS);  // kept as received
}

TEST(ReplyParsers, RouletteRefusalsInCheckOrder) {
    const std::string bets(BETS);
    struct Case {
        std::string line;
        std::string error;
    };
    // A roulette line without a bets field is an unexpected response. After that, winnings, bet,
    // balance, number, color and bets are checked in turn, so a line with both a bad number and a
    // bad color reports the number. Numbers outside 0 to 36 are refused and reported as read, so
    // +037 shows as 37. Colors must be lower case.
    const std::vector<Case> cases{
        {"ROULETTE_RESULT r1 0 10 990 17 black",
         "Unexpected server response: ROULETTE_RESULT r1 0 10 990 17 black"},
        {"GAME_RESULT r1 0 10 990 17 black " + bets,
         "Unexpected server response: GAME_RESULT r1 0 10 990 17 black " + bets},
        {"ROULETTE_RESULT r1 x 10 990 37 Red " + bets, "Invalid winnings from server: x"},
        {"ROULETTE_RESULT r1 0 y 990 37 Red " + bets, "Invalid bet from server: y"},
        {"ROULETTE_RESULT r1 0 10 z 37 Red " + bets, "Invalid balance from server: z"},
        {"ROULETTE_RESULT r1 0 10 990 37 Red " + bets, "Invalid roulette number: 37"},
        {"ROULETTE_RESULT r1 0 10 990 +037 black " + bets, "Invalid roulette number: 37"},
        {"ROULETTE_RESULT r1 0 10 990 300 black " + bets, "Invalid roulette number: 300"},
        {"ROULETTE_RESULT r1 0 10 990 -1 black " + bets, "Invalid roulette number: -1"},
        {"ROULETTE_RESULT r1 0 10 990 7 Red " + bets, "Invalid roulette color: Red"},
        {"ROULETTE_RESULT r1 0 10 990 7 red {\"chips\":5}", ""},  // JSON reader's message
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto r = parse_roulette_response(c.line);
        ASSERT_FALSE(r);
        if (c.error.empty()) {
            EXPECT_TRUE(r.error().starts_with("Invalid roulette bets: ")) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ReplyParsers, BlackjackState) {
    const auto hand = parse_blackjack_response("BLACKJACK_STATE " + std::string(HAND));
    ASSERT_TRUE(hand) << hand.error();
    EXPECT_EQ(hand->session_id, "s1");
    EXPECT_EQ(hand->dealer, (std::vector<std::string>{"KH", "?"}));
    EXPECT_EQ(hand->balance, 990);

    // A leading word with no JSON after it counts as an unexpected response, not a bad state.
    EXPECT_EQ(parse_blackjack_response("BLACKJACK_STATE").error(),
              "Unexpected server response: BLACKJACK_STATE");
    EXPECT_EQ(parse_blackjack_response("CRASH_STATE " + std::string(ROUND)).error(),
              "Unexpected server response: CRASH_STATE " + std::string(ROUND));
    // An object holding only a session id is refused, with the JSON reader's detail after the
    // prefix.
    const auto bad = parse_blackjack_response("BLACKJACK_STATE {\"session_id\":\"s1\"}");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid blackjack state: ")) << bad.error();
}

TEST(ReplyParsers, CrashStateFromEveryCrashLine) {
    // CRASH_START, CRASH_STATE and CRASH_BUSTED all carry the same round JSON, and a null
    // crash_point reads as an empty optional. CRASH_STARTED is refused because the word is
    // compared whole.
    for (const std::string word : {"CRASH_START ", "CRASH_STATE ", "CRASH_BUSTED "}) {
        SCOPED_TRACE(word);
        const auto round = parse_crash_response(word + std::string(ROUND));
        ASSERT_TRUE(round) << round.error();
        EXPECT_EQ(round->session_id, "c1");
        EXPECT_EQ(round->phase, "running");
        EXPECT_FALSE(round->crash_point);
    }
    const std::string started = "CRASH_STARTED " + std::string(ROUND);
    EXPECT_EQ(parse_crash_response(started).error(), "Unexpected server response: " + started);
    EXPECT_EQ(parse_crash_response("CRASH_BUSTED").error(),
              "Unexpected server response: CRASH_BUSTED");
    // A JSON array where an object is expected is refused as a crash state.
    const auto bad = parse_crash_response("CRASH_STATE [1,2]");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid crash state: ")) << bad.error();
}

// A session id goes back to the server inside a request line, so one that
// would split or break that line is refused.
TEST(ReplyParsers, SessionIdsThatWouldBreakARequestLineAreRefused) {
    std::string hand(HAND);
    // The blackjack id gets an embedded newline followed by a second request, and the crash id
    // gets a space.
    hand.replace(hand.find("\"s1\""), 4, R"("s1\nPLAY_START crash 99999")");
    const auto bj = parse_blackjack_response("BLACKJACK_STATE " + hand);
    ASSERT_FALSE(bj);
    EXPECT_TRUE(bj.error().starts_with("Invalid blackjack state: ")) << bj.error();

    std::string round(ROUND);
    round.replace(round.find("\"c1\""), 4, R"("c1 extra")");
    const auto cr = parse_crash_response("CRASH_STATE " + round);
    ASSERT_FALSE(cr);
    EXPECT_TRUE(cr.error().starts_with("Invalid crash state: ")) << cr.error();
}

TEST(ReplyParsers, ErrorTextsNeverCarryControlCharacters) {
    // Each line puts control bytes where a parser takes its message or echoes an offending token:
    // after ERROR, in the winnings field, in an unknown leading word and in the roulette color.
    const std::vector<std::string> lines{
        "ERROR \x1b[2J\x1b]0;owned\x07",
        "GAME_RESULT s1 \x1b[31m 10 990 CLO none",
        "SOMETHING \x9b"
        "31m",  // a lone C1 byte
        "ROULETTE_RESULT r1 0 10 990 7 \xc2\x9b"
        "31m {}",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        for (const auto& error :
             {parse_spin_response(line).error(), parse_roulette_response(line).error(),
              parse_blackjack_response(line).error(), parse_crash_response(line).error()}) {
            for (const char c : error) {
                const auto b = static_cast<unsigned char>(c);
                EXPECT_FALSE(b < 0x20 || b == 0x7F) << error;
            }
            // A C1 control encoded as UTF-8 must not survive either, even though neither of its
            // bytes is below 0x20.
            EXPECT_EQ(error.find("\xc2\x9b"), std::string::npos) << error;
        }
    }
    // The escape byte is replaced by U+FFFD, encoded as EF BF BD, rather than dropped, so the text
    // on both sides of it stays.
    EXPECT_EQ(parse_spin_response("ERROR a\x1b"
                                  "b")
                  .error(),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(ReplyParsers, ParseIndices) {
    struct Case {
        std::string text;
        std::vector<std::uint64_t> numbers;
    };
    // Entries that are not a plain non-negative number with at most one leading plus are skipped
    // rather than failing the list, so " 1, x,+4,,-2" leaves only 1 and 4. A lone "-" and an empty
    // text both mean no entries.
    const std::vector<Case> cases{
        {"1,3", {1, 3}},
        {"-", {}},
        {"", {}},
        {" 1, x,+4,,-2", {1, 4}},
        {"0,3,6,9,12", {0, 3, 6, 9, 12}},
        {"++1, 2 3,7", {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_indices(c.text), c.numbers);
    }
}

}  // namespace
}  // namespace vantor_bet::client::games
