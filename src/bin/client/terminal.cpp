/*
 * Turns raw terminal bytes into key, resize and other events, and turns buffered output into
 * escape sequences written in one go. decode_key dispatches on the first byte to the UTF-8,
 * single-byte or escape decoders. Each reports how many bytes it used, or zero when more are
 * needed, and KeyDecoder keeps the unused tail between reads. PosixTerminal's fill polls the input
 * descriptor and a SIGWINCH self-pipe, feeds the bytes through KeyDecoder into an event queue, and
 * waits a short grace period before treating a cut-off sequence as complete. poll and read_event
 * drain that queue, and a read failure or end of input is kept so that later calls return it.
 * MemoryTerminal replays scripted events and records written bytes through the same base-class
 * output code.
 */
#include "client/terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vantor_bet::bin::client::terminal {
namespace {

constexpr char kEsc = '\x1b';

// How long a lone ESC (or the start of a sequence) waits for the rest before
// it counts as the Esc key. Terminals send a sequence in one write, so this
// only matters over slow links.
constexpr int kEscapeGraceMs = 10;

// errno is copied first, because formatting or strerror could overwrite it before it is stored in
// the error.
TerminalError sys_error(std::string_view what) {
    int e = errno;
    return TerminalError{e, fmt::format("{}: {}", what, std::strerror(e))};
}

// Every event starts as a Press; the CSI decoders overwrite kind afterwards when a sub-parameter
// reports a repeat or a release.
KeyEvent make(Key key, char32_t ch = 0, std::uint8_t mods = 0) {
    return KeyEvent{key, ch, mods, KeyKind::Press};
}

// A zero consumed count tells KeyDecoder::next to keep the bytes and wait; no key is produced.
DecodeResult need_more() { return DecodeResult{0, {}}; }

DecodeResult done(std::size_t consumed, KeyEvent ev) { return DecodeResult{consumed, ev}; }

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Example: C3 A9 gives len 2 and cp 0x03, the second byte 0xA9 lies in 0x80..0xBF, and cp becomes
// (0x03 << 6) | 0x29 = 0xE9, so the result is 'é' with 2 bytes consumed. When a byte is rejected,
// only the bytes before it are consumed, so the bad byte is decoded again as the start of the next
// key.
DecodeResult decode_utf8(std::string_view in, bool at_end) {
    auto b0 = static_cast<unsigned char>(in[0]);
    std::size_t len;
    char32_t cp;
    // The first two tests on the second byte reject overlong forms, the other two reject
    // surrogates and code points above U+10FFFF; every later byte only has to be a continuation
    // byte.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        // Stray continuation bytes, C0, C1 and F5..FF can never start a valid sequence, so each
        // one is a single Unknown key.
        return done(1, make(Key::Unknown));
    }
    for (std::size_t i = 1; i < len; ++i) {
        // A sequence cut off at the end of the input is reported as Unknown covering only the
        // bytes present, rather than waiting forever.
        if (i >= in.size()) return at_end ? done(i, make(Key::Unknown)) : need_more();
        auto c = static_cast<unsigned char>(in[i]);
        bool ok = i == 1 ? (c >= lo && c <= hi) : is_continuation(c);
        if (!ok) return done(i, make(Key::Unknown));
        cp = (cp << 6) | (c & 0x3F);
    }
    return done(len, make(Key::Char, cp));
}

// The switch runs before the Ctrl ranges, so 0x08, 0x09, 0x0A and 0x0D come out as Backspace, Tab
// and Enter, never as Ctrl+H, I, J or M. ESC (0x1B) never gets here because decode_key handles it
// first.
DecodeResult decode_single(unsigned char b) {
    switch (b) {
        case '\r':
        case '\n':
            return done(1, make(Key::Enter));
        case 0x7F:
        case 0x08:
            return done(1, make(Key::Backspace));
        case '\t':
            return done(1, make(Key::Tab));
        case 0x00:
            return done(1, make(Key::Char, U' ', kCtrl));
        default:
            break;
    }
    // 0x01 maps to 'a' and 0x1A to 'z', each with kCtrl.
    if (b >= 0x01 && b <= 0x1A) return done(1, make(Key::Char, U'a' + (b - 0x01), kCtrl));
    // 0x1C..0x1F map to '4'..'7' with kCtrl, so for example 0x1F gives Ctrl+7.
    if (b >= 0x1C && b <= 0x1F) return done(1, make(Key::Char, U'4' + (b - 0x1C), kCtrl));
    return done(1, make(Key::Char, b));
}

// Parameters of a CSI sequence: numbers separated by ';', each possibly with
// ':'-separated sub-parameters (we keep the first and the second).
struct Param {
    unsigned value = 0;
    // Set only when the main value has at least one digit, so in "CSI ;5A" the first parameter is
    // absent while the second is present.
    bool present = false;
    unsigned sub = 0;  // first sub-parameter, 0 when absent
};

// Example: "1;5" gives {1, present} then {5, present}; an empty body gives a single absent
// parameter; "97:3" gives value 97 with sub 3. An empty vector means the body held a private
// marker.
std::vector<Param> parse_params(std::string_view s) {
    std::vector<Param> out(1);
    bool in_sub = false;
    for (char c : s) {
        if (c == ';') {
            out.emplace_back();
            in_sub = false;
        } else if (c == ':') {
            if (in_sub) break;  // a second sub-parameter is of no use to us
            in_sub = true;
        } else if (c >= '0' && c <= '9') {
            unsigned& v = in_sub ? out.back().sub : out.back().value;
            // Digits stop being added once the value reaches 1,000,000, so a long run of digits
            // cannot overflow the unsigned.
            if (v < 1'000'000) v = v * 10 + static_cast<unsigned>(c - '0');
            if (!in_sub) out.back().present = true;
        } else {
            // private markers ('<', '?', '>', '='): nothing we decode uses them
            return {};
        }
    }
    return out;
}

// xterm sends 1 plus the modifier bitmask, so "5" gives 4, which is Ctrl. The mask drops any bit
// above Ctrl: a value of 9 gives 8 & 7 = 0. A missing parameter or 0 gives no modifiers.
std::uint8_t mods_from(const std::vector<Param>& p, std::size_t index) {
    if (index >= p.size() || !p[index].present || p[index].value < 1) return 0;
    return static_cast<std::uint8_t>((p[index].value - 1) & (kShift | kAlt | kCtrl));
}

// The event type comes from the sub-parameter of the modifier parameter: "CSI 97;1:3u" is the
// release of 'a'. Any other value, including none, is a press.
KeyKind kind_from(const std::vector<Param>& p, std::size_t index) {
    if (index >= p.size()) return KeyKind::Press;
    switch (p[index].sub) {
        case 2:
            return KeyKind::Repeat;
        case 3:
            return KeyKind::Release;
        default:
            return KeyKind::Press;
    }
}

// A key reported by number (kitty "CSI code u", xterm "CSI 27;mods;code ~").
KeyEvent key_from_code(unsigned code, std::uint8_t mods) {
    switch (code) {
        case 13:
            return make(Key::Enter, 0, mods);
        case 9:
            return make(Key::Tab, 0, mods);
        case 27:
            return make(Key::Esc, 0, mods);
        case 8:
        case 127:
            return make(Key::Backspace, 0, mods);
        default:
            break;
    }
    // Control codes, surrogates and code points past U+10FFFF are not characters, and the
    // private-use block is where functional keys are numbered.
    bool scalar = code >= 0x20 && code < 0x110000 && !(code >= 0xD800 && code <= 0xDFFF) &&
                  !(code >= 0xE000 && code <= 0xF8FF);  // the private-use keys are functional
    if (!scalar || code == 0x7F) return make(Key::Unknown, 0, mods);
    char32_t ch = code;
    // Only ASCII letters are upper-cased for Shift: "CSI 97;2u" becomes 'A' with kShift still set.
    if ((mods & kShift) && ch >= U'a' && ch <= U'z') ch = ch - U'a' + U'A';
    return make(Key::Char, ch, mods);
}

// Example: "CSI 3;5~" is Delete with Ctrl. The xterm form "CSI 27;5;97~" hands the third
// parameter, 97, to key_from_code and gives Ctrl+'a'.
KeyEvent decode_tilde(const std::vector<Param>& p) {
    unsigned n = p.empty() ? 0 : p[0].value;
    std::uint8_t mods = mods_from(p, 1);
    switch (n) {
        case 1:
        case 7:
            return make(Key::Home, 0, mods);
        case 2:
            return make(Key::Insert, 0, mods);
        case 3:
            return make(Key::Delete, 0, mods);
        case 4:
        case 8:
            return make(Key::End, 0, mods);
        case 5:
            return make(Key::PageUp, 0, mods);
        case 6:
            return make(Key::PageDown, 0, mods);
        case 27:
            if (p.size() >= 3) return key_from_code(p[2].value, mods);
            return make(Key::Unknown);
        default:
            break;
    }
    // F5..F12 use 15, 17-21, 23-24: the gaps are historical.
    static constexpr struct {
        unsigned code;
        char32_t fn;
    } kFunction[] = {{11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5},  {17, 6},
                     {18, 7}, {19, 8}, {20, 9}, {21, 10}, {23, 11}, {24, 12}};
    for (auto f : kFunction)
        if (f.code == n) return make(Key::Function, f.fn, mods);
    return make(Key::Unknown, 0, mods);
}

// Final bytes shared by CSI and SS3.
std::optional<KeyEvent> decode_letter(char final, std::uint8_t mods) {
    switch (final) {
        case 'A':
            return make(Key::Up, 0, mods);
        case 'B':
            return make(Key::Down, 0, mods);
        case 'C':
            return make(Key::Right, 0, mods);
        case 'D':
            return make(Key::Left, 0, mods);
        case 'H':
            return make(Key::Home, 0, mods);
        case 'F':
            return make(Key::End, 0, mods);
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            return make(Key::Function, static_cast<char32_t>(final - 'P' + 1), mods);
        default:
            return std::nullopt;
    }
}

// Bytes 0x20..0x3F are parameter or intermediate bytes and 0x40..0x7E end the sequence. Any other
// byte, such as a new ESC, ends the sequence early: only the bytes before it are consumed as
// Unknown, and that byte begins the next key.
DecodeResult decode_csi(std::string_view in, bool at_end) {
    // in = ESC '[' params... final
    std::size_t i = 2;
    for (; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x40 && c <= 0x7E) break;
        if (c < 0x20 || c > 0x3F) return done(i, make(Key::Unknown));  // broken off
    }
    if (i >= in.size()) {
        if (!at_end) return need_more();
        // A lone "ESC [" with nothing following is treated as Alt+'['.
        if (in.size() == 2) return done(2, make(Key::Char, U'[', kAlt));
        return done(in.size(), make(Key::Unknown));
    }
    char final = in[i];
    std::string_view body = in.substr(2, i - 2);
    std::size_t consumed = i + 1;
    auto params = parse_params(body);
    // Private sequences are consumed whole, so none of their bytes reach the input as characters.
    if (params.empty()) return done(consumed, make(Key::Unknown));  // private (mouse, ...)
    std::uint8_t mods = mods_from(params, 1);
    // Back-tab always carries kShift, even when the terminal sends no modifier parameter.
    if (final == 'Z') return done(consumed, make(Key::BackTab, 0, mods | kShift));
    if (final == '~') {
        KeyEvent ev = decode_tilde(params);
        ev.kind = kind_from(params, 1);
        return done(consumed, ev);
    }
    if (final == 'u') {
        KeyEvent ev = key_from_code(params[0].value, mods);
        ev.kind = kind_from(params, 1);
        return done(consumed, ev);
    }
    if (auto ev = decode_letter(final, mods)) {
        ev->kind = kind_from(params, 1);
        return done(consumed, *ev);
    }
    return done(consumed, make(Key::Unknown, 0, mods));  // focus reports and the like
}

// Example: "ESC a" decodes 'a' and returns it with kAlt, having consumed 2 bytes. If the key after
// ESC is still incomplete, the whole sequence waits for more bytes.
DecodeResult decode_escape(std::string_view in, bool at_end) {
    if (in.size() == 1) return at_end ? done(1, make(Key::Esc)) : need_more();
    char second = in[1];
    if (second == '[') return decode_csi(in, at_end);
    if (second == 'O') {
        if (in.size() == 2) return at_end ? done(2, make(Key::Char, U'O', kAlt)) : need_more();
        if (auto ev = decode_letter(in[2], 0)) return done(3, *ev);
        return done(3, make(Key::Unknown));
    }
    // Only the first ESC is consumed; the second one starts the next decode, where it may be a
    // lone Esc or the start of a sequence.
    if (second == kEsc) return done(1, make(Key::Esc));  // Esc pressed twice
    // Alt held: ESC followed by the key.
    DecodeResult rest = decode_key(in.substr(1), at_end);
    if (rest.consumed == 0) return need_more();
    rest.event.mods |= kAlt;
    rest.consumed += 1;
    return rest;
}

}  // namespace

KeyEvent char_key(char32_t ch, std::uint8_t mods) { return make(Key::Char, ch, mods); }
KeyEvent special_key(Key key, std::uint8_t mods) { return make(key, 0, mods); }

DecodeResult decode_key(std::string_view in, bool at_end) {
    auto b = static_cast<unsigned char>(in[0]);
    if (b == static_cast<unsigned char>(kEsc)) return decode_escape(in, at_end);
    if (b >= 0x80) return decode_utf8(in, at_end);
    return decode_single(b);
}

// When the front bytes are only the start of a sequence and at_end is false, the buffer is left
// untouched and they are tried again after the next feed.
std::optional<KeyEvent> KeyDecoder::next(bool at_end) {
    if (buf_.empty()) return std::nullopt;
    DecodeResult r = decode_key(buf_, at_end);
    if (r.consumed == 0) return std::nullopt;
    buf_.erase(0, r.consumed);
    return r.event;
}

// ---------------------------------------------------------------------------

namespace {
std::atomic<bool> g_colours{true};
}  // namespace

void set_colours(bool on) { g_colours.store(on, std::memory_order_relaxed); }

// Example: bold with fg 9 gives "\x1b[1;38;5;9m" followed by the text and "\x1b[0m". With colours
// off, a bold style still gives "\x1b[1m" and the reset, while a colour-only style gives the bare
// text.
std::string styled(std::string_view text, Style style) {
    if (!g_colours.load(std::memory_order_relaxed)) style.fg.reset();
    if (!style.fg && !style.bold) return std::string(text);
    std::string out = "\x1b[";
    if (style.bold) out += '1';
    if (style.fg) {
        if (style.bold) out += ';';
        out += fmt::format("38;5;{}", *style.fg);
    }
    out += 'm';
    out.append(text);
    out += "\x1b[0m";
    return out;
}

void Terminal::print_styled(std::string_view text, Style style) { out_ += styled(text, style); }

void Terminal::move_to_column(std::uint16_t col) {
    // CSI G counts columns from 1, so the 0-based column 0 is written as "\x1b[1G".
    fmt::format_to(std::back_inserter(out_), "\x1b[{}G", static_cast<unsigned>(col) + 1);
}

void Terminal::move_up(std::uint16_t lines) {
    if (lines == 0) return;
    fmt::format_to(std::back_inserter(out_), "\x1b[{}A", lines);
}

void Terminal::clear_line() { out_ += "\x1b[2K"; }
void Terminal::clear_to_end_of_line() { out_ += "\x1b[K"; }
void Terminal::clear_to_end_of_screen() { out_ += "\x1b[J"; }
void Terminal::show_cursor() { out_ += "\x1b[?25h"; }

// The swap empties out_ before the write, so a failed write drops that output instead of sending
// it again on the next flush.
std::expected<void, TerminalError> Terminal::flush() {
    if (out_.empty()) return {};
    std::string bytes;
    bytes.swap(out_);
    return write_all(bytes);
}

// ---------------------------------------------------------------------------
// PosixTerminal

namespace {

// The write end of the SIGWINCH self-pipe; the handler only writes a byte.
volatile sig_atomic_t g_winch_fd = -1;

// Only write, which is async-signal-safe, is called here. errno is put back so the interrupted
// code does not see a value the handler changed. On the non-blocking pipe a failed write is
// ignored, since one byte already waiting is enough to wake poll.
extern "C" void on_winch(int) {
    int saved = errno;
    int fd = g_winch_fd;
    if (fd >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

// Attributes reset and cursor shown: the terminal as the shell expects it.
constexpr std::string_view kRestoreBytes = "\x1b[0m\x1b[?25h";

}  // namespace

std::expected<Size, TerminalError> query_size(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(sys_error("terminal size"));
    return Size{ws.ws_col, ws.ws_row};
}

// When none of the three descriptors answers, the standard-output error is the one reported.
std::expected<Size, TerminalError> query_process_terminal_size() {
    auto s = query_size(STDOUT_FILENO);
    if (s) return s;
    if (auto in = query_size(STDIN_FILENO)) return in;
    if (auto err = query_size(STDERR_FILENO)) return err;
    return s;
}

// g_winch_fd is set before the handler is installed, so the first signal already finds the pipe.
// SA_RESTART restarts calls the signal interrupts where the system allows it, and O_CLOEXEC keeps
// the pipe out of child processes.
PosixTerminal::PosixTerminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wake_read_ = fds[0];
        wake_write_ = fds[1];
        g_winch_fd = wake_write_;
        struct sigaction sa {};
        sa.sa_handler = on_winch;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &sa, nullptr);
    }
    // Without the pipe the client still works; it just misses resizes.
}

// The handler is reset and g_winch_fd cleared before the pipe is closed, so a late SIGWINCH cannot
// write into a closed or reused descriptor.
PosixTerminal::~PosixTerminal() {
    if (raw_.load()) (void)disable_raw_mode();
    if (wake_write_ >= 0) {
        ::signal(SIGWINCH, SIG_DFL);
        g_winch_fd = -1;
        ::close(wake_write_);
        ::close(wake_read_);
    }
}

std::expected<Size, TerminalError> PosixTerminal::size() {
    auto s = query_size(out_fd_);
    if (s) return s;
    if (auto in = query_size(in_fd_)) return in;
    return s;
}

// saved_ is taken only on the first call, so disable_raw_mode always returns to the settings that
// were in force before raw mode was first enabled. VMIN 1 with VTIME 0 makes read wait for at
// least one byte, with no timer.
std::expected<void, TerminalError> PosixTerminal::enable_raw_mode() {
    if (raw_.load()) return {};
    struct termios current {};
    if (::tcgetattr(in_fd_, &current) != 0) return std::unexpected(sys_error("tcgetattr"));
    if (!have_saved_) {
        saved_ = current;
        have_saved_ = true;
    }
    struct termios raw = current;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) return std::unexpected(sys_error("tcsetattr"));
    raw_.store(true);
    return {};
}

std::expected<void, TerminalError> PosixTerminal::disable_raw_mode() {
    // If raw mode was never enabled, this does nothing and returns success.
    if (!raw_.load() || !have_saved_) return {};
    if (::tcsetattr(in_fd_, TCSANOW, &saved_) != 0) return std::unexpected(sys_error("tcsetattr"));
    raw_.store(false);
    return {};
}

void PosixTerminal::restore() noexcept {
    // saved_ is written once, before raw_ is first set, so reading it here
    // from another thread is safe.
    if (raw_.exchange(false) && have_saved_) ::tcsetattr(in_fd_, TCSANOW, &saved_);
    std::string_view bytes = kRestoreBytes;
    while (!bytes.empty()) {
        ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reading until the non-blocking pipe is empty folds several signals into one ResizeEvent. If the
// size query fails, no event is queued.
void PosixTerminal::take_resize() {
    char drain[64];
    while (::read(wake_read_, drain, sizeof drain) > 0) {
    }
    if (auto s = size()) events_.emplace_back(ResizeEvent{s->cols, s->rows});
}

void PosixTerminal::decode_ready(bool at_end) {
    while (auto key = decoder_.next(at_end)) events_.emplace_back(*key);
}

// A timeout of zero returns at once; -1 waits without limit.
std::expected<void, TerminalError> PosixTerminal::fill(int timeout_ms) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    nfds_t count = wake_read_ >= 0 ? 2 : 1;
    int r = ::poll(fds, count, timeout_ms);
    if (r < 0) {
        if (errno == EINTR) return {};  // a resize; its byte is in the pipe for next time
        return std::unexpected(sys_error("poll"));
    }
    if (r == 0) return {};
    if (count == 2 && (fds[1].revents & POLLIN)) take_resize();
    // A hang-up or error is still read, so that read returns 0 or fails and input_error_ is set.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return {};

    char buf[1024];
    for (;;) {
        ssize_t n = ::read(in_fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return {};
            input_error_ = sys_error("read");
            return {};
        }
        if (n == 0) {
            input_error_ = TerminalError{0, "terminal input closed"};
            return {};
        }
        decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        decode_ready(false);
        // Every byte was decoded, so there is no half sequence to wait for.
        if (!decoder_.has_pending_bytes()) return {};
        // The start of a sequence: give the rest a moment before deciding.
        pollfd more{in_fd_, POLLIN, 0};
        int m = ::poll(&more, 1, kEscapeGraceMs);
        // If nothing more arrives within kEscapeGraceMs, the remaining bytes are decoded with
        // at_end set: a lone ESC becomes Esc. Otherwise the loop reads again and joins the rest of
        // the sequence.
        if (m <= 0 || !(more.revents & (POLLIN | POLLHUP | POLLERR))) {
            decode_ready(true);
            return {};
        }
    }
}

std::expected<bool, TerminalError> PosixTerminal::poll(std::chrono::milliseconds timeout) {
    // An input error counts as ready, so the caller goes on to read_event and receives the error
    // there.
    if (!events_.empty() || input_error_) return true;
    auto ms = timeout.count();
    if (ms < 0) ms = 0;
    // Negative timeouts become 0, and large ones are capped so the value fits in poll's int
    // argument.
    if (ms > 1'000'000'000) ms = 1'000'000'000;
    if (auto r = fill(static_cast<int>(ms)); !r) return std::unexpected(r.error());
    return !events_.empty() || input_error_.has_value();
}

std::expected<Event, TerminalError> PosixTerminal::read_event() {
    while (events_.empty()) {
        // Events already queued are delivered before a stored input error is returned.
        if (input_error_) return std::unexpected(*input_error_);
        if (auto r = fill(-1); !r) return std::unexpected(r.error());
    }
    Event ev = std::move(events_.front());
    events_.pop_front();
    return ev;
}

std::expected<void, TerminalError> PosixTerminal::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // If the descriptor is non-blocking and full, wait until it can be written and then
            // try again.
            if (errno == EAGAIN) {
                pollfd p{out_fd_, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return std::unexpected(sys_error("write"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// ---------------------------------------------------------------------------
// MemoryTerminal

std::expected<Size, TerminalError> MemoryTerminal::size() {
    if (size_fails_) return std::unexpected(TerminalError{ENOTTY, "terminal size: not a terminal"});
    return size_;
}

std::expected<void, TerminalError> MemoryTerminal::enable_raw_mode() {
    raw_ = true;
    return {};
}

std::expected<void, TerminalError> MemoryTerminal::disable_raw_mode() {
    raw_ = false;
    return {};
}

// Each scripted failure uses up one poll. on_idle may push events, so emptiness is checked again
// after it runs.
std::expected<bool, TerminalError> MemoryTerminal::poll(std::chrono::milliseconds) {
    ++polls_;
    if (poll_failures_ > 0) {
        --poll_failures_;
        return std::unexpected(TerminalError{EIO, "poll: scripted failure"});
    }
    if (events_.empty()) {
        ++idle_polls_;
        if (on_idle) on_idle(*this, idle_polls_);
    }
    return !events_.empty();
}

std::expected<Event, TerminalError> MemoryTerminal::read_event() {
    // on_idle gets one chance to refill the queue; if it stays empty, the run ends with an error
    // instead of blocking.
    if (events_.empty() && on_idle) on_idle(*this, ++idle_polls_);
    if (events_.empty()) return std::unexpected(TerminalError{0, "no scripted input left"});
    auto ev = std::move(events_.front());
    events_.pop_front();
    return ev;
}

// kRestoreBytes is recorded as one separate write that bypasses the output buffer, like the direct
// write of the real terminal.
void MemoryTerminal::restore() noexcept {
    raw_ = false;
    ++restores_;
    output_ += kRestoreBytes;
    writes_.emplace_back(kRestoreBytes);
}

void MemoryTerminal::push_input(std::string_view bytes) {
    KeyDecoder d;
    d.feed(bytes);
    while (auto key = d.next(true)) events_.emplace_back(Event{*key});
}

void MemoryTerminal::push_read_error(std::string message) {
    // The error takes its place in the queue and is returned by read_event after the events queued
    // before it.
    events_.emplace_back(std::unexpected(TerminalError{EIO, std::move(message)}));
}

std::expected<void, TerminalError> MemoryTerminal::write_all(std::string_view bytes) {
    // A scripted failure records nothing, and flush has already emptied the buffer.
    if (writes_fail_) return std::unexpected(TerminalError{EIO, "write: scripted failure"});
    output_.append(bytes);
    writes_.emplace_back(bytes);
    return {};
}

}  // namespace vantor_bet::bin::client::terminal
