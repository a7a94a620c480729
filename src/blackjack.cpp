/*
 * Implements card texts, hand totals, the unshuffled six-deck shoe and BlackjackState's JSON form.
 * A card's rank is its text minus the last character. card_value turns the rank into points,
 * hand_total sums those with soft aces, and is_blackjack builds on hand_total. to_json and
 * from_json map the twelve state fields through json_util.
 */
#include "blackjack.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "json_util.hpp"

namespace vantor_bet::blackjack {

namespace {

using json_util::Json;

constexpr std::array<std::string_view, 4> SUITS{"C", "D", "H", "S"};
constexpr std::array<std::string_view, 13> RANKS{"2", "3",  "4", "5", "6", "7", "8",
                                                 "9", "10", "J", "Q", "K", "A"};
constexpr std::uint8_t ACE_VALUE = 11;
// A total is capped here so it fits the uint8_t result.
constexpr std::uint8_t MAX_TOTAL = 255;

// An unsigned decimal with at most one leading '+'; nullopt when the text is
// anything else or the value exceeds 255.
std::optional<std::uint8_t> read_u8(std::string_view text) {
    // The '+' is stripped and the rest must be all digits, so signs, spaces or other text reach
    // from_chars as nothing but digits.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint8_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An out-of-range value fails here: "300" sets result_out_of_range and gives nullopt, while
    // "+7" gives 7.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// UTF-8 of the suit symbols, spelled out so the source charset cannot matter.
std::string_view suit_symbol(char suit) {
    switch (suit) {
        case 'C':
            return "\xE2\x99\xA3";  // U+2663
        case 'D':
            return "\xE2\x99\xA6";  // U+2666
        case 'H':
            return "\xE2\x99\xA5";  // U+2665
        case 'S':
            return "\xE2\x99\xA0";  // U+2660
        default:
            // An unknown suit gives an empty view, which card_label takes as the signal to keep
            // the card unchanged.
            return {};
    }
}

}  // namespace

std::uint8_t card_value(std::string_view card) {
    // A one-character text such as "?" has no rank and scores 0.
    if (card.size() < 2) return 0;
    // The last character is dropped without checking that it is a suit letter, so "10H" gives rank
    // "10".
    const std::string_view rank = card.substr(0, card.size() - 1);
    if (rank == "A") return ACE_VALUE;
    if (rank == "J" || rank == "Q" || rank == "K") return 10;
    return read_u8(rank).value_or(0);
}

std::uint8_t hand_total(std::span<const std::string> cards) {
    // A 64-bit sum cannot overflow even with many 255-valued ranks before the final clamp.
    std::uint64_t sum = 0;
    std::size_t aces = 0;
    for (const std::string& card : cards) {
        const std::uint8_t value = card_value(card);
        // Every ace first counts 1 and is upgraded afterwards. For A, A, 9 the sum is 11; the
        // first ace adds 10 to make 21, and the second would make 31, so it is skipped.
        if (value == ACE_VALUE) {
            sum += 1;
            ++aces;
        } else {
            sum += value;
        }
    }
    for (std::size_t i = 0; i < aces; ++i)
        if (sum + 10 <= 21) sum += 10;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(sum, MAX_TOTAL));
}

bool is_blackjack(std::span<const std::string> cards) {
    // The size check leaves out three-card 21s such as 7, 7, 7.
    return cards.size() == 2 && hand_total(cards) == 21;
}

bool is_red_suit(std::string_view card) {
    // Only the last character is looked at.
    return !card.empty() && (card.back() == 'D' || card.back() == 'H');
}

std::string card_label(std::string_view card) {
    if (card.empty()) return {};
    const std::string_view symbol = suit_symbol(card.back());
    // An unknown suit character, as in "?", leaves the card text unchanged.
    if (symbol.empty()) return std::string(card);
    std::string label(card.substr(0, card.size() - 1));
    label += symbol;
    return label;
}

std::vector<std::string> fresh_shoe() {
    std::vector<std::string> shoe;
    shoe.reserve(SHOE_SIZE);
    // Decks, then suits, then ranks give 6 × 4 × 13 = 312 cards, which equals SHOE_SIZE, so the
    // reserve is exact.
    for (std::size_t deck = 0; deck < SHOE_DECKS; ++deck)
        for (const std::string_view suit : SUITS)
            for (const std::string_view rank : RANKS) {
                std::string card(rank);
                card += suit;
                shoe.push_back(std::move(card));
            }
    return shoe;
}

// ---- BlackjackState JSON --------------------------------------------------------

std::string BlackjackState::to_json() const {
    const Json json{
        {"session_id", session_id},
        {"phase", phase},
        {"player", player},
        {"dealer", dealer},
        {"player_total", player_total},
        {"dealer_total", dealer_total},
        {"bet", bet},
        {"base_bet", base_bet},
        {"balance", balance},
        {"actions", actions},
        {"result", result},
        {"winnings", winnings},
    };
    auto text = json_util::dump(json);
    // If dump fails, the result is an empty string rather than an error.
    return text ? std::move(*text) : std::string();
}

std::expected<BlackjackState, std::string> BlackjackState::from_json(std::string_view text) {
    namespace ju = json_util;
    const auto json = ju::parse_object(text);
    if (!json) return std::unexpected(json.error());
    const Json& o = *json;

    BlackjackState s;
    std::string error;
    // Reads one field into `out`, keeping the first error.
    const auto read = [&](auto result, auto& out) {
        if (!error.empty()) return;
        if (result)
            out = std::move(*result);
        else
            error = std::move(result.error());
    };
    read(ju::get_string(o, "session_id"), s.session_id);
    read(ju::get_string(o, "phase"), s.phase);
    read(ju::get_string_list(o, "player"), s.player);
    read(ju::get_string_list(o, "dealer"), s.dealer);
    read(ju::get_unsigned<std::uint8_t>(o, "player_total"), s.player_total);
    read(ju::get_unsigned<std::uint8_t>(o, "dealer_total"), s.dealer_total);
    read(ju::get_unsigned<std::uint64_t>(o, "bet"), s.bet);
    read(ju::get_unsigned<std::uint64_t>(o, "base_bet"), s.base_bet);
    read(ju::get_signed<std::int64_t>(o, "balance"), s.balance);
    read(ju::get_string_list(o, "actions"), s.actions);
    read(ju::get_string(o, "result"), s.result);
    read(ju::get_unsigned<std::uint64_t>(o, "winnings"), s.winnings);
    // Any error makes from_json return only the message, never a partly filled state.
    if (!error.empty()) return std::unexpected(std::move(error));
    return s;
}

}  // namespace vantor_bet::blackjack
