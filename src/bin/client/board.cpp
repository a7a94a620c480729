/*
 * Colours the client's text boards and builds the frames of the roulette spin animation.
 * board_mode picks a mode from a board's first line, and style_board_line styles each line by that
 * mode, sending brace-marked lines to style_winning_cells. wheel_frame finds the drawn number in
 * WHEEL_ORDER, shifts it by an offset that shrinks to zero on the last frame, and draws nine
 * coloured pockets around it.
 */
#include "client/board.hpp"

#include "client/terminal.hpp"
#include "roulette.hpp"

#include <cmath>

#include <fmt/format.h>

namespace vantor_bet::bin::client::board {
namespace {

using terminal::Style;
using terminal::styled;

constexpr Style kHeading{terminal::kCyan, true};
constexpr Style kAlarm{terminal::kRed, true};
constexpr Style kError{terminal::kRed, false};
constexpr Style kSuccess{terminal::kGreen, true};
constexpr Style kHighlight{terminal::kYellow, false};
constexpr Style kCell{terminal::kYellow, true};

bool starts(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool has(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

}  // namespace

BoardMode board_mode(std::span<const std::string> lines) {
    if (lines.empty()) return BoardMode::General;
    // ROULETTE is tested before CRASH, so a first line naming both gives Roulette mode.
    if (has(lines.front(), "ROULETTE")) return BoardMode::Roulette;
    if (has(lines.front(), "CRASH")) return BoardMode::Crash;
    return BoardMode::General;
}

std::string style_board_line(std::string_view line, BoardMode mode) {
    // Headings and warnings get the same style in every mode, ahead of the mode's own rules.
    if (starts(line, "===")) return styled(line, kHeading);
    if (starts(line, "WARNING:")) return styled(line, kAlarm);
    switch (mode) {
        case BoardMode::Roulette:
            if (starts(line, "Won ")) return styled(line, kSuccess);
            if (starts(line, "ERROR:")) return styled(line, kError);
            break;
        case BoardMode::Crash:
            if (has(line, "CRASHED")) return styled(line, kAlarm);
            if (starts(line, "Cashed out")) return styled(line, kSuccess);
            if (starts(line, "Multiplier:")) return styled(line, kHighlight);
            if (starts(line, "ERROR:")) return styled(line, kError);
            break;
        case BoardMode::General:
            // Tested first in General mode: a line with a brace gets only its brace spans styled,
            // even if it also says WIN!.
            if (has(line, "{")) return style_winning_cells(line);
            if (has(line, "WIN!")) return styled(line, kSuccess);
            if (starts(line, "Won ")) return styled(line, kSuccess);
            if (starts(line, "Winning lines:")) return styled(line, kHighlight);
            if (starts(line, "ERROR:")) return styled(line, kError);
            break;
    }
    return std::string(line);
}

std::string style_winning_cells(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 32);
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t open = line.find('{', i);
        if (open == line.npos) {
            out.append(line.substr(i));
            break;
        }
        out.append(line.substr(i, open - i));
        std::size_t close = line.find('}', open + 1);
        // An unclosed brace styles the rest of the line, so no text is dropped.
        std::size_t end = close == line.npos ? line.size() : close + 1;
        out += styled(line.substr(open, end - open), kCell);
        i = end;
    }
    return out;
}

std::string style_roulette_number(std::string_view text, std::uint8_t number) {
    std::string_view colour = roulette::color(number);
    if (colour == "red") return styled(text, Style{terminal::kRed, false});
    if (colour == "green") return styled(text, Style{terminal::kGreen, false});
    // Any other colour, such as black, is left unstyled.
    return std::string(text);
}

std::size_t wheel_position(std::uint8_t number) {
    for (std::size_t i = 0; i < WHEEL_ORDER.size(); ++i)
        if (WHEEL_ORDER[i] == number) return i;
    // A number not on the wheel falls back to the first pocket.
    return 0;
}

long wheel_offset(std::size_t position, int frame) {
    // t runs from 1 on frame 0 to 0 on frame kWheelFrames - 1, so the strip starts 155 pockets
    // behind the result and eases into it, landing exactly on position on the last frame.
    double t = 1.0 - static_cast<double>(frame) / (kWheelFrames - 1);
    double x = static_cast<double>(position) - 155.0 * t * t * t;
    return std::lround(x);  // halves away from zero
}

std::vector<std::string> wheel_frame(std::uint8_t number, int frame) {
    long x = wheel_offset(wheel_position(number), frame);
    constexpr long kPockets = static_cast<long>(WHEEL_ORDER.size());
    std::string strip;
    for (long k = 0; k < 9; ++k) {
        // Pocket k sits at x + k - 4, so k = 4 is the centre; the double modulo wraps negative
        // indices, e.g. x = -3, k = 0 gives kPockets - 7.
        long index = ((x + k - 4) % kPockets + kPockets) % kPockets;
        std::uint8_t pocket = WHEEL_ORDER[static_cast<std::size_t>(index)];
        if (k > 0) strip += ' ';
        strip += style_roulette_number(fmt::format("[ {:>2} ]", pocket), pocket);
    }
    // Each cell is six columns plus a space, so the centre cell spans columns 28 to 33 and the
    // marker at column 31 sits over it.
    return {"=== ROULETTE ===", std::move(strip), std::string(31, ' ') + "\u25bc", "Spinning..."};
}

}  // namespace vantor_bet::bin::client::board
