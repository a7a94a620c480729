// Cards, hand totals, the six-deck shoe and the hand record the server sends
// after every step, shared by client and server.
//
// A card is a text: rank ("2".."10", "J", "Q", "K", "A") then one suit letter
// ("C", "D", "H", "S"), e.g. "AS", "10H". "?" is a card dealt face down.
//
// BlackjackState JSON (compact, keys in this order when written, in any order
// when read, unknown keys ignored, all twelve required):
//   {"session_id":str,"phase":str,"player":[str...],"dealer":[str...],
//    "player_total":u8,"dealer_total":u8,"bet":u64,"base_bet":u64,
//    "balance":i64,"actions":[str...],"result":str,"winnings":u64}
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::blackjack {

inline constexpr std::size_t SHOE_DECKS = 6;
inline constexpr std::size_t SHOE_SIZE = SHOE_DECKS * 52;

// "A" 11; "J", "Q", "K" 10; a decimal rank up to 255 (one leading '+'
// allowed) its number; anything else, or a text shorter than two, 0.
[[nodiscard]] std::uint8_t card_value(std::string_view card);
// Sum with every ace as 1, then +10 per ace while that stays within 21; at
// most 255.
[[nodiscard]] std::uint8_t hand_total(std::span<const std::string> cards);
// Exactly two cards totalling 21.
[[nodiscard]] bool is_blackjack(std::span<const std::string> cards);
// Last character "D" or "H".
[[nodiscard]] bool is_red_suit(std::string_view card);
// Rank followed by the suit symbol: "10H" -> "10♥", "AS" -> "A♠"; an unknown
// suit character stays as it is.
[[nodiscard]] std::string card_label(std::string_view card);
// The 312 cards in order: per deck, suits C, D, H, S, ranks 2..10, J, Q, K, A.
// Unshuffled; shuffling is the dealer's job.
[[nodiscard]] std::vector<std::string> fresh_shoe();

// A hand as the server reports it.
struct BlackjackState {
    std::string session_id;
    std::string phase;  // "player" while the player is to act, else over
    std::vector<std::string> player;
    std::vector<std::string> dealer;  // a hidden card is "?"
    std::uint8_t player_total = 0;
    std::uint8_t dealer_total = 0;
    std::uint64_t bet = 0;       // the stake now (doubled after a double)
    std::uint64_t base_bet = 0;  // the stake dealt with
    std::int64_t balance = 0;
    std::vector<std::string> actions;  // e.g. "hit", "stand", "double"
    std::string result;                // "playing", then the outcome
    std::uint64_t winnings = 0;

    // The compact JSON text; empty should the writer fail (a text that is not
    // valid UTF-8).
    [[nodiscard]] std::string to_json() const;
    // The state, or the reader's error text.
    [[nodiscard]] static std::expected<BlackjackState, std::string> from_json(
        std::string_view text);

    bool operator==(const BlackjackState&) const = default;
};

}  // namespace vantor_bet::blackjack
