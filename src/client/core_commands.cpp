// The command interpreter: line editing, history, completion and the typed commands.
#include "client/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "client/core_helpers.hpp"
#include "client/games/manager.hpp"
#include "client/ui.hpp"

namespace vantor_bet::client::core {

using helpers::append;
using helpers::append_utf8;
using helpers::one;
using helpers::pop_utf8;
using helpers::trim;

namespace {

// Printed by send, ping, login, register and play when no connection is open; info prints its own
// text.
constexpr std::string_view NOT_CONNECTED = "Not connected. Use 'connect <ip>:<port>' first.";

}  // namespace

// Static helpers with access to ClientCore's state for the command line. handle routes each key;
// Enter goes to submit, which records history, splits the line and passes it to run, which picks a
// handler by the command word. Every path returns Effects for the shell to carry out instead of
// acting itself, and a handler that sends a request sets pending_ first so the reply can be
// matched to it.
struct ClientCore::Commands {
    // A submitted line cut at single blanks into the command word, the first argument and the
    // unsplit rest.
    struct Line {
        // Text before the first blank, or the whole line when there is none.
        std::string_view word;
        // 2 when after_word has no further blank, 3 otherwise; "play slots 50" gives word "play",
        // arg "slots", after_word "slots 50" and parts 3.
        std::size_t parts = 1;        // 1 to 3
        std::string_view arg;         // empty when parts < 2
        // All three views point into the local string in submit, so a handler must copy any of
        // them that it keeps.
        std::string_view after_word;  // everything after the first blank
    };

    using Handler = Effects (*)(ClientCore&, const Line&);

    // history_pos_ runs from 0 to history_.size(), and history_.size() stands for the blank line
    // after the newest entry.
    static Effects handle(ClientCore& core, KeyCode key) {
        switch (key) {
            case key::Enter:
                return submit(core);
            case key::Backspace:
                pop_utf8(core.input_);
                return core.prompt_effects();
            case key::Up:
                // Up on the oldest entry does nothing.
                if (core.history_pos_ == 0) return {};
                --core.history_pos_;
                core.input_ = core.history_[core.history_pos_];
                return core.prompt_effects();
            case key::Down:
                // Down on the blank line does nothing; stepping past the newest entry gives an
                // empty input again.
                if (core.history_pos_ >= core.history_.size()) return {};
                ++core.history_pos_;
                if (core.history_pos_ == core.history_.size()) {
                    core.input_.clear();
                } else {
                    core.input_ = core.history_[core.history_pos_];
                }
                return core.prompt_effects();
            case key::Tab:
                return complete(core);
            case key::Interrupt:
                // Interrupt quits at once, whatever has been typed.
                return one(Quit{});
            default:
                break;
        }
        // Other special keys are ignored; a character key's code is appended to the input as
        // UTF-8.
        if (!is_char(key)) return {};
        append_utf8(core.input_, static_cast<char32_t>(key));
        return core.prompt_effects();
    }

    // Prefix match of the trimmed input against every command name in the help table; an empty
    // input matches all of them and so lists the whole set.
    static Effects complete(ClientCore& core) {
        const std::string_view typed = trim(core.input_);
        std::vector<std::string> matches;
        for (const auto& entry : ui::COMMAND_HELP) {
            if (entry.name.starts_with(typed)) matches.emplace_back(entry.name);
        }
        Effects effects;
        // Two or more matches are printed through completion_lines and the input stays; exactly
        // one replaces the input; none just redraws the prompt.
        if (matches.size() >= 2) {
            effects.push_back(Print{ui::completion_lines(matches, 76)});
        } else if (matches.size() == 1) {
            core.input_ = matches.front();
        }
        return append(effects, core.prompt_effects());
    }

    // The input is cleared before anything else, so even a blank or unknown line leaves an empty
    // prompt; blank lines never reach the history.
    static Effects submit(ClientCore& core) {
        const std::string line{trim(core.input_)};
        core.input_.clear();
        if (line.empty()) return {};
        ui::record_history(core.history_, line);
        // Reset to the blank-line slot, so the next Up shows the line just entered.
        core.history_pos_ = core.history_.size();

        Line parsed;
        const std::string_view view = line;
        // Splits at the ASCII space only, and only at the first two: "send hi there" gives word
        // "send", after_word "hi there" and arg "hi".
        const auto first = view.find(' ');
        parsed.word = view.substr(0, first);
        if (first != std::string_view::npos) {
            parsed.after_word = view.substr(first + 1);
            const auto second = parsed.after_word.find(' ');
            parsed.arg = parsed.after_word.substr(0, second);
            parsed.parts = second == std::string_view::npos ? 2 : 3;
        }
        return run(core, parsed);
    }

    // Linear search of the 16 entries with an exact, case-sensitive match on the word.
    static Effects run(ClientCore& core, const Line& line) {
        static constexpr std::array<std::pair<std::string_view, Handler>, 16> TABLE{{
            {"connect", connect},
            {"send", send},
            {"disconnect", disconnect},
            {"ping", ping},
            {"login", login},
            {"register", register_user},
            {"setcred", setcred},
            {"logout", logout},
            {"info", info},
            {"play", play},
            {"games", games},
            {"fair", fair},
            {"help", help},
            {"forget-host", forget_host},
            {"hosts", hosts},
            {"quit", quit},
        }};
        for (const auto& [word, handler] : TABLE) {
            if (word == line.word) return handler(core, line);
        }
        // Any unknown word prints the help text.
        return help(core, line);
    }

    static Effects connect(ClientCore& core, const Line& line) {
        if (core.connected_) return print_line("Already connected. Disconnect first.");
        std::optional<std::string> address;
        // Without an argument the address is left empty for the interactive step to settle.
        if (line.parts >= 2) address.emplace(line.arg);
        return one(Interactive{Connect{std::move(address)}});
    }

    static Effects send(ClientCore& core, const Line& line) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        if (line.parts == 1) return print_line("Usage: send <message>");
        core.pending_ = PendingReply::Echo;
        // The whole text after the word goes out, inner blanks included; pending_ marks the reply
        // as an echo.
        return one(Send{std::string(line.after_word)});
    }

    static Effects disconnect(ClientCore& core, const Line&) {
        // Works even when no connection is open; the game is ended and the board cleared before
        // the Disconnect effect.
        core.set_connected(false);
        core.manager_->end_game();
        return {ClearBoard{}, Disconnect{}, Print{{"Disconnected"}}};
    }

    static Effects ping(ClientCore& core, const Line&) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        core.pending_ = PendingReply::PingReply;
        return one(Send{"PING"});
    }

    static Effects login(ClientCore& core, const Line&) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        // A second login is refused while user_ is set; register has no such check.
        if (core.user_) return print_line("Already logged in as " + *core.user_);
        return one(Interactive{Login{}});
    }

    static Effects register_user(ClientCore& core, const Line&) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        return one(Interactive{Register{}});
    }

    static Effects setcred(ClientCore& core, const Line&) {
        // Keyed on host_ rather than connected_.
        if (!core.host_) return print_line("No host connected. Use 'connect <ip>:<port>' first.");
        return one(Interactive{SetCred{}});
    }

    // The server keeps a login for the life of its connection, so only a new connection to the
    // same address, without the saved login, ends it; the saved credentials stay.
    static Effects logout(ClientCore& core, const Line&) {
        // Read before the reset, which happens on every path.
        const bool logged_in = core.user_.has_value();
        core.user_.reset();
        // When there is no connection, no login or no known host, only the local user name is
        // dropped.
        if (!core.connected_ || !logged_in || !core.host_) return print_line("Logged out");
        core.set_connected(false);
        // Disconnect comes before the reconnect to the same host, and the reconnect skips the
        // saved login.
        return {Disconnect{}, Print{{"Logged out"}},
                Interactive{Connect{*core.host_, /*saved_login=*/false}}};
    }

    static Effects info(ClientCore& core, const Line&) { return cmd_info(core); }

    // Connection lines, then "INFO" so the reply fills in the account.
    static Effects cmd_info(ClientCore& core) {
        if (!core.connected_) return print_line("Not connected to any host.");
        Effects effects;
        effects.push_back(Print{{"Connected to: " + core.host_.value_or("(unknown)")}});
        effects.push_back(Print{{"Fingerprint: " + core.fingerprint_.value_or("(not trusted)")}});
        // Set before the effects are returned so the INFO reply is read as account details.
        core.pending_ = PendingReply::InfoReply;
        effects.push_back(Send{"INFO"});
        return effects;
    }

    static Effects play(ClientCore& core, const Line& line) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        if (!core.user_) return print_line("Not logged in. Use 'login' first.");
        // A bare "play" lists the games together with the usage line.
        if (line.parts == 1) return available_games(core, true);

        std::optional<std::int64_t> bet;
        if (line.parts == 3) {
            // The bet text is after_word past the game name and one blank: for after_word "slots
            // 250", arg has size 5 and substr(6) gives "250".
            const auto parsed = ui::parse_bet_arg(line.after_word.substr(line.arg.size() + 1));
            if (!parsed) return print_line(parsed.error());
            // A bet beyond the signed range is held at its top; the server refuses it anyway.
            bet = static_cast<std::int64_t>(
                std::min<std::uint64_t>(*parsed, std::numeric_limits<std::int64_t>::max()));
        }
        // When the game cannot be entered, nothing else is changed.
        if (!core.manager_->enter_game(line.arg)) return print_line("Failed to enter game");
        // Whether set_bet took the bet is not checked; the known balance, if any, is copied into
        // the game.
        if (bet) (void)core.manager_->set_bet(*bet);
        if (core.balance_) core.manager_->set_balance(*core.balance_);

        Effects effects = core.board_effects();
        // INFO after the board so the reply refreshes the balance shown for the new game.
        core.pending_ = PendingReply::InfoReply;
        effects.push_back(Send{"INFO"});
        return effects;
    }

    static Effects available_games(const ClientCore& core, bool with_usage) {
        std::vector<std::string> lines{"Available games:"};
        for (const auto& [key, name] : core.manager_->get_available_games()) {
            lines.push_back(fmt::format("  - {} ({})", key, name));
        }
        if (with_usage) {
            lines.emplace_back();
            lines.emplace_back("Usage: play <game> [bet]");
        }
        return one(Print{std::move(lines)});
    }

    static Effects games(ClientCore& core, const Line&) { return available_games(core, false); }

    static Effects fair(ClientCore& core, const Line& line) {
        // after_word is empty for a bare "fair"; fair_command splits it at white space itself.
        return core.fair_command(line.after_word);
    }

    static Effects help(ClientCore&, const Line&) { return one(Print{ui::help_lines()}); }

    static Effects forget_host(ClientCore& core, const Line& line) {
        // An explicit address wins and is not checked here; otherwise the current host is
        // forgotten.
        if (line.parts >= 2) return one(ForgetHost{std::string(line.arg)});
        if (!core.host_) return print_line("Usage: forget-host <ip>:<port> (or connect first)");
        return one(ForgetHost{*core.host_});
    }

    static Effects hosts(ClientCore&, const Line&) { return one(ListHosts{}); }

    static Effects quit(ClientCore&, const Line&) { return one(Quit{}); }
};

// Forwards to Commands::handle.
Effects ClientCore::command_key(KeyCode key) {
    return Commands::handle(*this, key);
}

}  // namespace vantor_bet::client::core
