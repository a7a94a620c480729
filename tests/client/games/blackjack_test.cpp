/*
 * Tests BlackjackGame's text board: render turns an ActiveGame, whose state map holds a status,
 * balance, optional error and a JSON-encoded hand, into six lines that split_board returns as a
 * vector. One player-turn hand is built and then varied by status, phase, result and error to
 * check each line's text, the bet shown, the key hints, card glyphs and the replacement of control
 * bytes in server card text.
 */
#include "client/games/blackjack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/games/manager.hpp"
#include "client/games/split_board.hpp"

namespace vantor_bet::client::games {
namespace {

// The bet passed here is the ActiveGame's own bet, which the board shows when there is no readable
// hand.
std::vector<std::string> blackjack_board(StateMap state, std::int64_t bet = 10) {
    return test_support::split_board(
        BlackjackGame().render(ActiveGame{"blackjack", std::move(state), bet, SpinPhase::Idle}));
}

blackjack::BlackjackState hand() {
    blackjack::BlackjackState s;
    s.session_id = "s1";
    s.phase = "player";
    s.player = {"AS", "7D"};
    s.dealer = {"KS", "?"};
    s.player_total = 18;
    s.dealer_total = 10;
    // bet 20 against base_bet 10 tells apart the board's two bet sources: the player's turn shows
    // 20, the other statuses show 10.
    s.bet = 20;
    s.base_bet = 10;
    s.balance = 980;
    s.actions = {"hit", "stand", "double"};
    s.result = "playing";
    return s;
}

StateMap with_hand(const blackjack::BlackjackState& h, std::string status) {
    // The hand is stored as its JSON text under the "blackjack" key, beside the status and balance
    // strings.
    return {{"status", std::move(status)}, {"balance", "980"}, {"blackjack", h.to_json()}};
}

constexpr auto NEW_HAND_KEYS = "[SPACE] New hand   [+/-] Bet   [Q] Quit";

TEST(BlackjackBoard, NoHandLineForLine) {
    const std::vector<std::string> expected{
        "=== BLACKJACK ===",  "Balance: ? Kr   Bet: 10 Kr", "Dealer: \u2014   0",
        "You:    \u2014   0", "Press [SPACE] to deal.",     "[SPACE] Deal   [+/-] Bet   [Q] Quit",
    };
    EXPECT_EQ(blackjack_board({}), expected);
    // A stored hand that does not read is no hand.
    EXPECT_EQ(blackjack_board({{"status", "player"}, {"blackjack", "{\"phase\":\"player\"}"}}), expected);
    // render_lines must agree with the six lines render produces.
    EXPECT_EQ(BlackjackGame().render_lines(), expected.size());
}

TEST(BlackjackBoard, PlayersTurnShowsTheHandAndItsStake) {
    const std::vector<std::string> expected{
        "=== BLACKJACK ===",
        "Balance: 980 Kr   Bet: 20 Kr",  // the hand's stake while it is in play
        "Dealer: [K\u2660] [ ? ]   10",
        "You:    [A\u2660] [7\u2666]   18",
        "Hit, stand or double.",
        "[H]it [S]tand [D]ouble [Q] Forfeit",
    };
    EXPECT_EQ(blackjack_board(with_hand(hand(), "player")), expected);

    auto no_double = hand();
    no_double.actions = {"hit", "stand"};
    const auto lines = blackjack_board(with_hand(no_double, "player"));
    EXPECT_EQ(lines[4], "Hit or stand.");
    EXPECT_EQ(lines[5], "[H]it [S]tand [Q] Forfeit");
}

TEST(BlackjackBoard, OtherStatusesShowTheRecordBet) {
    struct Case {
        std::string status;
        std::string line;
    };
    const std::vector<Case> cases{
        {"dealing", "Dealing..."},
        {"forfeiting", "Forfeiting..."},
        {"ready", "Press [SPACE] to deal."},
        {"whatever", "Press [SPACE] to deal."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto lines = blackjack_board(with_hand(hand(), c.status));
        // Outside the player's turn the bet shown is base_bet, 10, not the hand's 20.
        EXPECT_EQ(lines[1], "Balance: 980 Kr   Bet: 10 Kr");
        EXPECT_EQ(lines[2], "Dealer: [K\u2660] [ ? ]   10");
        EXPECT_EQ(lines[4], c.line);
        EXPECT_EQ(lines[5], NEW_HAND_KEYS);
    }
}

TEST(BlackjackBoard, FinishedHandByResult) {
    struct Case {
        std::string result;
        std::string line;
    };
    const std::vector<Case> cases{
        {"win", "Win! Won 20 Kr"},
        {"blackjack", "BLACKJACK! Won 20 Kr"},
        {"push", "Push. Bet returned."},
        {"lose", "Dealer wins."},
        {"bust", "Bust."},
        {"forfeit", "Forfeited. Bet lost."},
        {"cancelled", "Cancelled."},
        {"surrender", "Hand complete."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        auto h = hand();
        h.phase = "done";
        h.result = c.result;
        h.winnings = 20;
        h.dealer = {"KS", "9H", "QC"};
        // The dealer total is shown as stored, 29, not recomputed from the cards.
        h.dealer_total = 29;
        const auto lines = blackjack_board(with_hand(h, "done"));
        EXPECT_EQ(lines[1], "Balance: 980 Kr   Bet: 10 Kr");
        EXPECT_EQ(lines[2], "Dealer: [K\u2660] [9\u2665] [Q\u2663]   29");
        EXPECT_EQ(lines[4], c.line);
        EXPECT_EQ(lines[5], NEW_HAND_KEYS);
    }
}

TEST(BlackjackBoard, ErrorScreenOffersOnlyQuitting) {
    auto state = with_hand(hand(), "dealing");
    // With an error present the two hand lines are blank and the keys shrink to quitting; the bet
    // shown is the hand's 20 even though the status is dealing.
    state["error"] = "Server error";
    const std::vector<std::string> expected{
        "=== BLACKJACK ===", "Balance: 980 Kr   Bet: 20 Kr", "", "", "ERROR: Server error",
        "[Q] Quit",
    };
    EXPECT_EQ(blackjack_board(state), expected);

    // Without a hand the board uses the ActiveGame bet of 30 and shows the balance as "?"; an
    // empty error text still brings up the error screen.
    const auto no_hand = blackjack_board({{"error", ""}}, 30);
    EXPECT_EQ(no_hand[1], "Balance: ? Kr   Bet: 30 Kr");
    EXPECT_EQ(no_hand[4], "ERROR: ");
}

TEST(BlackjackBoard, CardTextsFromTheServerAreMadeSafe) {
    auto h = hand();
    h.player = {"\x1b[2J", "7D"};
    const auto lines = blackjack_board(with_hand(h, "player"));
    // The escape byte becomes U+FFFD (EF BF BD in UTF-8) while the rest of the card text is kept.
    EXPECT_EQ(lines[3], "You:    [\xEF\xBF\xBD[2J] [7\u2666]   18");
}

TEST(BlackjackGame, CardsNameAndHelp) {
    // Suit letters become glyphs, "?" becomes "[ ? ]", a two-digit rank stays whole, and no cards
    // give an empty string.
    EXPECT_EQ(BlackjackGame::cards({"KS", "?"}), "[K\u2660] [ ? ]");
    EXPECT_EQ(BlackjackGame::cards({"QD", "10H"}), "[Q\u2666] [10\u2665]");
    EXPECT_EQ(BlackjackGame::cards({}), "");

    const BlackjackGame game;
    EXPECT_EQ(game.get_name(), "Blackjack");
    const auto help = game.get_help();
    // Twelve newlines with no trailing one means thirteen lines.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 12);  // 13 lines
    EXPECT_TRUE(help.starts_with("BLACKJACK\n=========\nSix-deck shoe, fresh for every hand.\n"));
    EXPECT_TRUE(help.ends_with(
        "\nQ - forfeit an active hand (bet is lost), or leave when no hand is active"));
}

}  // namespace
}  // namespace vantor_bet::client::games
