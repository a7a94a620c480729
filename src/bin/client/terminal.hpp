// The client's terminal layer: one small interface over the user's terminal.
//
// Output goes into a buffer and reaches the terminal only on flush(), as one
// write: a board redraw is a single syscall, never one per escape sequence.
// The escape sequences are ECMA-48 / xterm ones and are produced by this base
// class, so the in-memory terminal used by tests records exactly the bytes the
// real one writes.
//
// Input is a stream of events: key presses (decoded from the raw bytes by
// KeyDecoder), resizes and everything else. Keys the client has no use for
// (Home, End, function keys, ...) decode to Key::Unknown rather than leaking
// their bytes as stray characters.
//
// Threads: a Terminal is used from the main thread only, except restore(),
// which any thread may call (it touches no shared buffer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <variant>
#include <vector>

namespace vantor_bet::bin::client::terminal {

struct TerminalError {
    int errno_value = 0;  // 0 when the failure did not come from a system call
    std::string message;
};

struct Size {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

enum class Key : std::uint8_t {
    Char,  // `ch` holds the character
    Enter,
    Backspace,
    Tab,
    BackTab,
    Esc,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    Function,  // `ch` holds the number, F1 = 1
    Unknown,   // a sequence we recognise as a key but do not use
};

// Modifier bits, as in the xterm "1 + bitmask" parameter encoding.
enum Modifier : std::uint8_t {
    kShift = 1,
    kAlt = 2,
    kCtrl = 4,
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    Key key = Key::Unknown;
    char32_t ch = 0;
    std::uint8_t mods = 0;  // Modifier bits
    KeyKind kind = KeyKind::Press;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct ResizeEvent {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

// Focus, mouse and paste reports: the client never asks for them, but a
// terminal may still send them; they are read and ignored.
struct OtherEvent {
    friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};

using Event = std::variant<KeyEvent, ResizeEvent, OtherEvent>;

// Shorthands for building key events (tests and scripted input).
KeyEvent char_key(char32_t ch, std::uint8_t mods = 0);
KeyEvent special_key(Key key, std::uint8_t mods = 0);

// ---------------------------------------------------------------------------
// Key decoding
//
// Bytes as a terminal in raw mode sends them:
//   CR | LF                      Enter
//   DEL | BS                     Backspace
//   HT                           Tab
//   0x01-0x1A                    Ctrl+letter (Ctrl+A .. Ctrl+Z), 0x00 Ctrl+Space,
//                                0x1C-0x1F Ctrl+4 .. Ctrl+7
//   ESC                          Esc, when nothing follows it
//   ESC [ params final           CSI: arrows (A-D), Home/End (H/F), Shift+Tab (Z),
//                                F1-F4 (P-S), "n~" keys, kitty "code;mods u",
//                                xterm "27;mods;code~"; modifiers in the second
//                                parameter; anything else Unknown
//   ESC O final                  SS3: arrows, Home/End, F1-F4
//   ESC key                      Alt+key
//   UTF-8                        the character; an invalid byte is Unknown

struct DecodeResult {
    std::size_t consumed = 0;  // 0: the bytes so far are the start of a longer sequence
    KeyEvent event;
};

// Decode one key from the front of `in` (which must not be empty). With
// `at_end` set no more bytes are expected soon, so a lone ESC is the Esc key
// and a cut-off sequence is decoded as far as it goes.
DecodeResult decode_key(std::string_view in, bool at_end);

class KeyDecoder {
public:
    void feed(std::string_view bytes) { buf_.append(bytes); }
    // The next complete key, or nothing when the buffer is empty or holds only
    // the start of a sequence (unless `at_end`).
    std::optional<KeyEvent> next(bool at_end);
    bool has_pending_bytes() const { return !buf_.empty(); }

private:
    std::string buf_;
};

// ---------------------------------------------------------------------------
// Output styles. Colours are 256-palette indices.

enum Color : std::uint8_t {
    kRed = 9,
    kGreen = 10,
    kYellow = 11,
    kCyan = 14,
};

struct Style {
    std::optional<std::uint8_t> fg;
    bool bold = false;
    friend bool operator==(const Style&, const Style&) = default;
};

inline constexpr Style kPlain{};

// The text wrapped in this style's SGR sequences; unstyled text unchanged. With colours
// turned off only the bold attribute is kept.
std::string styled(std::string_view text, Style style);

// Process-wide, on by default; set once at start-up (NO_COLOR), read by every styled().
void set_colours(bool on);

// ---------------------------------------------------------------------------

class Terminal {
public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    virtual ~Terminal() = default;

    [[nodiscard]] virtual std::expected<Size, TerminalError> size() = 0;
    [[nodiscard]] virtual std::expected<void, TerminalError> enable_raw_mode() = 0;
    [[nodiscard]] virtual std::expected<void, TerminalError> disable_raw_mode() = 0;

    // Waits at most `timeout` for an event; true when read_event() will
    // return one without blocking.
    [[nodiscard]] virtual std::expected<bool, TerminalError> poll(
        std::chrono::milliseconds timeout) = 0;
    // Blocks until an event arrives.
    [[nodiscard]] virtual std::expected<Event, TerminalError> read_event() = 0;

    // Gives the terminal back from any thread, also from a fatal-signal
    // handler: raw mode off, attributes reset, cursor shown. Writes directly,
    // leaving the output buffer alone. Never fails.
    virtual void restore() noexcept = 0;

    // Buffered output; nothing reaches the terminal before flush().
    void print(std::string_view text) { out_.append(text); }
    void print_styled(std::string_view text, Style style);
    void move_to_column(std::uint16_t col);  // 0-based
    void move_up(std::uint16_t lines);       // 0 lines: no move
    void clear_line();
    void clear_to_end_of_line();
    void clear_to_end_of_screen();
    void show_cursor();

    // Writes everything buffered in one go. The buffer is emptied either way.
    [[nodiscard]] std::expected<void, TerminalError> flush();

    const std::string& pending_output() const { return out_; }

protected:
    // Writes all of `bytes` to the terminal.
    [[nodiscard]] virtual std::expected<void, TerminalError> write_all(std::string_view bytes) = 0;

private:
    std::string out_;
};

// The real terminal: termios raw mode, ioctl for the size, SIGWINCH for
// resizes (through a self-pipe), poll(2) for input. One at a time per process.
class PosixTerminal final : public Terminal {
public:
    PosixTerminal(int in_fd = 0, int out_fd = 1);
    ~PosixTerminal() override;

    std::expected<Size, TerminalError> size() override;
    std::expected<void, TerminalError> enable_raw_mode() override;
    std::expected<void, TerminalError> disable_raw_mode() override;
    std::expected<bool, TerminalError> poll(std::chrono::milliseconds timeout) override;
    std::expected<Event, TerminalError> read_event() override;
    void restore() noexcept override;

protected:
    std::expected<void, TerminalError> write_all(std::string_view bytes) override;

private:
    // Moves whatever input is ready into events_; waits at most `timeout`
    // (negative: without limit) for the first byte or resize.
    std::expected<void, TerminalError> fill(int timeout_ms);
    void take_resize();
    void decode_ready(bool at_end);

    int in_fd_;
    int out_fd_;
    int wake_read_ = -1;  // SIGWINCH self-pipe, read end
    int wake_write_ = -1;
    bool have_saved_ = false;
    std::atomic<bool> raw_{false};
    struct termios saved_ {};
    std::deque<Event> events_;
    KeyDecoder decoder_;
    // Input that has ended or failed stays so: poll() reports it as ready and
    // read_event() returns the error, so the loop ends instead of spinning.
    std::optional<TerminalError> input_error_;
};

// Size query on a file descriptor (ioctl TIOCGWINSZ).
[[nodiscard]] std::expected<Size, TerminalError> query_size(int fd);

// The size of the terminal this process runs in: standard output, then
// standard input, then standard error.
[[nodiscard]] std::expected<Size, TerminalError> query_process_terminal_size();

// A terminal in memory for tests: scripted events in, recorded bytes out.
class MemoryTerminal final : public Terminal {
public:
    explicit MemoryTerminal(Size size = {80, 24}) : size_(size) {}

    std::expected<Size, TerminalError> size() override;
    std::expected<void, TerminalError> enable_raw_mode() override;
    std::expected<void, TerminalError> disable_raw_mode() override;
    std::expected<bool, TerminalError> poll(std::chrono::milliseconds timeout) override;
    std::expected<Event, TerminalError> read_event() override;
    void restore() noexcept override;

    // Script
    void push(Event event) { events_.emplace_back(std::move(event)); }
    void push_key(KeyEvent key) { events_.emplace_back(Event{key}); }
    // Decodes `bytes` as the real terminal would and queues the keys, so
    // "help\r" is four characters and Enter, "\x1b[A" the Up arrow.
    void push_input(std::string_view bytes);
    void push_read_error(std::string message);
    void fail_next_polls(int count) { poll_failures_ = count; }
    void set_size(Size size) { size_ = size; }
    void fail_size(bool fail) { size_fails_ = fail; }
    void fail_writes(bool fail) { writes_fail_ = fail; }
    // Called when poll() finds no scripted event, so a test can feed more or
    // end the run; it receives the number of idle polls so far.
    std::function<void(MemoryTerminal&, int)> on_idle;

    // Record
    const std::string& output() const { return output_; }
    const std::vector<std::string>& writes() const { return writes_; }
    void clear_output() {
        output_.clear();
        writes_.clear();
    }
    bool raw() const { return raw_; }
    int restore_count() const { return restores_; }
    std::size_t events_left() const { return events_.size(); }
    int polls() const { return polls_; }

protected:
    std::expected<void, TerminalError> write_all(std::string_view bytes) override;

private:
    Size size_;
    bool size_fails_ = false;
    bool writes_fail_ = false;
    bool raw_ = false;
    int restores_ = 0;
    int polls_ = 0;
    int idle_polls_ = 0;
    int poll_failures_ = 0;
    std::deque<std::expected<Event, TerminalError>> events_;
    std::string output_;
    std::vector<std::string> writes_;
};

}  // namespace vantor_bet::bin::client::terminal
