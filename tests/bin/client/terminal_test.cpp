/*
 * Tests the client terminal layer, first on plain strings and then on a real pseudo-terminal.
 * decode_key turns the front of a byte buffer into one KeyEvent and a consumed count; it reports
 * zero consumed while a sequence could still grow, unless told the input has ended, and KeyDecoder
 * runs a fed byte stream through it. styled and MemoryTerminal check the escape text that output
 * calls collect until flush writes it. The PosixTerminal tests open a pty pair, type into the
 * master side and read back what the terminal wrote, covering raw mode, key reading, resize events
 * and single-write flushes.
 */
#include "client/terminal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace vantor_bet::bin::client::terminal {
namespace {

using namespace std::chrono_literals;

// One row of the decode table: a name shown on failure, the input bytes, the expected event and
// how many bytes decode_key must consume.
struct DecodeCase {
    const char* name;
    std::string bytes;
    KeyEvent want;
    std::size_t consumed;
};

TEST(DecodeKey, TableOfSequences) {
    // Alt arrives as an Esc prefix on the next key, so "\x1bx" consumes 2 while "\x1b\x1b"
    // consumes only 1 and leaves the second Esc for the next call; each malformed UTF-8 case
    // consumes a single byte, so decoding resumes at the byte after it.
    const DecodeCase cases[] = {
        {"CR", "\r", special_key(Key::Enter), 1},
        {"LF", "\n", special_key(Key::Enter), 1},
        {"DEL", "\x7f", special_key(Key::Backspace), 1},
        {"BS", "\x08", special_key(Key::Backspace), 1},
        {"Tab", "\t", special_key(Key::Tab), 1},
        {"lone Esc", "\x1b", special_key(Key::Esc), 1},
        {"Esc Esc is two Escs", "\x1b\x1b", special_key(Key::Esc), 1},
        {"letter", "a", char_key(U'a'), 1},
        {"upper", "Q", char_key(U'Q'), 1},
        {"Ctrl+A", "\x01", char_key(U'a', kCtrl), 1},
        {"Ctrl+C", "\x03", char_key(U'c', kCtrl), 1},
        {"Ctrl+D", "\x04", char_key(U'd', kCtrl), 1},
        {"Ctrl+Z", "\x1a", char_key(U'z', kCtrl), 1},
        {"Ctrl+Space", std::string("\0", 1), char_key(U' ', kCtrl), 1},
        {"Alt+x", "\x1bx", char_key(U'x', kAlt), 2},
        {"Alt+Ctrl+A", "\x1b\x01", char_key(U'a', kAlt | kCtrl), 2},
        {"Alt+Backspace", "\x1b\x7f", special_key(Key::Backspace, kAlt), 2},
        {"two-byte UTF-8", "\xc3\xa9", char_key(U'\u00e9'), 2},
        {"CJK", "\xe4\xb8\xad", char_key(U'\u4e2d'), 3},
        {"emoji", "\xf0\x9f\x8e\xb0", char_key(U'\U0001f3b0'), 4},
        {"Alt+UTF-8", "\x1b\xc3\xa9", char_key(U'\u00e9', kAlt), 3},
        {"CSI Up", "\x1b[A", special_key(Key::Up), 3},
        {"CSI Down", "\x1b[B", special_key(Key::Down), 3},
        {"CSI Right", "\x1b[C", special_key(Key::Right), 3},
        {"CSI Left", "\x1b[D", special_key(Key::Left), 3},
        {"SS3 Up", "\x1bOA", special_key(Key::Up), 3},
        {"SS3 Left", "\x1bOD", special_key(Key::Left), 3},
        {"Ctrl+Up", "\x1b[1;5A", special_key(Key::Up, kCtrl), 6},
        {"Home CSI H", "\x1b[H", special_key(Key::Home), 3},
        {"End SS3 F", "\x1bOF", special_key(Key::End), 3},
        {"Home 1~", "\x1b[1~", special_key(Key::Home), 4},
        {"Delete", "\x1b[3~", special_key(Key::Delete), 4},
        {"PageDown", "\x1b[6~", special_key(Key::PageDown), 4},
        {"F1 SS3", "\x1bOP", KeyEvent{Key::Function, 1, 0, KeyKind::Press}, 3},
        {"F5", "\x1b[15~", KeyEvent{Key::Function, 5, 0, KeyKind::Press}, 5},
        {"F12", "\x1b[24~", KeyEvent{Key::Function, 12, 0, KeyKind::Press}, 5},
        {"Shift+Tab", "\x1b[Z", special_key(Key::BackTab, kShift), 3},
        {"focus report", "\x1b[I", special_key(Key::Unknown), 3},
        {"SGR mouse", "\x1b[<0;3;4M", special_key(Key::Unknown), 9},
        {"kitty Ctrl+c", "\x1b[99;5u", char_key(U'c', kCtrl), 7},
        {"kitty Ctrl+Shift+c", "\x1b[99;6u", char_key(U'C', kCtrl | kShift), 7},
        {"kitty release", "\x1b[97;1:3u", KeyEvent{Key::Char, U'a', 0, KeyKind::Release}, 9},
        {"kitty Enter", "\x1b[13u", special_key(Key::Enter), 5},
        {"modifyOtherKeys", "\x1b[27;5;100~", char_key(U'd', kCtrl), 11},
        {"invalid UTF-8 lead", "\xff", special_key(Key::Unknown), 1},
        {"stray continuation", "\x80", special_key(Key::Unknown), 1},
        {"overlong", "\xc0\xaf", special_key(Key::Unknown), 1},
        {"surrogate", "\xed\xa0\x80", special_key(Key::Unknown), 1},
        {"bad continuation", "\xe4\x41", special_key(Key::Unknown), 1},
    };
    for (const auto& c : cases) {
        // true marks these bytes as the end of input, so a lone Esc is decoded now instead of
        // waited for.
        DecodeResult r = decode_key(c.bytes, true);
        EXPECT_EQ(r.consumed, c.consumed) << c.name;
        EXPECT_EQ(r.event, c.want) << c.name;
    }
}

TEST(DecodeKey, WaitsForTheRestOfASequence) {
    const char* partial[] = {"\x1b", "\x1b[", "\x1b[1;5", "\x1bO", "\xe4\xb8"};
    // With more input still possible, consumed 0 means the caller must try again once more bytes
    // arrive.
    for (const char* p : partial) EXPECT_EQ(decode_key(p, false).consumed, 0u) << p;
    // At the end of input the same bytes decode as far as they go.
    EXPECT_EQ(decode_key("\x1b[", true).event, char_key(U'[', kAlt));
    EXPECT_EQ(decode_key("\x1bO", true).event, char_key(U'O', kAlt));
    // Two bytes of a three-byte character can never be completed, so at end of input they decode
    // as Unknown.
    EXPECT_EQ(decode_key("\xe4\xb8", true).event.key, Key::Unknown);
}

TEST(KeyDecoder, SplitsAStreamIntoKeys) {
    KeyDecoder d;
    // The feed ends with two of the three bytes of a CJK character, which stay buffered until the
    // next feed completes them.
    d.feed("a\x1b[A\xe4\xb8");
    EXPECT_EQ(d.next(false), char_key(U'a'));
    EXPECT_EQ(d.next(false), special_key(Key::Up));
    EXPECT_EQ(d.next(false), std::nullopt);  // half a character
    d.feed("\xad\r");
    EXPECT_EQ(d.next(false), char_key(U'\u4e2d'));
    EXPECT_EQ(d.next(false), special_key(Key::Enter));
    EXPECT_FALSE(d.has_pending_bytes());
}

TEST(Styled, WrapsOnlyStyledText) {
    EXPECT_EQ(styled("x", kPlain), "x");
    EXPECT_EQ(styled("x", {kRed, false}), "\x1b[38;5;9mx\x1b[0m");
    EXPECT_EQ(styled("x", {kCyan, true}), "\x1b[1;38;5;14mx\x1b[0m");
    EXPECT_EQ(styled("x", {std::nullopt, true}), "\x1b[1mx\x1b[0m");
}

TEST(Styled, WithoutColoursOnlyBoldRemains) {
    // set_colours is process-wide, so the test switches colours back on before it ends; otherwise
    // later tests would see no colour codes.
    set_colours(false);
    EXPECT_EQ(styled("x", {kRed, false}), "x");
    EXPECT_EQ(styled("x", {kCyan, true}), "\x1b[1mx\x1b[0m");
    MemoryTerminal t;
    t.print_styled("> ", {kCyan, false});
    EXPECT_EQ(t.pending_output(), "> ");
    set_colours(true);
    EXPECT_EQ(styled("x", {kRed, false}), "\x1b[38;5;9mx\x1b[0m");
}

TEST(MemoryTerminalOutput, BuffersUntilFlushAndWritesOnce) {
    MemoryTerminal t;
    // Traced into the expected output: column 0 becomes "\x1b[1G" because the sequence counts from
    // 1, move_up(0) adds nothing, and move_up(3) adds "\x1b[3A".
    t.move_to_column(0);
    t.move_up(0);
    t.move_up(3);
    t.clear_line();
    t.clear_to_end_of_line();
    t.clear_to_end_of_screen();
    t.print_styled("> ", {kCyan, false});
    t.print("hi");
    t.show_cursor();
    EXPECT_TRUE(t.output().empty());
    ASSERT_TRUE(t.flush());
    ASSERT_EQ(t.writes().size(), 1u);
    EXPECT_EQ(t.output(), "\x1b[1G\x1b[3A\x1b[2K\x1b[K\x1b[J\x1b[38;5;14m> \x1b[0mhi\x1b[?25h");
    // With nothing buffered, flush still reports success but performs no write, so the count stays
    // at one.
    ASSERT_TRUE(t.flush());  // nothing buffered: no write at all
    EXPECT_EQ(t.writes().size(), 1u);
}

TEST(MemoryTerminalOutput, FailedWriteIsReportedAndBufferDropped) {
    MemoryTerminal t;
    // A failed write makes flush return false, and the buffered text is discarded rather than kept
    // for a retry.
    t.fail_writes(true);
    t.print("x");
    EXPECT_FALSE(t.flush());
    EXPECT_TRUE(t.pending_output().empty());
}

// --- the real terminal, on a pseudo-terminal -------------------------------

class Pty : public ::testing::Test {
protected:
    // Each test gets a fresh pty pair sized 80 columns by 24 rows, and the slave serves as the
    // terminal under test.
    void SetUp() override {
        struct winsize ws {};
        ws.ws_col = 80;
        ws.ws_row = 24;
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    }
    void TearDown() override {
        ::close(master_);
        ::close(slave_);
    }
    // Bytes written to the master arrive as input on the slave, as if typed.
    void type(std::string_view bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Drains the master until it has been quiet for 100 ms and returns everything the slave side
    // wrote.
    std::string read_master() {
        std::string out;
        char buf[4096];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(Pty, RawModeOnAndOffRestoresTheSettings) {
    struct termios before {};
    ASSERT_EQ(::tcgetattr(slave_, &before), 0);
    // Confirms the pty starts in canonical mode, so the later comparisons detect a real change.
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        PosixTerminal t(slave_, slave_);
        ASSERT_TRUE(t.enable_raw_mode());
        struct termios raw {};
        ::tcgetattr(slave_, &raw);
        EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(raw.c_oflag & OPOST);
        ASSERT_TRUE(t.disable_raw_mode());
        struct termios after {};
        ::tcgetattr(slave_, &after);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        // On again, then restore() gives the original settings back too.
        ASSERT_TRUE(t.enable_raw_mode());
        t.restore();
        ::tcgetattr(slave_, &after);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
    }
    // The reset-attributes and show-cursor text appears only once, even though restore() ran and
    // the terminal was then destroyed.
    EXPECT_EQ(read_master(), "\x1b[0m\x1b[?25h");
}

TEST_F(Pty, DestructorLeavesRawMode) {
    {
        PosixTerminal t(slave_, slave_);
        ASSERT_TRUE(t.enable_raw_mode());
    }
    struct termios after {};
    ::tcgetattr(slave_, &after);
    EXPECT_TRUE(after.c_lflag & ICANON);
}

TEST_F(Pty, ReadsKeysAndTimesOut) {
    PosixTerminal t(slave_, slave_);
    ASSERT_TRUE(t.enable_raw_mode());
    auto idle = t.poll(5ms);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);

    // One burst holds a letter, an arrow, Ctrl+C, a three-byte character and a trailing lone Esc;
    // with ISIG cleared, "\x03" is read as a key instead of raising SIGINT, and the final Esc must
    // come out as Esc once nothing follows it.
    type("h\x1b[A\x03\xe4\xb8\xad\x1b");
    auto ready = t.poll(500ms);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready);
    const KeyEvent want[] = {char_key(U'h'), special_key(Key::Up), char_key(U'c', kCtrl),
                             char_key(U'\u4e2d'), special_key(Key::Esc)};
    for (const auto& w : want) {
        auto ev = t.read_event();
        ASSERT_TRUE(ev);
        EXPECT_EQ(std::get<KeyEvent>(*ev), w);
    }
    EXPECT_FALSE(*t.poll(0ms));
}

TEST_F(Pty, SplitEscapeSequenceWithinGraceIsOneKey) {
    PosixTerminal t(slave_, slave_);
    ASSERT_TRUE(t.enable_raw_mode());
    type("\x1b");
    // The rest of the Down sequence is typed 2 ms after the Esc, so it can land while the decoder
    // is still waiting for the sequence to finish.
    std::thread later([&] {
        std::this_thread::sleep_for(2ms);
        type("[B");
    });
    auto ev = t.read_event();
    later.join();
    ASSERT_TRUE(ev);
    auto key = std::get<KeyEvent>(*ev);
    // Either the whole sequence made it within the grace period or the Esc
    // stood alone; never stray '[' 'B' characters after a Down.
    if (key == special_key(Key::Esc)) {
        auto rest = t.read_event();
        ASSERT_TRUE(rest);
        EXPECT_EQ(std::get<KeyEvent>(*rest), char_key(U'[', kAlt)) << "unexpected split";
    } else {
        EXPECT_EQ(key, special_key(Key::Down));
    }
}

TEST_F(Pty, ResizeArrivesAsAnEvent) {
    PosixTerminal t(slave_, slave_);
    struct winsize ws {};
    ws.ws_col = 70;
    ws.ws_row = 20;
    // Setting the size on the master changes what the slave reports, and SIGWINCH is raised by
    // hand because the kernel signals only the terminal's foreground process group, which this
    // process need not be.
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    ::raise(SIGWINCH);
    auto ready = t.poll(500ms);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready);
    auto ev = t.read_event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<ResizeEvent>(*ev), (ResizeEvent{70, 20}));
    // The new size is visible through size() as well as in the event.
    EXPECT_EQ(*t.size(), (Size{70, 20}));
}

TEST_F(Pty, FlushIsOneWriteOfEverything) {
    PosixTerminal t(slave_, slave_);
    ASSERT_TRUE(t.enable_raw_mode());
    t.print("\rline\n");
    t.print_styled("red", {kRed, false});
    EXPECT_EQ(read_master(), "");
    ASSERT_TRUE(t.flush());
    // Nothing reached the master before flush; afterwards plain and styled text arrive together,
    // and the line feed is not turned into CR LF because raw mode clears OPOST.
    EXPECT_EQ(read_master(), "\rline\n\x1b[38;5;9mred\x1b[0m");
}

TEST(PosixTerminalInput, EndOfInputIsReadyAndThenAnError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    ::close(fds[1]);
    // A pipe whose write end is already closed serves as both input and output, so the input is at
    // its end after one byte.
    PosixTerminal t(fds[0], fds[0]);
    // The key before the end still arrives; after it, poll says "ready" at
    // once and read_event fails, rather than poll timing out forever.
    ASSERT_TRUE(*t.poll(100ms));
    EXPECT_EQ(std::get<KeyEvent>(*t.read_event()), char_key(U'a'));
    ASSERT_TRUE(*t.poll(100ms));
    EXPECT_FALSE(t.read_event());
    EXPECT_TRUE(*t.poll(0ms));
    ::close(fds[0]);
}

TEST(QuerySize, FailsOnSomethingThatIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe has no window size, so query_size returns an error instead of a size.
    EXPECT_FALSE(query_size(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace vantor_bet::bin::client::terminal
