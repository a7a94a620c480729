// The `client` program: checks the terminal, opens the store, connects to the
// address given on the command line or else the last server, and runs the
// shell until the user quits.
//
// Exit statuses: 0 after quit and after Ctrl+C, and after --help or
// --version; 1 when the terminal is smaller than 80x24 at start (nothing has
// been created then); 2 for a command line it cannot use; 101 after an
// unexpected failure, with the terminal given back first.
#include "client/connection.hpp"
#include "client/options.hpp"
#include "client/repl.hpp"
#include "client/terminal.hpp"
#include "client/terminal_guard.hpp"
#include "client/ui.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace conn = vantor_bet::bin::client::connection;
namespace guard = vantor_bet::bin::client::guard;
namespace options = vantor_bet::bin::client::options;
namespace repl = vantor_bet::bin::client::repl;
namespace term = vantor_bet::bin::client::terminal;
namespace ui = vantor_bet::client::ui;

// The shell's view of a TLS connection.
class TlsServerStream final : public repl::ServerStream {
public:
    explicit TlsServerStream(conn::TlsStream stream) : stream_(std::move(stream)) {}

    std::expected<void, vantor_bet::protocol::IoError> write_line(std::string_view text) override {
        return stream_.write_line(text);
    }
    std::expected<std::size_t, vantor_bet::protocol::IoError> read_line(
        std::string& out, std::chrono::steady_clock::time_point deadline) override {
        return stream_.read_line(out, deadline);
    }
    std::expected<std::optional<std::string>, vantor_bet::protocol::IoError> read_available_line()
        override {
        return stream_.read_available_line();
    }

private:
    conn::TlsStream stream_;
};

std::expected<repl::ConnectOutcome, std::string> connect_tls(
    const std::string& address, SQLite::Database& db,
    const std::function<void(std::string_view)>& print, bool saved_login) {
    conn::ConnectOptions options;
    options.print = print;
    options.saved_login = saved_login;
    auto connected = conn::connect(address, db, options);
    if (!connected) return std::unexpected(connected.error().message);
    return repl::ConnectOutcome{std::make_unique<TlsServerStream>(std::move(connected->stream)),
                                std::move(connected->username),
                                conn::unsafe_mode() ? std::move(connected->fingerprint)
                                                    : std::nullopt};
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    guard::install_startup_failure_hook();
    // A closed output (`client | tee log` with tee gone) must be a failed write, which
    // restores the terminal and exits 101, not a signal that kills the client with the
    // terminal left raw. The TLS socket's writes report EPIPE the same way.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    auto command_line = options::parse(args);
    if (!command_line) {
        write_stderr("client: " + command_line.error() + "\n" + options::usage());
        return 2;
    }
    if (command_line->help) {
        std::fputs(options::usage().c_str(), stdout);
        return 0;
    }
    if (command_line->version) {
        std::printf("client %s\n", VB_VERSION);
        return 0;
    }
    const bool unsafe = command_line->unsafe;
    term::set_colours(!options::colour_disabled(std::getenv("NO_COLOR")));

    auto size = term::query_process_terminal_size();
    term::Size checked = size ? *size : term::Size{0, 0};
    if (auto message = ui::terminal_too_small(checked.cols, checked.rows)) {
        write_stderr(*message + "\n");
        if (!size) write_stderr("Could not read the terminal size (is this a real terminal?).\n");
        return 1;
    }

    // Before any thread exists, so every thread inherits the blocked mask and
    // Ctrl+C reaches the watcher alone.
    guard::block_interrupt_signals();
    term::PosixTerminal terminal;

    if (unsafe) {
        terminal.print("\rWARNING: Running in UNSAFE mode - certificate verification disabled!\n");
        (void)terminal.flush();
    }
    conn::set_unsafe_mode(unsafe);

    repl::ShellOptions options;
    options.connector = connect_tls;
    auto created = repl::ClientState::create(terminal, std::move(options));
    if (!created) {
        write_stderr("client: " + created.error() + "\n");
        return guard::kFatalStatus;
    }
    std::unique_ptr<repl::ClientState> state = std::move(*created);

    // Ctrl+C while connecting ends the program too; run() installs its own
    // handler with the same effect.
    auto flag = state->terminal_restored();
    if (auto watching = guard::set_interrupt_handler([flag](int signo) {
            guard::restore_terminal(*flag);
            std::_Exit(signo == SIGINT ? 0 : 128 + signo);
        });
        !watching) {
        // run() reports it when it tries again.
    }

    if (command_line->address)
        state->connect_to(options::complete_address(*command_line->address, repl::kDefaultPort));
    else if (auto host = state->current_host())
        state->connect_to(*host);

    terminal.print("\rWelcome to Vantor-Bet Client!\n");
    terminal.print("\rType 'help' for available commands.\n");
    if (!terminal.flush()) guard::fatal_exit(*flag);

    state->run();
    state.reset();
    return 0;
}
