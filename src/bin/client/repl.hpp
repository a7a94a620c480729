// The client's shell: the event loop that turns terminal events into core
// inputs and carries out the core's effects on the terminal, the server
// connection and the store.
//
// ClientState owns the server stream, the store and the core; the terminal is
// lent to it. Everything here runs on the main thread. Output is flushed at
// the end of every drawing step and before anything that blocks (a server
// exchange, a line reader, a sleep), each flush one write; a failed write or
// flush, or a failed event read, is fatal (terminal restored, status 101).
#pragma once

#include "client/core.hpp"
#include "client/terminal.hpp"
#include "client/terminal_guard.hpp"
#include "protocol.hpp"

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor_bet::bin::client::repl {

namespace core = vantor_bet::client::core;
namespace fair_check = vantor_bet::client::fair_check;

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 11525;
inline constexpr std::string_view kDefaultStore = "client.db";
inline constexpr const char* kStoreEnv = "CLIENT_DB";
inline constexpr std::chrono::milliseconds kPollTimeout{25};
// One exchange (a request, the lines pushed before its reply, the reply)
// takes at most this long in all.
inline constexpr std::chrono::milliseconds kExchangeTimeout{10'000};
// Pushed lines kept while a reply is awaited; older ones give way, as each
// crash push supersedes the one before it.
inline constexpr std::size_t kMaxPushedPerExchange = 64;

// The line stream of one server connection, as the shell uses it. The real
// one forwards to the TLS stream; tests script one.
class ServerStream {
public:
    virtual ~ServerStream() = default;
    // The text and one LF.
    [[nodiscard]] virtual std::expected<void, protocol::IoError> write_line(
        std::string_view text) = 0;
    // Blocks for a line, up to the stream's read time-out and never past
    // `deadline`; appends it and its LF to `out`; 0 when the server has closed
    // the connection.
    [[nodiscard]] virtual std::expected<std::size_t, protocol::IoError> read_line(
        std::string& out, std::chrono::steady_clock::time_point deadline) = 0;
    // A line that has already arrived, without waiting more than about a
    // millisecond; none when there is no whole line.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, protocol::IoError>
    read_available_line() = 0;
};

struct ConnectOutcome {
    std::unique_ptr<ServerStream> stream;
    std::optional<std::string> user;  // logged in with saved credentials
    // In unsafe mode, the key the server presented in this handshake (nothing
    // is pinned then, and a pin on file may be another server's); absent
    // otherwise: the pinned key, checked in the handshake, stands.
    std::optional<std::string> fingerprint;
};

// Opens a connection to an address ("host:port") with the store at hand,
// printing its progress through `print` (texts exactly as they are to appear),
// and logs in with the saved credentials when `saved_login` is true.
// The error is the text shown after "Failed to connect: ".
using Connector = std::function<std::expected<ConnectOutcome, std::string>(
    const std::string& address, SQLite::Database& db,
    const std::function<void(std::string_view)>& print, bool saved_login)>;

struct ShellOptions {
    // Store file; absent: $CLIENT_DB when set and valid UTF-8, else "client.db".
    std::optional<std::string> db_path;
    // Absent: every connection attempt fails with "no connector".
    Connector connector;
    // The overall deadline of one exchange.
    std::chrono::milliseconds exchange_timeout = kExchangeTimeout;
    // Absent: std::this_thread::sleep_for. The wheel animation sleeps through it.
    std::function<void(std::chrono::milliseconds)> sleep;
    // run() installs the abort hook and the Ctrl+C handler. Off in tests.
    bool install_process_hooks = true;
};

// $CLIENT_DB when it is set and valid UTF-8 (used as it is, also when empty),
// otherwise "client.db".
[[nodiscard]] std::string store_path_from_environment();

// The core key for a terminal key press; none for releases and for keys the
// client does not use. Ctrl+C and Ctrl+D are Interrupt; Ctrl (or Alt) with any
// other character is the character itself.
[[nodiscard]] std::optional<core::KeyCode> map_key(const terminal::KeyEvent& event);

// The colour of a line the shell prints: red for errors and failures, green
// for success, cyan bold for list headings, otherwise none.
[[nodiscard]] terminal::Style print_style(std::string_view line);

// White space (Unicode White_Space) cut from both ends, or from the end only.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

class ClientState {
public:
    // Opens the store (creating it) and prepares it, picks the host to
    // reconnect to (the most recently used one, else 127.0.0.1:11525) and
    // creates the core. The error names the store failure; the caller ends
    // the process with status 101.
    [[nodiscard]] static std::expected<std::unique_ptr<ClientState>, std::string> create(
        terminal::Terminal& term, ShellOptions options = {});

    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;
    ~ClientState();

    // The event loop: raw mode on, prompt drawn, 25 ms polls, keys to the
    // core, pushed lines drained during a crash round, ticks, the size
    // warning; until an effect list asks to stop. The terminal is restored
    // when it returns.
    void run();

    // Carries out the effects in order; true when the loop must stop (a Quit,
    // or a Quit among the effects of a reply).
    bool apply_effects(core::Effects effects);

    // One request line out, its reply back. Lines the server pushes meanwhile
    // are handed to the core after the reply has been read. A failed exchange
    // drops the connection and yields "ERROR Request timed out" or
    // "ERROR Connection lost"; without a connection "ERROR Not connected".
    [[nodiscard]] std::string send_and_read(std::string_view line);

    // Connects to the address and tells the core and the store; a failure is
    // printed and leaves any current stream as it was.
    void connect_to(std::string address, bool saved_login = true);

    // Prompt line.
    void apply_prompt();
    void commit_prompt_line();
    // Blocking line readers for "Username: " and "Password: " (stars echoed).
    // Empty when cancelled with Esc; Ctrl+C or Ctrl+D end the program
    // (terminal restored, status 0).
    [[nodiscard]] std::string read_line();
    [[nodiscard]] std::string read_password();

    // Board region at the bottom of the output.
    void draw_region(std::span<const std::string> lines);
    void clear_region();
    void animate_wheel(std::uint8_t number, std::span<const std::string> final_lines);

    // Prints "\r{text}\n" coloured by print_style, after committing the
    // prompt line's typed text.
    void print_line(std::string_view text);

    // Views for main and for tests.
    [[nodiscard]] core::ClientCore& core() { return core_; }
    [[nodiscard]] const std::optional<std::string>& current_host() const { return current_host_; }
    [[nodiscard]] bool connected() const { return stream_ != nullptr; }
    [[nodiscard]] std::size_t region_height() const { return region_height_; }
    [[nodiscard]] const std::string& prompt_shown() const { return prompt_shown_; }
    [[nodiscard]] SQLite::Database& db() { return db_; }
    [[nodiscard]] const std::shared_ptr<guard::RestoreFlag>& terminal_restored() const {
        return terminal_restored_;
    }
    // Stands in for a stream (tests).
    void set_stream(std::unique_ptr<ServerStream> stream) { stream_ = std::move(stream); }

private:
    ClientState(terminal::Terminal& term, SQLite::Database db, ShellOptions options);

    // One pass of the loop after an event has been handled; true to stop.
    bool handle_event(const terminal::Event& event);
    bool drain_pushed_lines();
    void check_size_warning();
    void note_size(const terminal::ResizeEvent& resize);
    // The lines of a Print effect, above the board when one is shown.
    void print_above_board(const std::vector<std::string>& lines);
    // send_and_read for the interactive commands: a lost stream tells the core too.
    [[nodiscard]] std::string exchange(std::string_view line);
    [[nodiscard]] bool crash_round_running() const;
    [[nodiscard]] bool game_active() const;

    void apply_send(const core::Send& send);
    void run_interactive(const core::InteractiveCommand& command);
    void interactive_connect(const core::Connect& command);
    // The key credentials are saved under and `info` shows: the one presented
    // in this session in unsafe mode while connected, else the pinned one.
    [[nodiscard]] std::optional<std::string> host_fingerprint();
    void interactive_login();
    void interactive_register();
    void interactive_set_cred();
    void list_hosts();
    void forget_host(const std::string& address);
    // The store side of provably fair play (repl_fair.cpp).
    void record_outcome(const fair_check::Recorded& play);
    void verify_fair(const core::VerifyFair& reveal);
    void draw_prompt(std::uint16_t column, std::string_view text);

    // Shared by read_line and read_password.
    [[nodiscard]] std::string read_masked(std::string_view prompt, bool echo);

    // Writes what is buffered; a failure ends the program (status 101).
    void flush();
    [[noreturn]] void fail();
    void sleep(std::chrono::milliseconds duration);

    terminal::Terminal& term_;
    ShellOptions options_;
    // Members are released bottom-up: the stream first, then the store, then
    // the core.
    core::ClientCore core_;
    std::shared_ptr<guard::RestoreFlag> terminal_restored_;
    std::string prompt_shown_;
    std::size_t region_height_ = 0;
    std::uint16_t term_cols_ = 80;
    std::uint16_t term_rows_ = 24;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> warned_size_;
    std::uint16_t default_port_ = kDefaultPort;
    std::optional<std::string> current_host_;
    std::optional<std::string> session_fingerprint_;  // presented by the connected server
    SQLite::Database db_;
    std::unique_ptr<ServerStream> stream_;
};

}  // namespace vantor_bet::bin::client::repl
