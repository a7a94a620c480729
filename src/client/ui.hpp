// Screen texts and terminal measurements of the client. Pure: values in,
// text or numbers out; nothing here touches the terminal, network or store.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor_bet::client::ui {

inline constexpr std::uint16_t MIN_COLS = 80;
inline constexpr std::uint16_t MIN_ROWS = 24;
inline constexpr std::uint64_t MIN_BET = 10;  // Kr

// One entry of the command table.
struct CommandHelp {
  std::string_view name;
  std::string_view usage;
  std::string_view description;
};

// The commands, in the order help lists them and completion offers them.
inline constexpr std::array<CommandHelp, 16> COMMAND_HELP{{
    {"connect", "connect <ip>:<port>", "connect to the server"},
    {"send", "send <message>", "send a message to the server"},
    {"disconnect", "disconnect", "disconnect from the server"},
    {"ping", "ping", "ping the server"},
    {"login", "login", "login to the server"},
    {"register", "register", "register a new user"},
    {"setcred", "setcred", "set credentials for the server's certificate key"},
    {"logout", "logout", "logout from the server"},
    {"info", "info", "show account and connection info"},
    {"play", "play <game> [bet]", "start a game (e.g. play slots 50)"},
    {"games", "games", "list available games"},
    {"help", "help", "show this message"},
    {"forget-host", "forget-host [ip:port]",
     "clear trust for one address (credentials stay while the key is in use)"},
    {"hosts", "hosts", "list remembered hosts"},
    {"fair", "fair [rotate [seed]]", "show the seed pair; rotate it and verify the plays seen"},
    {"quit", "quit", "quit the program"},
}};

// "Available commands:" and one "  {usage:<28} - {description}" line per
// command: 17 lines.
[[nodiscard]] std::vector<std::string> help_lines();

// The 15 command names in table order.
[[nodiscard]] std::vector<std::string> command_names();

// (address, optional pinned fingerprint), most recently used first.
using HostEntry = std::pair<std::string, std::optional<std::string>>;

// "No remembered hosts." for an empty list; otherwise "Remembered hosts:"
// and, per fingerprint group (in order of first appearance; an address with
// no fingerprint is a group of its own), "  {addresses joined by ", "}" and
// "  fingerprint: {fp}" or "  (no fingerprint)".
[[nodiscard]] std::vector<std::string> host_lines(std::span<const HostEntry> hosts);

// "Possible completions:" followed by the candidates filled into lines of at
// most `width` bytes (a longer candidate stands alone), separated by blanks.
[[nodiscard]] std::vector<std::string> completion_lines(std::span<const std::string> candidates,
                                                        std::size_t width);

// The three-line notice printed when a server key is pinned for the first time.
[[nodiscard]] std::vector<std::string> first_contact_lines(std::string_view address,
                                                           std::string_view fingerprint);

// "Pong (12.3ms)": the round trip in milliseconds with one decimal.
[[nodiscard]] std::string format_pong(std::chrono::nanoseconds elapsed);

// A bet typed by the user: blanks around it allowed, an optional "+", decimal
// digits fitting 64 bits unsigned. Errors: "Invalid bet: {text}" (the text as
// given), "Bet must be at least 10 Kr".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_bet_arg(std::string_view text);

// Appends the trimmed line unless it is empty or repeats the last entry.
void record_history(std::vector<std::string>& history, std::string_view line);

// Terminal columns `text` occupies: colour and other escape sequences and
// control characters count 0, combining marks and other zero-width characters
// 0, East Asian wide and fullwidth characters and the common emoji 2, every
// other character 1. Invalid UTF-8 counts as U+FFFD (1 per ill-formed run).
[[nodiscard]] std::size_t display_width(std::string_view text);

// Terminal lines the given lines take when wrapped at `width` columns (0 is
// taken as 1); an empty line takes one.
[[nodiscard]] std::size_t visual_line_count(std::span<const std::string> lines, std::size_t width);

// Lines to move up from the last line of a region of `height` lines to its
// first: height - 1, 0 for 0, at most 65535.
[[nodiscard]] std::uint16_t lines_to_move_up(std::size_t height);

// a + b, at most 65535 (also when the sum overflows).
[[nodiscard]] std::uint16_t input_cursor_column(std::size_t a, std::size_t b);

// The start-up refusal for a terminal below 80x24 (two sentences, one LF
// between them, none at the end); none when the size is enough.
[[nodiscard]] std::optional<std::string> terminal_too_small(std::uint16_t cols, std::uint16_t rows);

// The one-line warning shown while the terminal is below 80x24; none when the
// size is enough.
[[nodiscard]] std::optional<std::string> terminal_size_warning(std::uint16_t cols,
                                                               std::uint16_t rows);

// Text from the server made safe to print: every C0 control (U+0000-U+001F,
// including ESC, CR, LF and TAB), DEL and C1 control (U+0080-U+009F) becomes
// U+FFFD, and so does each ill-formed UTF-8 run, so a server can never drive
// the user's terminal. Apply to any server text before it is shown.
[[nodiscard]] std::string sanitize_server_text(std::string_view text);

}  // namespace vantor_bet::client::ui
