/*
 * Draws the slots board from the active game's state map and spin phase. render() turns the reels
 * text into one symbol per cell and marks the cells listed in win_cells. It then adds the shared
 * paytable lines, a status line and a winning-lines line chosen by game.phase, and hands all lines
 * to text::board. Nothing is kept between calls; each render rebuilds the board from the map.
 */
#include "client/games/slots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <slots.hpp>  // the shared tables, not this folder's file

#include "client/games/manager.hpp"
#include "client/games/response.hpp"

namespace vantor_bet::client::games {

namespace {

// Must match the number of lines render() pushes; the blank line used when no winning lines are
// shown keeps the count fixed.
constexpr std::size_t SLOTS_LINES = 10;

constexpr std::string_view SLOTS_HELP =
    "SLOTS GAME\n"
    "=========\n"
    "5 reels x 3 rows, 5 paylines.\n"
    "A win needs 3, 4 or 5 matching symbols from reel 1 on a payline.\n"
    "\n"
    "Payout = total bet x symbol x shape\n"
    "Symbols: C=1 L=2 O=3 G=4 D=6 S=10\n"
    "Shapes: 3 of a kind=1, 4 of a kind=3, 5 of a kind=14\n"
    "\n"
    "Lines: 1 top, 2 middle, 3 bottom, 4 V, 5 inverted V\n"
    "Multiple winning lines are added together.\n"
    "\n"
    "Symbols: C=Cherry, L=Lemon, O=Orange, G=Grapes, D=Diamond, S=Seven\n"
    "\n"
    "Controls:\n"
    "SPACE - Spin the reels\n"
    "+ or = - Increase total bet\n"
    "- - Decrease total bet\n"
    "Q - Exit the game";

// The symbol shown in each cell r + 3c. A full result lists all 15 cells; a
// short one of 3 fills the top row of the first three reels.
std::array<std::string, slots::CELLS> cell_symbols(const std::string* reels) {
    std::array<std::string, slots::CELLS> cells;
    // Cells start as "?", so a missing reels entry, or one whose length is neither CELLS nor 3
    // characters, draws a board of "?". Length is counted with text::chars, so a multi-byte symbol
    // fills one cell.
    cells.fill("?");
    if (reels == nullptr) return cells;
    const auto symbols = text::chars(*reels);
    if (symbols.size() == slots::CELLS) {
        for (std::size_t i = 0; i < slots::CELLS; ++i) cells[i] = symbols[i];
    } else if (symbols.size() == 3) {
        for (std::size_t c = 0; c < 3; ++c) cells[slots::cell_index(0, c)] = symbols[c];
    }
    return cells;
}

// A lit cell swaps its brackets for braces at the same width, so a win does not shift the grid.
// highlighted holds cell numbers r + 3c taken from win_cells.
std::string render_grid(const std::array<std::string, slots::CELLS>& cells, std::size_t row,
                        const std::vector<std::uint64_t>& highlighted) {
    std::string out;
    for (std::size_t c = 0; c < slots::REELS; ++c) {
        const auto cell = slots::cell_index(row, c);
        const bool lit =
            std::find(highlighted.begin(), highlighted.end(), cell) != highlighted.end();
        if (c > 0) out += ' ';
        out += lit ? "{ " : "[ ";
        out += cells[cell];
        out += lit ? " }" : " ]";
    }
    return out;
}

std::string render_win_lines(std::string_view win_lines) {
    std::string out;
    // parse_indices drops pieces that do not read, and a number with no payline name is printed
    // bare.
    for (const auto n : parse_indices(win_lines)) {
        if (!out.empty()) out += ", ";
        if (const auto name = slots::payline_name(n)) {
            out += fmt::format("{} ({})", n, *name);
        } else {
            out += fmt::format("{}", n);
        }
    }
    return out;
}

// Returns a pointer into state, valid only while state lives; nullptr when the key is absent.
const std::string* find(const StateMap& state, const std::string& key) {
    const auto it = state.find(key);
    return it == state.end() ? nullptr : &it->second;
}

std::string slots_status_line(const ActiveGame& game) {
    const auto& state = game.state;
    // Any error entry, even an empty one, takes the status line.
    if (const auto* error = find(state, "error")) return "ERROR: " + *error;
    if (game.phase == SpinPhase::Result) {
        const auto winnings = text::get_or(state, "winnings", "0");
        // winnings is compared as text, so only the exact string "0" counts as no win.
        if (winnings == "0") return "No win.";
        const auto win_type = text::get_or(state, "win_type", "");
        // Only "big" and "mega" get a banner; any other win_type shows the plain amount.
        if (win_type == "big") return fmt::format("BIG WIN! {} Kr", winnings);
        if (win_type == "mega") return fmt::format("MEGA WIN! {} Kr", winnings);
        return fmt::format("Won {} Kr", winnings);
    }
    if (game.phase == SpinPhase::Spinning) return "Spinning...";
    return "Press [SPACE] to spin!";
}

}  // namespace

std::string SlotsGame::get_name() const {
    return "Slots";
}

std::size_t SlotsGame::render_lines() const {
    return SLOTS_LINES;
}

std::string SlotsGame::get_help() const {
    return std::string(SLOTS_HELP);
}

std::string SlotsGame::render(const ActiveGame& game) const {
    const auto& state = game.state;
    const auto cells = cell_symbols(find(state, "reels"));
    const auto* win_cells = find(state, "win_cells");
    // Without a win_cells entry, no cell is highlighted.
    const auto highlighted = win_cells ? parse_indices(*win_cells) : std::vector<std::uint64_t>{};

    std::vector<std::string> lines;
    lines.reserve(SLOTS_LINES);
    lines.emplace_back("=== SLOTS ===");
    lines.push_back(
        fmt::format("Bet: {} Kr   Balance: {} Kr", game.bet, text::get_or(state, "balance", "?")));
    for (std::size_t row = 0; row < slots::ROWS; ++row)
        lines.push_back(render_grid(cells, row, highlighted));
    for (auto& line : slots::paytable_lines()) lines.push_back(std::move(line));
    lines.push_back(slots_status_line(game));
    const auto* win_lines = find(state, "win_lines");
    // Winning lines appear only in the Result phase and only for a non-empty list other than "-";
    // otherwise a blank line keeps the board height.
    if (game.phase == SpinPhase::Result && win_lines && !win_lines->empty() && *win_lines != "-") {
        lines.push_back("Winning lines: " + render_win_lines(*win_lines));
    } else {
        lines.emplace_back();
    }
    lines.emplace_back("[+/-] Bet   [SPACE] Spin   [Q] Quit");
    return text::board(lines);
}

}  // namespace vantor_bet::client::games
