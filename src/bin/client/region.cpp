// The board region of ClientState: the lines under the output where the
// active game's board is drawn, redrawn in place and erased.
//
// While a board is drawn the cursor rests right after its last character, and
// region_height_ says how many terminal lines (after wrapping) it covers, so a
// redraw moves up that far less one and paints over it.
#include "client/board.hpp"
#include "client/repl.hpp"

#include "client/ui.hpp"

namespace vantor_bet::bin::client::repl {
namespace {

namespace ui = vantor_bet::client::ui;

}  // namespace

void ClientState::draw_region(std::span<const std::string> lines) {
    std::vector<std::string> with_warning;
    if (!core_.is_live_game()) {
        if (auto warning = ui::terminal_size_warning(term_cols_, term_rows_)) {
            with_warning.assign(lines.begin(), lines.end());
            with_warning.push_back(std::move(*warning));
            lines = with_warning;
        }
    }

    if (region_height_ != 0) {
        term_.move_up(ui::lines_to_move_up(region_height_));
    } else {
        commit_prompt_line();  // typed text stays above the board
    }
    term_.move_to_column(0);
    term_.clear_to_end_of_screen();

    board::BoardMode mode = board::board_mode(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) term_.print("\r\n");
        term_.print(board::style_board_line(lines[i], mode));
    }
    flush();  // one write for the whole board

    std::size_t width = 80;
    if (auto size = term_.size()) width = size->cols;
    region_height_ = std::max<std::size_t>(1, ui::visual_line_count(lines, width));
}

void ClientState::clear_region() {
    if (region_height_ == 0) return;
    term_.move_to_column(0);
    term_.move_up(ui::lines_to_move_up(region_height_));
    term_.clear_to_end_of_screen();
    flush();
    region_height_ = 0;
}

void ClientState::animate_wheel(std::uint8_t number, std::span<const std::string> final_lines) {
    using std::chrono::milliseconds;
    for (int frame = 0; frame < board::kWheelFrames; ++frame) {
        draw_region(board::wheel_frame(number, frame));
        sleep(milliseconds(board::kWheelFrameMs));
    }
    sleep(milliseconds(board::kWheelSettleMs));
    draw_region(final_lines);

    // Keys pressed during the spin are dropped, not replayed; a resize is kept. A read error
    // (the terminal gone) is fatal here as everywhere: with input ended, poll would report
    // it ready for ever.
    for (;;) {
        auto ready = term_.poll(milliseconds(0));
        if (!ready || !*ready) break;
        auto event = term_.read_event();
        if (!event) fail();
        if (const auto* resize = std::get_if<terminal::ResizeEvent>(&*event)) note_size(*resize);
    }
}

}  // namespace vantor_bet::bin::client::repl
