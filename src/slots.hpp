// The slot machine's shared tables: grid geometry, symbols, shapes and
// paylines. The server's payout table is built from them (symbol multiplier x
// shape multiplier); the client shows them under the reels.
//
// Grid: 5 reels x 3 rows. The cell at row r (0 top .. 2 bottom) of reel c
// (0 .. 4) is number r + 3c, so a 15-symbol reels text runs down reel 1, then
// down reel 2, and so on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::slots {

inline constexpr std::size_t REELS = 5;
inline constexpr std::size_t ROWS = 3;
inline constexpr std::size_t CELLS = REELS * ROWS;

[[nodiscard]] constexpr std::size_t cell_index(std::size_t row, std::size_t reel) {
    return row + ROWS * reel;
}

struct SymbolPay {
    char symbol;
    std::uint64_t multiplier;
};

// In table order: Cherry, Lemon, Orange, Grapes, Diamond, Seven.
inline constexpr std::array<SymbolPay, 6> SYMBOLS{
    {{'C', 1}, {'L', 2}, {'O', 3}, {'G', 4}, {'D', 6}, {'S', 10}}};

struct ShapePay {
    std::size_t count;  // matching symbols from reel 1
    std::uint64_t multiplier;
};

inline constexpr std::array<ShapePay, 3> SHAPES{{{3, 1}, {4, 3}, {5, 14}}};

struct Payline {
    std::uint8_t number;  // 1..5
    std::string_view name;
    std::array<std::uint8_t, REELS> rows;  // the row used on each reel
};

inline constexpr std::array<Payline, 5> PAYLINES{{
    {1, "top", {0, 0, 0, 0, 0}},
    {2, "middle", {1, 1, 1, 1, 1}},
    {3, "bottom", {2, 2, 2, 2, 2}},
    {4, "V", {0, 1, 2, 1, 0}},
    {5, "inverted V", {2, 1, 0, 1, 2}},
}};

// The symbol's multiplier; nullopt for a letter not on the machine.
[[nodiscard]] std::optional<std::uint64_t> symbol_multiplier(char symbol);
// The shape's multiplier for that many matching symbols; nullopt below 3 or
// above 5.
[[nodiscard]] std::optional<std::uint64_t> shape_multiplier(std::size_t count);
// The payline's display name for numbers 1..5; nullopt otherwise.
[[nodiscard]] std::optional<std::string_view> payline_name(std::uint64_t number);

// The two lines shown under the reels:
//   "Pays bet x symbol x shape"
//   "Symbol C1 L2 O3 G4 D6 S10   Shape 3:1 4:3 5:14"
[[nodiscard]] std::vector<std::string> paytable_lines();

}  // namespace vantor_bet::slots
