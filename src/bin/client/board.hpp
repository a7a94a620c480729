// Colouring of board lines and the frames of the roulette wheel animation.
// Pure text in, text out; drawing the region is ClientState's (repl.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::bin::client::board {

// How a board's lines are coloured, chosen by its first line: "ROULETTE" in
// it means roulette, "CRASH" crash, anything else (or no line) general.
enum class BoardMode : std::uint8_t { Roulette, Crash, General };

[[nodiscard]] BoardMode board_mode(std::span<const std::string> lines);

// One board line with the colour its mode gives it (exact, case-sensitive
// tests, first match wins):
//   all      "===..." cyan bold; "WARNING:..." red bold
//   roulette "Won ..." green bold; "ERROR:..." red
//   crash    "...CRASHED..." red bold; "Cashed out..." green bold;
//            "Multiplier:..." yellow; "ERROR:..." red
//   general  "...{...": style_winning_cells; "...WIN!..." green bold;
//            "Won ..." green bold; "Winning lines:..." yellow; "ERROR:..." red
[[nodiscard]] std::string style_board_line(std::string_view line, BoardMode mode);

// Every "{...}" cell in yellow bold, braces included; a "{" without a closing
// "}" highlights to the end of the line.
[[nodiscard]] std::string style_winning_cells(std::string_view line);

// The text in the pocket's colour: red pockets red, the zero green, black
// pockets unstyled.
[[nodiscard]] std::string style_roulette_number(std::string_view text, std::uint8_t number);

// The single-zero wheel, pockets in their order round it from 0.
inline constexpr std::array<std::uint8_t, 37> WHEEL_ORDER{
    0,  32, 15, 19, 4,  21, 2,  25, 17, 34, 6,  27, 13, 36, 11, 30, 8,  23, 10,
    5,  24, 16, 33, 1,  20, 14, 31, 9,  22, 18, 29, 7,  28, 12, 35, 3,  26};

inline constexpr int kWheelFrames = 32;
inline constexpr int kWheelFrameMs = 35;
inline constexpr int kWheelSettleMs = 450;

// Index of the pocket in WHEEL_ORDER; 0 for numbers past 36.
[[nodiscard]] std::size_t wheel_position(std::uint8_t number);

// The wheel index shown under the pointer in frame `frame` (0..31): starts
// 155 pockets before the winning one and decelerates onto it (cubic ease-out).
[[nodiscard]] long wheel_offset(std::size_t position, int frame);

// The four lines of one animation frame: the heading, a strip of nine
// coloured "[ nn ]" cells centred on the pocket at wheel_offset, the pointer
// under the centre cell, and "Spinning...".
[[nodiscard]] std::vector<std::string> wheel_frame(std::uint8_t number, int frame);

}  // namespace vantor_bet::bin::client::board
