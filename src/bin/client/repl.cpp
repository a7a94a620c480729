/*
 * Runs the client's interactive shell. A 25 ms loop polls the terminal, turns key presses into
 * core keys, and carries out the effect lists the core returns: drawing, prompts, server
 * exchanges, store writes and quitting. The server stream is moved out of stream_ for each read or
 * exchange and put back only on success, so any failure leaves the client disconnected. Pushed
 * server lines are handed to the core in two ways: during a crash round they are drained every
 * pass, and otherwise they are collected while an exchange waits for its reply. Passwords reach
 * the server and the store only as SHA-256 hex digests.
 */
#include "client/repl.hpp"

#include "client/database.hpp"
#include "client/games/manager.hpp"
#include "client/options.hpp"
#include "client/ui.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vantor_bet::bin::client::repl {
namespace {

namespace db = vantor_bet::client::database;
namespace ui = vantor_bet::client::ui;
using terminal::Key;
using terminal::KeyEvent;
using terminal::KeyKind;
using terminal::Style;

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        // Stops at the first byte sequence decode_utf8_step rejects, so one bad byte anywhere
        // makes the whole string invalid.
        auto step = protocol::decode_utf8_step(s);
        if (!step.valid) return false;
        s.remove_prefix(step.length);
    }
    return true;
}

// SHA-256 of the password's bytes as 64 lower-case hex digits: what the
// server receives and the store keeps instead of the password.
std::string password_digest(std::string_view password) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(password.data(), password.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    // Each digest byte becomes two hex digits, for example 0x0a becomes "0a", so the 32-byte
    // SHA-256 gives 64 characters.
    for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", md[i]);
    return hex;
}

// Server or platform text with line breaks of its own, made printable in raw
// mode: each piece cleaned of control characters, pieces joined by CR LF.
std::string printable_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        std::string_view piece = text.substr(start, nl == text.npos ? text.npos : nl - start);
        // A CR LF ending loses its CR here, so "a\r\nb" becomes "a", CR LF, "b"; a trailing "\n"
        // leaves an empty last piece.
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        out += ui::sanitize_server_text(piece);
        if (nl == text.npos) break;
        out += "\r\n";
        start = nl + 1;
    }
    return out;
}

// Precondition: the reply starts with "ERROR " (six bytes), which every caller checks first; the
// result is the server's reason after that prefix.
std::string_view rest_after_error(std::string_view reply) { return reply.substr(6); }

// The reply that stands for a failed exchange. A line past the size limit is
// named, so the user knows why the connection was dropped.
std::string failure_reply(const protocol::IoError& error) {
    if (error.is_invalid_data()) return "ERROR Connection lost: " + error.message;
    // Any other failure, such as a timeout or a closed connection, is described by
    // protocol::io_failure_message.
    return protocol::io_failure_message(error);
}

}  // namespace

std::string store_path_from_environment() {
    // An unset variable, or one whose bytes are not valid UTF-8, falls back to the default file
    // name.
    if (const char* value = std::getenv(kStoreEnv); value && valid_utf8(value)) return value;
    return std::string(kDefaultStore);
}

std::optional<core::KeyCode> map_key(const KeyEvent& event) {
    // Releases and repeats produce no key, so each press reaches the core exactly once.
    if (event.kind != KeyKind::Press) return std::nullopt;
    switch (event.key) {
        case Key::Enter:
            return core::key::Enter;
        case Key::Backspace:
            return core::key::Backspace;
        case Key::Up:
            return core::key::Up;
        case Key::Down:
            return core::key::Down;
        case Key::Left:
            return core::key::Left;
        case Key::Right:
            return core::key::Right;
        case Key::Tab:
            return core::key::Tab;
        case Key::Esc:
            return core::key::Esc;
        case Key::Char:
            // Checked before is_char, so Ctrl+C and Ctrl+D interrupt even though 'c' and 'd' are
            // ordinary characters; any other modified character falls through as the plain
            // character.
            if ((event.mods & terminal::kCtrl) && (event.ch == U'c' || event.ch == U'd'))
                return core::key::Interrupt;
            // Characters the core does not accept are dropped here rather than sent on.
            if (!core::is_char(event.ch)) return std::nullopt;
            return static_cast<core::KeyCode>(event.ch);
        default:
            return std::nullopt;
    }
}

Style print_style(std::string_view line) {
    // Checked first, so a line containing "failed" anywhere is red even when it starts with
    // "Successfully": "Successfully failed" is red.
    if (line.starts_with("ERROR") || line.find("failed") != line.npos)
        return Style{terminal::kRed, false};
    if (line.starts_with("Logged in") || line.starts_with("Successfully"))
        return Style{terminal::kGreen, false};
    if (line.starts_with("Available commands:") || line.starts_with("Available games:") ||
        line.starts_with("Remembered hosts:"))
        return Style{terminal::kCyan, true};
    return terminal::kPlain;
}

namespace {

bool is_white_space(char32_t c) {
    // Covers the Unicode White_Space set: tab through CR, space, NEL, no-break space, the U+2000
    // to U+200A spaces, the line and paragraph separators and the ideographic space.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        // Back up to the first byte of the last character (at most 4 bytes).
        std::size_t start = text.size() - 1;
        // The walk back stops after three continuation bytes. For "ab" followed by C2 A0 (a
        // no-break space), start moves from 3 to 2, the two bytes decode as one character of
        // length 2, and that character is cut.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto step = protocol::decode_utf8_step(text.substr(start));
        // The decoded character must cover the tail exactly. Stray continuation bytes or an
        // invalid sequence end the trimming instead of cutting part of a character.
        if (!step.valid || step.length != text.size() - start || !is_white_space(step.code_point))
            break;
        text.remove_suffix(step.length);
    }
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        auto step = protocol::decode_utf8_step(text);
        // An invalid byte stops trimming at the front; trim_end then handles the back.
        if (!step.valid || !is_white_space(step.code_point)) break;
        text.remove_prefix(step.length);
    }
    return trim_end(text);
}

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<ClientState>, std::string> ClientState::create(
    terminal::Terminal& term, ShellOptions options) {
    // An explicit path in the options wins over the environment.
    std::string path = options.db_path ? *options.db_path : store_path_from_environment();
    auto opened = db::open_db(path);
    if (!opened) return std::unexpected(fmt::format("cannot open the store {}: {}", path,
                                                    opened.error().message));
    // A file we cannot set up (not a database, read-only) would fail every
    // later step quietly; refuse it now with its reason instead.
    if (auto ready = db::init_db(*opened); !ready)
        return std::unexpected(fmt::format("cannot prepare the store {}: {}", path,
                                           ready.error().message));
    // The constructor is private, so std::make_unique cannot reach it; the object is built with
    // new inside this member.
    return std::unique_ptr<ClientState>(
        new ClientState(term, std::move(*opened), std::move(options)));
}

ClientState::ClientState(terminal::Terminal& term, SQLite::Database db, ShellOptions options)
    : term_(term),
      options_(std::move(options)),
      terminal_restored_(std::make_shared<guard::RestoreFlag>(term)),
      db_(std::move(db)) {
    // Reconnects go to the most recently used host recorded in the store, else to the built-in
    // default address.
    current_host_ = db::get_last_host(db_);
    if (!current_host_) current_host_ = fmt::format("{}:{}", kDefaultHost, kDefaultPort);
    // When the terminal cannot report its size, the 80 by 24 member defaults stay.
    if (auto size = term_.size()) {
        term_cols_ = size->cols;
        term_rows_ = size->rows;
    }
}

// The server connection is released before any other member is destroyed.
ClientState::~ClientState() { stream_.reset(); }

void ClientState::flush() {
    // A failed flush is fatal, because the screen and the loop's idea of it would no longer agree.
    if (!term_.flush()) fail();
}

void ClientState::fail() { guard::fatal_exit(*terminal_restored_); }

void ClientState::sleep(std::chrono::milliseconds duration) {
    // Tests pass their own sleep so that the wheel animation does not actually wait.
    if (options_.sleep)
        options_.sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

bool ClientState::game_active() const { return core_.manager().current() != nullptr; }

bool ClientState::crash_round_running() const {
    const auto* game = core_.manager().current();
    // Only the game named "crash" while the core reports a live round counts; this decides whether
    // pushed lines are drained every pass.
    return game && game->name == "crash" && core_.is_live_game();
}

// --- the event loop --------------------------------------------------------

void ClientState::run() {
    if (options_.install_process_hooks) {
        guard::install_abort_hook(terminal_restored_);
        auto flag = terminal_restored_;
        // The handler captures its own copy of the shared flag, so it can restore the terminal
        // even while the state is being torn down.
        auto registered = guard::set_interrupt_handler([flag](int signo) {
            guard::restore_terminal(*flag);
            // std::_Exit skips destructors and atexit handlers, which is why the terminal is
            // restored first; SIGINT exits 0, others 128 plus the signal, so SIGTERM (15) gives
            // 143.
            std::_Exit(signo == SIGINT ? 0 : 128 + signo);
        });
        if (!registered)
            std::fputs(fmt::format("Warning: Could not set Ctrl+C handler: {}\n", registered.error())
                           .c_str(),
                       stderr);
    }
    if (!term_.enable_raw_mode()) fail();
    apply_prompt();

    // Passes start 25 ms apart: the wait is what is left of the pass after
    // the work of the last one (draining, ticking, drawing), so a crash round
    // keeps its 40 redraws a second.
    using Clock = std::chrono::steady_clock;
    // Backdated by one timeout, so the first pass polls without waiting.
    Clock::time_point pass_start = Clock::now() - kPollTimeout;
    for (;;) {
        // Work of 10 ms in the last pass leaves a 15 ms wait; work of 30 ms gives -5, which is
        // clamped to 0.
        auto left = kPollTimeout - (Clock::now() - pass_start);
        auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                               std::chrono::milliseconds(0), kPollTimeout);
        auto ready = term_.poll(wait);
        pass_start = Clock::now();
        // A failed poll counts as no input rather than a fatal error; only a failed read is fatal.
        if (ready && *ready) {
            auto event = term_.read_event();
            if (!event) fail();
            if (handle_event(*event)) break;
        }
        // Outside a crash round, pushed lines are not read here; send_and_read collects them
        // during the next exchange.
        if (crash_round_running() && drain_pushed_lines()) break;
        if (auto effects = core_.tick(); !effects.empty() && apply_effects(std::move(effects)))
            break;
        check_size_warning();
    }

    // The prompt drawn after the last command would otherwise be left for the
    // user's shell to print its own prompt after.
    term_.move_to_column(0);
    term_.clear_line();
    (void)term_.flush();
    guard::restore_terminal(*terminal_restored_);
}

bool ClientState::handle_event(const terminal::Event& event) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        auto code = map_key(*key);
        // Keys the core does not use change nothing, not even the prompt.
        if (!code) return false;
        bool stop = apply_effects(core_.handle_key(*code));
        // The prompt is redrawn after every mapped key, because any effect may have moved or
        // covered it.
        apply_prompt();
        return stop;
    }
    if (const auto* resize = std::get_if<terminal::ResizeEvent>(&event)) {
        note_size(*resize);
        // Without a game, only the prompt needs redrawing for the new size; with one, the core
        // redraws the board, and a stop from those effects is ignored.
        if (!game_active())
            apply_prompt();
        else
            (void)apply_effects(core_.refresh_board());
    }
    return false;
}

bool ClientState::drain_pushed_lines() {
    for (;;) {
        // Taken out so that on a read error the stream is destroyed when this pass ends; it is put
        // back only after a successful read.
        auto stream = std::move(stream_);
        if (!stream) return false;
        auto line = stream->read_available_line();
        if (!line) {
            core_.set_connected(false);  // the stream stays dropped
            // A plain loss shows on the next request; a hostile line is named now.
            if (line.error().is_invalid_data())
                return apply_effects(core_.handle_reply(failure_reply(line.error())));
            return false;
        }
        stream_ = std::move(stream);
        // No whole line yet: the stream is back in place and draining waits for the next pass.
        if (!*line) return false;
        auto effects = core_.handle_async_line(**line);
        // A line the core does not treat as a push is handled as a reply.
        if (!effects) effects = core_.handle_reply(**line);
        if (apply_effects(std::move(*effects))) return true;
    }
}

void ClientState::note_size(const terminal::ResizeEvent& resize) {
    term_cols_ = resize.cols;
    term_rows_ = resize.rows;
}

void ClientState::check_size_warning() {
    auto warning = ui::terminal_size_warning(term_cols_, term_rows_);
    if (!warning) {
        // Clearing the memory lets the warning appear again if the terminal shrinks later.
        warned_size_.reset();
        return;
    }
    if (game_active()) return;  // the board shows it as its last line
    std::pair size{term_cols_, term_rows_};
    // Each too-small size is warned about once. At 70x20 a second check is silent; resizing to
    // 60x20 warns again.
    if (warned_size_ == size) return;
    warned_size_ = size;
    core::Effects effects;
    effects.emplace_back(core::Print{{std::move(*warning)}});
    (void)apply_effects(std::move(effects));
    apply_prompt();  // the warning took the prompt's line
}

// --- the effect executor ---------------------------------------------------

bool ClientState::apply_effects(core::Effects effects) {
    for (auto& effect : effects) {
        // Effects after a stopping one in the same list are not carried out.
        bool stop = false;
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, core::Print>) {
                    print_above_board(e.lines);
                } else if constexpr (std::is_same_v<T, core::DrawBoard>) {
                    draw_region(e.lines);
                } else if constexpr (std::is_same_v<T, core::AnimateWheel>) {
                    animate_wheel(e.number, e.lines);
                } else if constexpr (std::is_same_v<T, core::ClearBoard>) {
                    clear_region();
                } else if constexpr (std::is_same_v<T, core::Prompt>) {
                    draw_prompt(e.column, e.text);
                } else if constexpr (std::is_same_v<T, core::Send>) {
                    // The exchange is timed so that a ping can report its round trip.
                    auto started = std::chrono::steady_clock::now();
                    std::string reply = send_and_read(e.line);
                    auto elapsed = std::chrono::steady_clock::now() - started;
                    core::Effects reply_effects = core_.handle_reply(reply);
                    // For a PING answered by PONG, the core's "Pong" text is replaced with the
                    // measured time.
                    if (e.line == "PING" && trim(reply) == "PONG") {
                        for (auto& re : reply_effects)
                            if (auto* print = std::get_if<core::Print>(&re))
                                for (auto& line : print->lines)
                                    if (line == "Pong") line = ui::format_pong(elapsed);
                    }
                    // The core learns of a connection lost during this exchange before it acts on
                    // the reply's effects.
                    if (!stream_) core_.set_connected(false);
                    // Reply effects run recursively; a Quit among them stops the whole list.
                    stop = apply_effects(std::move(reply_effects));
                } else if constexpr (std::is_same_v<T, core::Interactive>) {
                    // The typed command is committed before the blocking reader takes over the
                    // prompt line.
                    commit_prompt_line();
                    run_interactive(e.command);
                } else if constexpr (std::is_same_v<T, core::Disconnect>) {
                    stream_.reset();
                    clear_region();
                } else if constexpr (std::is_same_v<T, core::ListHosts>) {
                    commit_prompt_line();
                    list_hosts();
                } else if constexpr (std::is_same_v<T, core::ForgetHost>) {
                    commit_prompt_line();
                    forget_host(e.address);
                } else if constexpr (std::is_same_v<T, core::RecordOutcome>) {
                    record_outcome(e.play);
                } else if constexpr (std::is_same_v<T, core::VerifyFair>) {
                    verify_fair(e);
                } else if constexpr (std::is_same_v<T, core::Quit>) {
                    // Noted before clearing, because clear_region resets the height the newline
                    // depends on.
                    bool had_region = region_height_ != 0;
                    clear_region();
                    commit_prompt_line();
                    if (had_region) {
                        // After a board, the extra line break leaves the cursor on a fresh line
                        // for the user's shell.
                        term_.print("\r\n");
                        flush();
                    }
                    stop = true;
                }
            },
            effect);
        if (stop) return true;
    }
    return false;
}

void ClientState::print_above_board(const std::vector<std::string>& lines) {
    // Printed where the cursor rests, a line would land on the board's last row and leave
    // the region one row off; it goes above the board, which is drawn again under it.
    const bool board_shown = region_height_ != 0;
    if (board_shown) clear_region();
    commit_prompt_line();
    for (const auto& line : lines)
        term_.print("\r" + terminal::styled(line, print_style(line)) + "\n");
    flush();
    // The board is redrawn from the core's current lines, if the core still has one.
    if (board_shown)
        if (auto board = core_.board_lines()) draw_region(*board);
}

void ClientState::print_line(std::string_view text) {
    // Unlike print_above_board, this writes at the cursor with no board handling, for use while no
    // board is drawn.
    term_.print("\r" + terminal::styled(text, print_style(text)) + "\n");
    flush();
}

std::string ClientState::send_and_read(std::string_view line) {
    // Every early return below drops the connection, because the local stream is destroyed with
    // this scope.
    auto stream = std::move(stream_);
    if (!stream) return "ERROR Not connected";

    std::deque<std::string> pushed;
    auto failed = [&](const protocol::IoError& error) {
        return failure_reply(error);  // `stream` goes with this scope
    };
    // One deadline covers writing the line and every pushed line read before the reply.
    const auto deadline = std::chrono::steady_clock::now() + options_.exchange_timeout;
    if (auto written = stream->write_line(line); !written) return failed(written.error());
    std::string reply;
    for (;;) {
        std::string buf;
        auto n = stream->read_line(buf, deadline);
        if (!n) return failed(n.error());
        if (*n == 0) return failed(protocol::IoError::unexpected_eof("connection closed"));
        // read_line appends the LF, and trim_end removes it along with any CR and trailing blanks.
        std::string l(trim_end(buf));
        if (core::ClientCore::is_async(l)) {
            // At most kMaxPushedPerExchange pushes are kept; a 65th drops the oldest.
            if (pushed.size() == kMaxPushedPerExchange) pushed.pop_front();
            pushed.push_back(std::move(l));
            continue;
        }
        reply = std::move(l);
        break;
    }
    // The stream is restored before the pushes are handled, so their effects see a live
    // connection.
    stream_ = std::move(stream);
    for (const auto& p : pushed)
        if (auto effects = core_.handle_async_line(p)) (void)apply_effects(std::move(*effects));
    return reply;
}

std::string ClientState::exchange(std::string_view line) {
    std::string reply = send_and_read(line);
    if (!stream_) core_.set_connected(false);
    return reply;
}

void ClientState::connect_to(std::string address, bool saved_login) {
    // Recorded before the attempt, so a failed connect still changes the host a bare "connect"
    // reuses.
    current_host_ = address;
    auto print = [this](std::string_view text) {
        term_.print(text);
        flush();
    };
    std::expected<ConnectOutcome, std::string> result =
        options_.connector ? options_.connector(address, db_, print, saved_login)
                           : std::unexpected(std::string("no connector"));
    if (!result) {
        core_.set_connected(false);
        // The connector's error may span lines; each line is cleaned and joined with CR LF for raw
        // mode.
        term_.print("\r\nFailed to connect: " + printable_lines(result.error()) + "\n");
        flush();
        return;
    }
    stream_ = std::move(result->stream);
    session_fingerprint_ = std::move(result->fingerprint);
    // The host's identity is taken after the session fingerprint is stored, so unsafe mode reports
    // the key just presented.
    core_.set_connected(true);
    core_.set_logged_in(std::move(result->user));
    core_.set_host_info(address, host_fingerprint());
    // Saving the host makes it the reconnect target of the next start.
    db::save_host(db_, address);
}

// --- interactive commands --------------------------------------------------

void ClientState::run_interactive(const core::InteractiveCommand& command) {
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, core::Connect>)
                interactive_connect(c);
            else if constexpr (std::is_same_v<T, core::Login>)
                interactive_login();
            else if constexpr (std::is_same_v<T, core::Register>)
                interactive_register();
            else
                interactive_set_cred();
        },
        command);
}

void ClientState::interactive_connect(const core::Connect& command) {
    // A second connection is refused rather than replacing the current stream.
    if (stream_) {
        print_line("Already connected. Disconnect first.");
        return;
    }
    if (!command.address) {
        if (!current_host_) {
            print_line("No host specified. Usage: connect <ip>:<port>");
            return;
        }
        connect_to(*current_host_, command.saved_login);
        return;
    }
    // A typed address is completed by options::complete_address with default_port_ before
    // connecting.
    connect_to(options::complete_address(*command.address, default_port_), command.saved_login);
}

std::optional<std::string> ClientState::host_fingerprint() {
    if (!current_host_) return std::nullopt;
    // The session key is used only while connected and only when the connector supplied one;
    // otherwise the key pinned for the current host in the store is used.
    if (stream_ && session_fingerprint_) return session_fingerprint_;
    return db::get_fingerprint(db_, *current_host_);
}

void ClientState::interactive_login() {
    for (;;) {
        std::string user = read_line();
        // An empty answer, including Esc, cancels at either prompt.
        if (user.empty()) return;
        std::string password = read_password();
        if (password.empty()) return;
        // The password itself never leaves this function; only its digest is sent and stored.
        std::string digest = password_digest(password);
        std::string reply(trim(exchange(fmt::format("AUTH {} {}", user, digest))));
        if (reply.starts_with("OK")) {
            if (auto fingerprint = host_fingerprint()) {
                // Credentials are keyed by the server's certificate fingerprint, so every address
                // of the same server shares them.
                if (auto saved = db::save_credentials(db_, *fingerprint, user, digest); !saved)
                    print_line("Failed to save credentials: " + saved.error().message);
            } else {
                print_line("Credentials not saved: no verified certificate identity for this host.");
            }
            core_.set_logged_in(user);
            print_line("Logged in as " + user);
            return;
        }
        if (reply.starts_with("ERROR ")) {
            print_line("Authentication failed: " +
                       ui::sanitize_server_text(rest_after_error(reply)));
            print_line("Try again or press Enter to cancel.");
        } else {
            print_line(ui::sanitize_server_text(reply));
        }
        // After a failure the user may retry, unless the exchange dropped the connection.
        if (!stream_) return;
    }
}

void ClientState::interactive_register() {
    std::string user = read_line();
    if (user.empty()) return;
    std::string password = read_password();
    if (password.empty()) return;
    std::string reply(
        trim(exchange(fmt::format("REGISTER {} {}", user, password_digest(password)))));
    // Success requires the exact reply "REGISTERED " plus the name; registering does not log in.
    if (reply == "REGISTERED " + user)
        print_line("Successfully registered as " + user);
    else if (reply.starts_with("ERROR "))
        print_line("Registration failed: " + ui::sanitize_server_text(rest_after_error(reply)));
    else
        print_line(ui::sanitize_server_text(reply));
}

void ClientState::interactive_set_cred() {
    if (!current_host_) {
        print_line("No host connected. Use 'connect <ip>:<port>' first.");
        return;
    }
    std::string user = read_line();
    if (user.empty()) return;
    std::string password = read_password();
    if (password.empty()) return;
    // Checked only after both prompts, so a host with no known key still asks for the username and
    // password before refusing.
    auto fingerprint = host_fingerprint();
    if (!fingerprint) {
        print_line("No verified certificate for this host. Connect first so its key can be trusted.");
        return;
    }
    if (auto saved = db::save_credentials(db_, *fingerprint, user, password_digest(password));
        !saved) {
        print_line("Failed to save credentials: " + saved.error().message);
        return;
    }
    // The message shows only the first 16 characters of the fingerprint.
    print_line(fmt::format("Credentials saved for server {} (every address with this key).",
                           fingerprint->substr(0, 16)));
}

void ClientState::list_hosts() {
    auto hosts = db::get_all_hosts(db_);
    // Host lines are printed without the colouring print_line applies.
    for (const auto& line : ui::host_lines(hosts)) term_.print("\r" + line + "\n");
    flush();
}

void ClientState::forget_host(const std::string& address) {
    auto outcome = db::forget_host(db_, address);
    if (!outcome) {
        print_line("Failed to forget host: " + outcome.error().message);
        return;
    }
    // Credentials are removed only when the store reports it; otherwise any other addresses of the
    // same server that keep them are listed.
    if (outcome->credentials_removed) {
        print_line(fmt::format("Cleared trust and stored credentials for {}.", address));
        return;
    }
    print_line(fmt::format("Cleared trust for {}.", address));
    if (!outcome->other_hosts.empty())
        print_line(fmt::format("Stored credentials kept: this server is still reachable as {}.",
                               fmt::join(outcome->other_hosts, ", ")));
}

}  // namespace vantor_bet::bin::client::repl
