/*
 * Turns the roulette state map into the twelve-line board and implements the felt cursor that
 * picks where a chip goes. A Cursor holds one alternative of its variant. moved() steps it between
 * zero, the lattice of grid crossings and the three rows below. target() maps the spot to a bet,
 * and encoded() and parse() carry the cursor through the state map as text. RouletteGame::render
 * reads the bets, cursor, balance, chip, status and error entries and rebuilds every line from
 * them, so nothing is kept between calls.
 */
#include "client/games/roulette.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "client/games/manager.hpp"

namespace vantor_bet::client::games {

namespace {

// Must equal the number of lines render() pushes: title, balance, zero row, three number rows,
// dozens, columns, outside, bets, status and keys make 12.
constexpr std::size_t ROULETTE_LINES = 12;
// Serves as the column count (cells 0..11 in lattice_target) and as the largest crossing x (parse
// accepts 0..12); GRID_Y plays the same double role for rows.
constexpr std::uint8_t GRID_X = 12;  // crossings 0..12 across the 12 columns
constexpr std::uint8_t GRID_Y = 3;   // crossings 0..3 across the 3 rows
// Each board row is 60 characters: 12 number cells of 5, three wide cells of 20, or six of 10; the
// zero row is padded out to match.
constexpr std::size_t ROW_WIDTH = 60;
// Visible characters of the bet list, ellipsis included; bets_line cuts longer lists.
constexpr std::size_t BETS_TEXT_MAX = 40;

// The outside row as drawn, left to right.
constexpr std::array<roulette::Outside, 6> OUTSIDE_ROW{
    roulette::Outside::Low,   roulette::Outside::Even, roulette::Outside::Red,
    roulette::Outside::Black, roulette::Outside::Odd,  roulette::Outside::High};

constexpr std::array<std::string_view, 3> DOZEN_LABELS{"1st 12", "2nd 12", "3rd 12"};
constexpr std::array<std::string_view, 3> COLUMN_LABELS{"col 1 2:1", "col 2 2:1", "col 3 2:1"};
// Same order as OUTSIDE_ROW, so one Outside position picks both the label drawn and the bet
// placed.
constexpr std::array<std::string_view, 6> OUTSIDE_LABELS{"1-18",  "EVEN", "RED",
                                                         "BLACK", "ODD",  "19-36"};

constexpr std::string_view ROULETTE_HELP =
    "ROULETTE (European)\n"
    "==================\n"
    "37 pockets: 0 plus 1-36. 0 is green and loses every outside bet.\n"
    "\n"
    "Betting with the cursor:\n"
    "arrows - move over the felt; between numbers picks a split or corner\n"
    "ENTER - place the current chip where the cursor is\n"
    "C - clear all bets\n"
    "+ or = / - - change the chip size\n"
    "SPACE - spin when at least one bet is placed\n"
    "Q - exit\n"
    "\n"
    "Payouts (returned per unit staked):\n"
    "straight 36x, split 18x, corner 9x\n"
    "dozen 3x, column 3x\n"
    "red/black, even/odd, 1-18/19-36: 2x\n"
    "Multiple bets are settled independently and added together.";

// The number in grid cell (c, r): columns left to right, rows top to bottom.
constexpr std::uint8_t cell_number(int c, int r) {
    // Column c holds 3c+1..3c+3 with the largest at the top: (0, 0) is 3, (0, 2) is 1, (11, 0) is
    // 36.
    return static_cast<std::uint8_t>(3 * c + 3 - r);
}

std::optional<roulette::BetTarget> lattice_target(int x, int y) {
    std::vector<std::uint8_t> touched;
    for (const int c : {x - 1, x}) {
        for (const int r : {y - 1, y}) {
            if (c >= 0 && c < GRID_X && r >= 0 && r < GRID_Y) touched.push_back(cell_number(c, r));
        }
    }
    // Sorting gives splits and corners their numbers in ascending order, whatever order the loops
    // visit the cells.
    std::sort(touched.begin(), touched.end());
    switch (touched.size()) {
        case 1:
            return roulette::BetTarget::Straight{touched[0]};
        case 2:
            return roulette::BetTarget::Split{touched[0], touched[1]};
        case 4:
            return roulette::BetTarget::Corner{{touched[0], touched[1], touched[2], touched[3]}};
        default:
            return std::nullopt;
    }
}

// A small decimal of the cursor's text form; at most `max`.
std::optional<std::uint8_t> read_field(std::string_view s, std::uint8_t max) {
    // read_unsigned allows one leading '+'; an empty field, as in "dozen:", fails there.
    const auto n = text::read_unsigned(s);
    if (!n || *n > max) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

// Splits at every colon and keeps empty pieces: "a::b" gives three parts, text without a colon
// gives one, and an empty text gives one empty part.
std::vector<std::string_view> split_colons(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto colon = s.find(':');
        parts.push_back(s.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        s.remove_prefix(colon + 1);
    }
}

// Lets std::visit take one lambda per alternative; if an alternative has no lambda, the visit does
// not compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

// ---- Cursor ---------------------------------------------------------------

std::optional<roulette::BetTarget> Cursor::target() const {
    // Zero is always a straight on 0. Dozen and column indices pass through unchecked, while an
    // outside position past the six drawn spots gives nullopt.
    return std::visit(Overloaded{
                          [](Zero) -> std::optional<roulette::BetTarget> {
                              return roulette::BetTarget::Straight{0};
                          },
                          [](Lattice p) -> std::optional<roulette::BetTarget> {
                              return lattice_target(p.x, p.y);
                          },
                          [](Dozen d) -> std::optional<roulette::BetTarget> {
                              return roulette::BetTarget::Dozen{d.index};
                          },
                          [](Column c) -> std::optional<roulette::BetTarget> {
                              return roulette::BetTarget::Column{c.index};
                          },
                          [](Outside o) -> std::optional<roulette::BetTarget> {
                              if (o.position >= OUTSIDE_ROW.size()) return std::nullopt;
                              return roulette::BetTarget::Outside{OUTSIDE_ROW[o.position]};
                          },
                      },
                      value_);
}

std::vector<std::uint8_t> Cursor::numbers() const {
    const auto t = target();
    return t ? t->numbers() : std::vector<std::uint8_t>{};
}

// Any direction that is not Up, Down or Left counts as Right. dec and inc clamp, so pushing
// against an edge leaves the cursor in place instead of wrapping.
Cursor Cursor::moved(Direction direction) const {
    const auto up = direction == Direction::Up;
    const auto down = direction == Direction::Down;
    const auto left = direction == Direction::Left;
    const auto dec = [](std::uint8_t v) { return static_cast<std::uint8_t>(v == 0 ? 0 : v - 1); };
    const auto inc = [](std::uint8_t v, std::uint8_t max) {
        return static_cast<std::uint8_t>(v >= max ? max : v + 1);
    };
    return std::visit(
        Overloaded{
            [&](Zero) {
                // Zero leaves only downward, to the top-left crossing (0, 0), which targets 3.
                return down ? Cursor(Lattice{0, 0}) : *this;
            },
            [&](Lattice p) {
                // Up from the top edge reaches zero from any x.
                if (up) return p.y == 0 ? Cursor(Zero{}) : Cursor(Lattice{p.x, dec(p.y)});
                if (down) {
                    if (p.y < GRID_Y) return Cursor(Lattice{p.x, inc(p.y, GRID_Y)});
                    // Leaving the bottom edge picks the dozen under x: x 0..3 gives dozen 0, 4..7
                    // dozen 1, and 8..12 dozen 2, with x = 12 clamped from 3.
                    return Cursor(Dozen{static_cast<std::uint8_t>(std::min(p.x / 4, 2))});
                }
                return Cursor(Lattice{left ? dec(p.x) : inc(p.x, GRID_X), p.y});
            },
            [&](Dozen d) {
                // Up lands on the bottom-edge crossing x = 4i + 1 inside that dozen; dozen 1 gives
                // (5, 3), the split 13/16.
                if (up) return Cursor(Lattice{static_cast<std::uint8_t>(4 * d.index + 1), GRID_Y});
                if (down) return Cursor(Column{d.index});
                return Cursor(Dozen{left ? dec(d.index) : inc(d.index, 2)});
            },
            [&](Column c) {
                if (up) return Cursor(Dozen{c.index});
                // Column i goes down to outside position 2i, and outside p goes up to column p/2,
                // so down then up returns to the same column: column 2 goes to 4 (ODD) and back.
                if (down) return Cursor(Outside{static_cast<std::uint8_t>(2 * c.index)});
                return Cursor(Column{left ? dec(c.index) : inc(c.index, 2)});
            },
            [&](Outside o) {
                if (up) return Cursor(Column{static_cast<std::uint8_t>(o.position / 2)});
                // The outside row is the bottom of the felt; Down stays put.
                if (down) return *this;
                return Cursor(Outside{left ? dec(o.position) : inc(o.position, 5)});
            },
        },
        value_);
}

// Writes the text form parse() reads, so parse(c.encoded()) == c for every in-range cursor.
std::string Cursor::encoded() const {
    return std::visit(Overloaded{
                          [](Zero) { return std::string("zero"); },
                          [](Lattice p) { return fmt::format("lattice:{}:{}", p.x, p.y); },
                          [](Dozen d) { return fmt::format("dozen:{}", d.index); },
                          [](Column c) { return fmt::format("column:{}", c.index); },
                          [](Outside o) { return fmt::format("outside:{}", o.position); },
                      },
                      value_);
}

// The field count, name and range must all match, otherwise the default lattice (0, 3) comes back:
// "lattice:13:0", "dozen:3", "Zero" and " zero" all give the default. Whitespace is not trimmed,
// so a space inside a number field makes it fail.
Cursor Cursor::parse(std::string_view text) {
    const auto parts = split_colons(text);
    if (parts.size() == 3 && parts[0] == "lattice") {
        const auto x = read_field(parts[1], GRID_X);
        const auto y = read_field(parts[2], GRID_Y);
        if (x && y) return Cursor(Lattice{*x, *y});
    } else if (parts.size() == 2) {
        if (parts[0] == "dozen") {
            if (const auto i = read_field(parts[1], 2)) return Cursor(Dozen{*i});
        } else if (parts[0] == "column") {
            if (const auto i = read_field(parts[1], 2)) return Cursor(Column{*i});
        } else if (parts[0] == "outside") {
            if (const auto p = read_field(parts[1], 5)) return Cursor(Outside{*p});
        }
    } else if (parts.size() == 1 && parts[0] == "zero") {
        return Cursor(Zero{});
    }
    return Cursor();
}

// ---- RouletteGame ---------------------------------------------------------

namespace {

// Both forms are 5 characters for labels up to three wide, so lighting a number never shifts the
// row: 7 lit is "[ 7 ]", unlit "  7  ".
std::string number_cell(std::uint8_t number, const std::vector<std::uint8_t>& lit) {
    const auto label = fmt::format("{}", number);
    if (std::find(lit.begin(), lit.end(), number) != lit.end())
        return "[" + text::centred(label, 3) + "]";
    return text::centred(label, 5);
}

std::string wide_cell(std::string_view label, std::size_t width, bool selected) {
    // The brackets take the place of the outer padding, keeping the cell at width; width must be
    // at least 2.
    if (selected) return "[" + text::centred(label, width - 2) + "]";
    return text::centred(label, width);
}

// One row of wide spots; `selected` is the cursor's position in this row.
template <std::size_t N>
std::string wide_row(const std::array<std::string_view, N>& labels, std::size_t width,
                     std::optional<std::uint8_t> selected) {
    std::string out;
    // selected == i is false for nullopt, so a row the cursor is not in gets no brackets.
    for (std::size_t i = 0; i < N; ++i) out += wide_cell(labels[i], width, selected == i);
    return out;
}

// Chips of amount 0 are left out. Length is measured in characters, not bytes: past 40, the first
// 39 are kept and an ellipsis is added. The total comes from bets.total(), not from the listed
// chips.
std::string bets_line(const roulette::Bets& bets) {
    std::string listed;
    for (const auto& chip : bets.chips) {
        if (chip.amount == 0) continue;
        if (!listed.empty()) listed += "  ";
        listed += fmt::format("{} {}", chip.target.label(), chip.amount);
    }
    if (listed.empty()) listed = "(none)";
    const auto chars = text::chars(listed);
    if (chars.size() > BETS_TEXT_MAX) {
        std::string cut;
        for (std::size_t i = 0; i + 1 < BETS_TEXT_MAX; ++i) cut += chars[i];
        listed = cut + "\u2026";
    }
    return fmt::format("Bets: {}   Total: {} Kr", listed, bets.total());
}

// Changes ASCII letters only; all other bytes pass through.
std::string upper(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// A non-empty error entry takes precedence over everything else. For a result, EVEN or ODD is
// added only for numbers 1..255, so 0 gets no parity. Winnings count as no win only when the text
// is exactly "0".
std::string roulette_status_line(const ActiveGame& game) {
    const auto& state = game.state;
    if (const auto it = state.find("error"); it != state.end() && !it->second.empty())
        return "ERROR: " + it->second;
    const auto status = text::get_or(state, "status", "");
    if (status == "result") {
        const auto number = text::get_or(state, "number", "?");
        const auto winnings = text::get_or(state, "winnings", "0");
        const auto color = upper(text::get_or(state, "color", ""));
        std::string parity;
        if (const auto n = text::read_unsigned(number); n && *n > 0 && *n <= 255)
            parity = *n % 2 == 0 ? " EVEN" : " ODD";
        if (winnings == "0") return fmt::format("No win at {} {}{}", number, color, parity);
        const auto won = text::read_unsigned(winnings).value_or(0);
        // A negative bet counts as 0, and winnings below the stake show +0: 360 won on a bet of 10
        // shows (+350).
        const auto stake = static_cast<std::uint64_t>(std::max<std::int64_t>(game.bet, 0));
        const auto net = won > stake ? won - stake : 0;
        return fmt::format("Won {} Kr at {} {}{}   (+{})", winnings, number, color, parity, net);
    }
    if (status == "spinning") return "Spinning...";
    return "Arrows move, ENTER places the chip, SPACE spins.";
}

}  // namespace

std::string RouletteGame::get_name() const {
    return "Roulette";
}

std::size_t RouletteGame::render_lines() const {
    return ROULETTE_LINES;
}

std::string RouletteGame::get_help() const {
    return std::string(ROULETTE_HELP);
}

// Everything comes from the state map. Bets JSON that fails to parse draws as no bets, and a
// missing or bad cursor draws at the default lattice (0, 3).
std::string RouletteGame::render(const ActiveGame& game) const {
    const auto& state = game.state;
    roulette::Bets bets;
    if (const auto it = state.find("bets"); it != state.end()) {
        if (auto parsed = roulette::Bets::from_json(it->second)) bets = std::move(*parsed);
    }
    const auto cursor = Cursor::parse(text::get_or(state, "cursor", "lattice:0:3"));
    const auto lit = cursor.numbers();
    const auto& spot = cursor.value();

    std::vector<std::string> lines;
    lines.reserve(ROULETTE_LINES);
    lines.emplace_back("=== ROULETTE ===");
    lines.push_back(fmt::format("Balance: {} Kr   Chip: {} Kr", text::get_or(state, "balance", "?"),
                                text::get_or(state, "chip", "10")));

    // Zero is outside the grid loop, so its highlight comes from the cursor alternative rather
    // than from lit.
    std::string zero = std::holds_alternative<Cursor::Zero>(spot) ? "[ 0 ]" : text::centred("0", 5);
    zero.resize(ROW_WIDTH, ' ');
    lines.push_back(std::move(zero));
    // Row 0 is the top, so the first number row reads 3, 6, ..., 36 and the last 1, 4, ..., 34.
    for (int r = 0; r < GRID_Y; ++r) {
        std::string row;
        for (int c = 0; c < GRID_X; ++c) row += number_cell(cell_number(c, r), lit);
        lines.push_back(std::move(row));
    }

    // A variant holds one alternative, so at most one of these is set and at most one wide cell is
    // bracketed.
    std::optional<std::uint8_t> dozen, column, outside;
    if (const auto* d = std::get_if<Cursor::Dozen>(&spot)) dozen = d->index;
    if (const auto* c = std::get_if<Cursor::Column>(&spot)) column = c->index;
    if (const auto* o = std::get_if<Cursor::Outside>(&spot)) outside = o->position;
    lines.push_back(wide_row(DOZEN_LABELS, 20, dozen));
    lines.push_back(wide_row(COLUMN_LABELS, 20, column));
    lines.push_back(wide_row(OUTSIDE_LABELS, 10, outside));
    lines.push_back(bets_line(bets));
    lines.push_back(roulette_status_line(game));
    lines.emplace_back("[ARROWS] Move  [ENTER] Bet  [C]lear  [+/-] Chip  [SPACE] Spin  [Q] Quit");
    return text::board(lines);
}

}  // namespace vantor_bet::client::games
