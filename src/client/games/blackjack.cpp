/*
 * Draws the blackjack board as text from the active game's state map. The hand is read back from
 * its JSON under "blackjack", and the "status" word picks which prompt and key line follow the
 * balance line. An "error" entry takes precedence over any hand, and every path yields exactly the
 * six lines that render_lines reports.
 */
#include "client/games/blackjack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <blackjack.hpp>  // the shared model, not this folder's file
#include <optional>

#include "client/games/manager.hpp"

namespace vantor_bet::client::games {

namespace {

// Must match the line count of every branch of render: the error, no-hand, player's-turn and
// remaining branches each build six lines.
constexpr std::size_t BLACKJACK_LINES = 6;
constexpr std::string_view NO_HAND = "\u2014";  // em dash
constexpr std::string_view OPEN_KEYS = "[SPACE] New hand   [+/-] Bet   [Q] Quit";

constexpr std::string_view BLACKJACK_HELP =
    "BLACKJACK\n"
    "=========\n"
    "Six-deck shoe, fresh for every hand.\n"
    "Dealer stands on all 17s.\n"
    "Blackjack pays 3:2.\n"
    "Double is allowed on the first two cards.\n"
    "\n"
    "H - hit\n"
    "S - stand\n"
    "D - double (when available)\n"
    "SPACE - deal a new hand\n"
    "+/- - change the next hand's bet\n"
    "Q - forfeit an active hand (bet is lost), or leave when no hand is active";

// Maps the hand's result word to the closing message. Winnings appear only for "win" and
// "blackjack", and an unrecognised word falls through to a neutral line.
std::string done_line(const blackjack::BlackjackState& hand) {
    const auto& r = hand.result;
    if (r == "win") return fmt::format("Win! Won {} Kr", hand.winnings);
    if (r == "blackjack") return fmt::format("BLACKJACK! Won {} Kr", hand.winnings);
    if (r == "push") return "Push. Bet returned.";
    if (r == "lose") return "Dealer wins.";
    if (r == "bust") return "Bust.";
    if (r == "forfeit") return "Forfeited. Bet lost.";
    if (r == "cancelled") return "Cancelled.";
    return "Hand complete.";
}

// True when the server listed the action as allowed for this hand; render uses it to offer double
// only when "double" is present.
bool offers(const blackjack::BlackjackState& hand, std::string_view action) {
    return std::find(hand.actions.begin(), hand.actions.end(), action) != hand.actions.end();
}

}  // namespace

std::string BlackjackGame::get_name() const {
    return "Blackjack";
}

std::size_t BlackjackGame::render_lines() const {
    return BLACKJACK_LINES;
}

std::string BlackjackGame::get_help() const {
    return std::string(BLACKJACK_HELP);
}

// An empty hand gives an empty string, and cards are separated by one space. A card other than "?"
// goes through card_label, so the hand {"?"} alone gives "[ ? ]".
std::string BlackjackGame::cards(const std::vector<std::string>& hand) {
    std::string out;
    for (const auto& card : hand) {
        if (!out.empty()) out += ' ';
        out += card == "?" ? std::string("[ ? ]") : "[" + blackjack::card_label(card) + "]";
    }
    return out;
}

std::string BlackjackGame::render(const ActiveGame& game) const {
    const auto& state = game.state;
    const auto status = text::get_or(state, "status", "ready");
    const auto balance = text::get_or(state, "balance", "?");

    // A missing or unparsable "blackjack" entry leaves hand empty, and render then shows the
    // no-hand board.
    std::optional<blackjack::BlackjackState> hand;
    if (const auto it = state.find("blackjack"); it != state.end()) {
        if (auto parsed = blackjack::BlackjackState::from_json(it->second))
            hand = std::move(*parsed);
    }

    if (const auto error = state.find("error"); error != state.end()) {
        // Mid-hand failures show the stake at risk, doubles included.
        const auto bet = hand ? fmt::format("{}", hand->bet) : fmt::format("{}", game.bet);
        const std::vector<std::string> lines{
            "=== BLACKJACK ===",
            fmt::format("Balance: {} Kr   Bet: {} Kr", balance, bet),
            "",
            "",
            "ERROR: " + error->second,
            "[Q] Quit",
        };
        return text::board(lines);
    }

    // During the player's turn the hand's own bet is shown, which can exceed game.bet after a
    // double. Otherwise the next hand's bet from game.bet is shown.
    const bool players_turn = hand && status == "player";
    const auto bet = players_turn ? fmt::format("{}", hand->bet) : fmt::format("{}", game.bet);
    std::vector<std::string> lines{
        "=== BLACKJACK ===",
        fmt::format("Balance: {} Kr   Bet: {} Kr", balance, bet),
    };

    // Two placeholder rows plus the prompt and key line keep the board at six lines.
    if (!hand) {
        lines.push_back(fmt::format("Dealer: {}   0", NO_HAND));
        lines.push_back(fmt::format("You:    {}   0", NO_HAND));
        lines.emplace_back("Press [SPACE] to deal.");
        lines.emplace_back("[SPACE] Deal   [+/-] Bet   [Q] Quit");
        return text::board(lines);
    }

    lines.push_back(fmt::format("Dealer: {}   {}", cards(hand->dealer), hand->dealer_total));
    lines.push_back(fmt::format("You:    {}   {}", cards(hand->player), hand->player_total));
    if (status == "player") {
        const bool can_double = offers(*hand, "double");
        lines.emplace_back(can_double ? "Hit, stand or double." : "Hit or stand.");
        lines.emplace_back(can_double ? "[H]it [S]tand [D]ouble [Q] Forfeit"
                                      : "[H]it [S]tand [Q] Forfeit");
        return text::board(lines);
    }
    // The transitional words "dealing" and "forfeiting" get a waiting line; any other status,
    // including "ready", shows the deal prompt.
    if (status == "done") {
        lines.push_back(done_line(*hand));
    } else if (status == "dealing") {
        lines.emplace_back("Dealing...");
    } else if (status == "forfeiting") {
        lines.emplace_back("Forfeiting...");
    } else {
        lines.emplace_back("Press [SPACE] to deal.");
    }
    lines.emplace_back(OPEN_KEYS);
    return text::board(lines);
}

}  // namespace vantor_bet::client::games
