// The prompt line and the blocking line readers of ClientState.
#include "client/repl.hpp"

#include "client/ui.hpp"

#include <cstdlib>

namespace vantor_bet::bin::client::repl {
namespace {

namespace ui = vantor_bet::client::ui;
using terminal::Key;
using terminal::KeyEvent;
using terminal::KeyKind;

constexpr terminal::Style kMarker{terminal::kCyan, false};
constexpr std::string_view kUserPrompt = "Username: ";
constexpr std::string_view kPasswordPrompt = "Password: ";

void pop_last_char(std::string& utf8) {
    while (!utf8.empty()) {
        auto last = static_cast<unsigned char>(utf8.back());
        utf8.pop_back();
        if ((last & 0xC0) != 0x80) break;  // reached the character's first byte
    }
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

void ClientState::apply_prompt() {
    if (auto prompt = core_.prompt_effect()) {
        core::Effects effects;
        effects.push_back(std::move(*prompt));
        (void)apply_effects(std::move(effects));
    }
}

void ClientState::draw_prompt(std::uint16_t column, std::string_view text) {
    term_.move_to_column(0);
    term_.clear_line();
    term_.print_styled("> ", kMarker);
    // Typed C1 controls would reach the terminal as commands; shown defused, as the line
    // readers show them, and kept as typed in the line itself. Same width, so the column holds.
    term_.print(ui::sanitize_server_text(text));
    term_.move_to_column(column);
    flush();
    prompt_shown_ = text;
}

void ClientState::commit_prompt_line() {
    if (prompt_shown_.empty()) return;
    term_.print("\r\n");
    flush();
    prompt_shown_.clear();
}

std::string ClientState::read_line() { return read_masked(kUserPrompt, true); }

std::string ClientState::read_password() { return read_masked(kPasswordPrompt, false); }

std::string ClientState::read_masked(std::string_view prompt, bool echo) {
    term_.show_cursor();
    // The user name prompt starts its own line; the password prompt follows
    // the user name's line break, already at column 0.
    if (echo) term_.print("\r");
    term_.print(prompt);
    flush();

    std::string buffer;
    for (;;) {
        auto event = term_.read_event();
        if (!event) fail();
        if (const auto* resize = std::get_if<terminal::ResizeEvent>(&*event)) {
            note_size(*resize);
            continue;
        }
        const auto* key = std::get_if<KeyEvent>(&*event);
        if (!key || key->kind != KeyKind::Press) continue;
        switch (key->key) {
            case Key::Enter:
                term_.print("\r\n");
                flush();
                return std::string(trim(buffer));
            case Key::Esc:
                term_.print("\r\n");
                flush();
                return {};
            case Key::Backspace: {
                if (buffer.empty()) break;
                pop_last_char(buffer);
                // A password shows one star per character, whatever the
                // characters' own widths, so its stars are counted instead.
                std::size_t shown = echo ? ui::display_width(buffer) : char_count(buffer);
                term_.move_to_column(ui::input_cursor_column(ui::display_width(prompt), shown));
                term_.clear_to_end_of_line();
                flush();
                break;
            }
            case Key::Char: {
                if ((key->mods & terminal::kCtrl) && (key->ch == U'c' || key->ch == U'd')) {
                    term_.print("\r\n");
                    (void)term_.flush();
                    guard::restore_terminal(*terminal_restored_);
                    std::_Exit(0);
                }
                if (!core::is_char(key->ch)) break;
                std::string ch;
                protocol::append_utf8(ch, key->ch);
                buffer += ch;
                term_.print(echo ? ui::sanitize_server_text(ch) : std::string("*"));
                flush();
                break;
            }
            default:
                break;  // arrows, Tab, Home, End, Delete, function keys
        }
    }
}

}  // namespace vantor_bet::bin::client::repl
