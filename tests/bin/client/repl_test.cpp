// The shell against an in-memory terminal, a scripted server stream and a
// real store file in a temporary folder.
#include "client/repl.hpp"

#include "client/database.hpp"
#include "client/games/manager.hpp"
#include "crash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantor_bet::bin::client::repl {
namespace {

namespace fs = std::filesystem;
namespace db = vantor_bet::client::database;
using protocol::IoError;
using terminal::char_key;
using terminal::Key;
using terminal::KeyEvent;
using terminal::KeyKind;
using terminal::MemoryTerminal;
using terminal::ResizeEvent;
using terminal::special_key;
using ::testing::HasSubstr;
using ::testing::Not;

// Colour sequences the shell wraps styled lines in, each closed by RESET. MARKER is the prompt
// marker, two visible columns wide.
const std::string RED = "\x1b[38;5;9m";
const std::string GREEN = "\x1b[38;5;10m";
const std::string CYAN_BOLD = "\x1b[1;38;5;14m";
const std::string RESET = "\x1b[0m";
const std::string MARKER = "\x1b[38;5;14m> \x1b[0m";

// What the fake server hands out and what it was sent.
struct FakeServer {
    // Every line passed to write_line, in order.
    std::vector<std::string> written;
    // read_line results: a line, nullopt for "closed by the server", or an error.
    std::deque<std::expected<std::optional<std::string>, IoError>> replies;
    // read_available_line results.
    std::deque<std::expected<std::optional<std::string>, IoError>> pushed;
    // Goes up when a FakeStream is built and down when one is destroyed, so 0 shows the shell has
    // dropped its stream.
    int open_streams = 0;
    std::vector<std::chrono::steady_clock::time_point> deadlines;  // of each read_line

    void reply(std::string line) { replies.emplace_back(std::optional<std::string>(std::move(line))); }
};

// Server stream backed by a shared FakeServer, so the test can still inspect the server after the
// shell has destroyed the stream.
class FakeStream final : public ServerStream {
public:
    explicit FakeStream(std::shared_ptr<FakeServer> server) : server_(std::move(server)) {
        ++server_->open_streams;
    }
    ~FakeStream() override { --server_->open_streams; }

    std::expected<void, IoError> write_line(std::string_view text) override {
        server_->written.emplace_back(text);
        return {};
    }
    std::expected<std::size_t, IoError> read_line(
        std::string& out, std::chrono::steady_clock::time_point deadline) override {
        // Every call records its deadline, even when no reply is queued.
        server_->deadlines.push_back(deadline);
        // An empty queue reads as a time-out rather than blocking.
        if (server_->replies.empty()) return std::unexpected(IoError::timed_out("timed out"));
        auto r = std::move(server_->replies.front());
        server_->replies.pop_front();
        if (!r) return std::unexpected(r.error());
        // A queued nullopt reads as the end of the stream: 0 bytes.
        if (!*r) return 0;
        // Appends the line and a newline and returns that count: a queued "PONG" adds 5 bytes.
        out += **r + "\n";
        return (*r)->size() + 1;
    }
    std::expected<std::optional<std::string>, IoError> read_available_line() override {
        // An empty optional means no line is waiting.
        if (server_->pushed.empty()) return std::optional<std::string>();
        auto r = std::move(server_->pushed.front());
        server_->pushed.pop_front();
        return r;
    }

private:
    std::shared_ptr<FakeServer> server_;
};

// Hex SHA-256 of text from the system sha256sum tool, cut to its first 64 characters so the file
// marker after the digest is dropped. The tests compare it with the digest the shell sends and
// saves. If the command cannot start, the result is empty.
std::string sha256_hex(const std::string& text) {
    std::string cmd = "printf '%s' '" + text + "' | sha256sum";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[128] = {};
    std::string out;
    if (p) {
        if (std::fgets(buf, sizeof buf, p)) out = buf;
        ::pclose(p);
    }
    return out.substr(0, 64);
}

// Counts matches that may overlap, because each search resumes one byte after the last hit:
// count("aaa", "aa") is 2.
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1))
        ++n;
    return n;
}

// Wraps a single effect in an Effects list for apply_effects.
core::Effects one(core::Effect e) {
    core::Effects effects;
    effects.push_back(std::move(e));
    return effects;
}

class Shell : public ::testing::Test {
protected:
    // Each test gets its own mkdtemp folder, with XDG_CONFIG_HOME pointed inside it.
    void SetUp() override {
        char tmpl[] = "/tmp/vb-shell-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        server_ = std::make_shared<FakeServer>();
    }
    // The shell is destroyed before the folder is removed, so its store file is closed first.
    void TearDown() override {
        state_.reset();
        fs::remove_all(dir_);
    }

    // Builds the shell over the memory terminal at the given size, with its store in the temporary
    // folder. Sleeps are recorded, not waited. The connector logs each address and saved_login
    // flag and fails with connect_error_ when that is set. Otherwise it prints a connected line
    // and returns a FakeStream, login_as_ only when saved_login is on, and presented_.
    ClientState& make(terminal::Size size = {80, 24}) {
        term_.set_size(size);
        ShellOptions options;
        options.db_path = (dir_ / "client.db").string();
        options.install_process_hooks = false;
        options.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
        options.connector = [this](const std::string& address, SQLite::Database&,
                                   const std::function<void(std::string_view)>& print,
                                   bool saved_login) -> std::expected<ConnectOutcome, std::string> {
            attempts_.push_back(address);
            saved_logins_.push_back(saved_login);
            if (connect_error_) return std::unexpected(*connect_error_);
            print("\r\n\rConnected to " + address + " with ping delay: 1.0ms (TLS)\n");
            return ConnectOutcome{std::make_unique<FakeStream>(server_),
                                  saved_login ? login_as_ : std::nullopt, presented_};
        };
        auto created = ClientState::create(term_, std::move(options));
        EXPECT_TRUE(created) << (created ? "" : created.error());
        state_ = std::move(*created);
        return *state_;
    }

    // Connected to 127.0.0.1:11525, optionally logged in, output cleared.
    ClientState& connected(std::optional<std::string> user = std::nullopt) {
        // Leaves the shell connected to the default address with the output cleared, so a test
        // compares only what follows.
        login_as_ = std::move(user);
        ClientState& s = make();
        s.connect_to("127.0.0.1:11525");
        term_.clear_output();
        return s;
    }

    // Pins the host in the store the shell itself opened.
    void pin(const std::string& host, const std::string& fingerprint) {
        ASSERT_TRUE(db::save_fingerprint(state_->db(), host, fingerprint));
    }

    fs::path dir_;
    MemoryTerminal term_;
    std::shared_ptr<FakeServer> server_;
    std::unique_ptr<ClientState> state_;
    std::vector<std::string> attempts_;
    std::vector<bool> saved_logins_;
    std::optional<std::string> presented_;  // the fingerprint an unsafe connection reports
    std::optional<std::string> connect_error_;
    std::optional<std::string> login_as_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

// --- pure pieces -------------------------------------------------------------

TEST(MapKey, TableOfKeyPresses) {
    // Ctrl+C and Ctrl+D both interrupt. With Shift added, and for other Ctrl or Alt letters, the
    // plain character comes through. Releases, repeats and keys with no core code give nothing.
    struct Case {
        const char* name;
        KeyEvent event;
        std::optional<core::KeyCode> want;
    };
    using terminal::kAlt;
    using terminal::kCtrl;
    using terminal::kShift;
    const Case cases[] = {
        {"Enter", special_key(Key::Enter), core::key::Enter},
        {"Backspace", special_key(Key::Backspace), core::key::Backspace},
        {"Up", special_key(Key::Up), core::key::Up},
        {"Down", special_key(Key::Down), core::key::Down},
        {"Left", special_key(Key::Left), core::key::Left},
        {"Right", special_key(Key::Right), core::key::Right},
        {"Tab", special_key(Key::Tab), core::key::Tab},
        {"Esc", special_key(Key::Esc), core::key::Esc},
        {"Ctrl+C", char_key(U'c', kCtrl), core::key::Interrupt},
        {"Ctrl+D", char_key(U'd', kCtrl), core::key::Interrupt},
        {"Ctrl+Shift+C", char_key(U'C', kCtrl | kShift), U'C'},
        {"Ctrl+A", char_key(U'a', kCtrl), U'a'},
        {"Alt+X", char_key(U'x', kAlt), U'x'},
        {"Alt+C", char_key(U'c', kAlt), U'c'},
        {"CJK", char_key(U'\u4e2d'), 0x4e2d},
        {"release", KeyEvent{Key::Char, U'a', 0, KeyKind::Release}, std::nullopt},
        {"repeat", KeyEvent{Key::Enter, 0, 0, KeyKind::Repeat}, std::nullopt},
        {"Home", special_key(Key::Home), std::nullopt},
        {"End", special_key(Key::End), std::nullopt},
        {"PageUp", special_key(Key::PageUp), std::nullopt},
        {"Delete", special_key(Key::Delete), std::nullopt},
        {"Insert", special_key(Key::Insert), std::nullopt},
        {"Shift+Tab", special_key(Key::BackTab, kShift), std::nullopt},
        {"F5", KeyEvent{Key::Function, 5, 0, KeyKind::Press}, std::nullopt},
        {"unknown", special_key(Key::Unknown), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(map_key(c.event), c.want) << c.name;
}

// Red rules are tried before green, so a line containing "failed" is red even when it also says
// "Logged in as". Matching is case-sensitive, so lower-case "error" and capital "Failed" stay
// plain.
TEST(PrintStyle, FirstMatchingRuleWins) {
    using terminal::Style;
    const Style red{terminal::kRed, false}, green{terminal::kGreen, false},
        heading{terminal::kCyan, true};
    EXPECT_EQ(print_style("ERROR Not connected"), red);
    EXPECT_EQ(print_style("Authentication failed: bad"), red);
    EXPECT_EQ(print_style("Logged in as failed-user"), red);  // "failed" wins over green
    EXPECT_EQ(print_style("Logged in as alice"), green);
    EXPECT_EQ(print_style("Successfully registered as bob"), green);
    EXPECT_EQ(print_style("Available games:"), heading);
    EXPECT_EQ(print_style("Available commands:"), heading);
    EXPECT_EQ(print_style("Remembered hosts:"), heading);
    EXPECT_EQ(print_style("error in lower case"), terminal::kPlain);
    EXPECT_EQ(print_style("Failed to connect"), terminal::kPlain);
}

// Unicode spaces such as NBSP and the ideographic space are trimmed too, while a CJK letter is
// kept; trim_end cuts only the right end.
TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim("  alice  "), "alice");
    EXPECT_EQ(trim("\t\r\nx y\n"), "x y");
    EXPECT_EQ(trim("\xc2\xa0" "bob" "\xe3\x80\x80"), "bob");  // NBSP, ideographic space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim_end("  a \r\n"), "  a");
    EXPECT_EQ(trim("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

// A set value is used as given, even when it is empty, while a value that is not valid UTF-8 falls
// back to client.db. The variable is unset at the end so later tests see the default.
TEST(StorePath, EnvironmentOrDefault) {
    ::unsetenv("CLIENT_DB");
    EXPECT_EQ(store_path_from_environment(), "client.db");
    ::setenv("CLIENT_DB", "/tmp/elsewhere.db", 1);
    EXPECT_EQ(store_path_from_environment(), "/tmp/elsewhere.db");
    ::setenv("CLIENT_DB", "", 1);
    EXPECT_EQ(store_path_from_environment(), "");
    ::setenv("CLIENT_DB", "/tmp/\xff.db", 1);  // not UTF-8
    EXPECT_EQ(store_path_from_environment(), "client.db");
    ::unsetenv("CLIENT_DB");
}

// --- start-up ----------------------------------------------------------------

TEST_F(Shell, StartsWithTheDefaultHostOrTheMostRecentOne) {
    // An empty store starts at the default address. After a host is saved, a new shell over the
    // same store starts there.
    EXPECT_EQ(make().current_host(), "127.0.0.1:11525");
    EXPECT_TRUE(fs::exists(dir_ / "client.db"));
    db::save_host(state_->db(), "10.0.0.1:7");
    state_.reset();
    EXPECT_EQ(make().current_host(), "10.0.0.1:7");
}

// A store file that is not a database makes create fail with an error that names the file.
TEST_F(Shell, RefusesAStoreThatIsNotADatabase) {
    {
        std::FILE* f = std::fopen((dir_ / "client.db").c_str(), "w");
        std::fputs("this is not a database, just some text long enough to matter\n", f);
        std::fclose(f);
    }
    ShellOptions options;
    options.db_path = (dir_ / "client.db").string();
    auto created = ClientState::create(term_, std::move(options));
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error(), HasSubstr("client.db"));
}

// --- printing and the prompt -------------------------------------------------

TEST_F(Shell, EmptyEffectListDoesNothing) {
    // apply_effects returns true only when told to quit; an empty list returns false and writes
    // nothing.
    ClientState& s = make();
    EXPECT_FALSE(s.apply_effects({}));
    EXPECT_EQ(term_.output(), "");
}

// Each line goes out as a carriage return, the text and a newline. Styled lines are wrapped in
// their colour and RESET, and the whole Print goes out in a single write.
TEST_F(Shell, PrintColoursEachLineAndEndsItWithCrLf) {
    ClientState& s = make();
    EXPECT_FALSE(s.apply_effects(one(core::Print{
        {"ERROR Not connected", "a line that failed here", "Logged in as x", "Available games:",
         "error: lower", "plain"}})));
    EXPECT_EQ(term_.output(), "\r" + RED + "ERROR Not connected" + RESET + "\n" + "\r" + RED +
                                  "a line that failed here" + RESET + "\n" + "\r" + GREEN +
                                  "Logged in as x" + RESET + "\n" + "\r" + CYAN_BOLD +
                                  "Available games:" + RESET + "\n" +
                                  "\rerror: lower\n\rplain\n");
    EXPECT_EQ(term_.writes().size(), 1u);  // one write for the whole effect
}

// The column escape is one more than the Prompt's first field: 6 gives column 7, after the
// two-column marker and "help". Because text was typed, the next Print starts with a newline so
// the typed line stays on screen, and prompt_shown is cleared.
TEST_F(Shell, PromptWithTypedTextStaysAboveOutput) {
    ClientState& s = make();
    s.apply_effects(one(core::Prompt{6, "help"}));
    EXPECT_EQ(term_.output(), "\x1b[1G\x1b[2K" + MARKER + "help\x1b[7G");
    EXPECT_EQ(s.prompt_shown(), "help");
    term_.clear_output();
    s.apply_effects(one(core::Print{{"out"}}));
    EXPECT_EQ(term_.output(), "\r\n\rout\n");
    EXPECT_EQ(s.prompt_shown(), "");
    // A Print with no lines still moves past the typed line.
    s.apply_effects(one(core::Prompt{3, "x"}));
    term_.clear_output();
    s.apply_effects(one(core::Print{}));
    EXPECT_EQ(term_.output(), "\r\n");
}

// The bare marker, with the cursor at column 3, is overwritten: the Print starts with a carriage
// return only.
TEST_F(Shell, EmptyPromptIsOverwrittenByOutput) {
    ClientState& s = make();
    s.apply_prompt();
    EXPECT_EQ(term_.output(), "\x1b[1G\x1b[2K" + MARKER + "\x1b[3G");
    term_.clear_output();
    s.apply_effects(one(core::Print{{"out"}}));
    EXPECT_EQ(term_.output(), "\rout\n");
}

// Effects after Quit are not applied. The two-row board is cleared by moving up one row and
// erasing, which leaves the height at 0.
TEST_F(Shell, QuitStopsAtOnceAndLeavesTheBoardBehind) {
    ClientState& s = make();
    s.draw_region(std::vector<std::string>{"=== SLOTS ===", "row"});
    term_.clear_output();
    core::Effects effects;
    effects.push_back(core::Quit{});
    effects.push_back(core::Print{{"never"}});
    EXPECT_TRUE(s.apply_effects(std::move(effects)));
    EXPECT_EQ(term_.output(), "\x1b[1G\x1b[1A\x1b[J\r\n");
    EXPECT_EQ(s.region_height(), 0u);
}

// --- the event loop ----------------------------------------------------------

TEST_F(Shell, RunTypesCommandsAndRestoresOnQuit) {
    // The key release between typed characters is ignored. After each key the prompt is redrawn
    // with the cursor just past the text, so "h" puts it at column 4. On quit the terminal leaves
    // raw mode once, and the output ends by resetting colours and showing the cursor.
    ClientState& s = make();
    term_.push_input("he");
    term_.push_key(KeyEvent{Key::Char, U'z', 0, KeyKind::Release});  // ignored
    term_.push_input("lp\rquit\r");
    s.run();
    const std::string& out = term_.output();
    EXPECT_THAT(out, HasSubstr(MARKER + "h\x1b[4G"));
    EXPECT_THAT(out, HasSubstr(MARKER + "he\x1b[5G"));
    EXPECT_THAT(out, Not(HasSubstr("hez")));
    // The typed line stays; the help heading follows it.
    EXPECT_THAT(out, HasSubstr(MARKER + "help\x1b[7G\r\n\r" + CYAN_BOLD + "Available commands:"));
    EXPECT_THAT(out, HasSubstr(MARKER + "quit\x1b[7G\r\n"));
    EXPECT_FALSE(term_.raw());
    EXPECT_EQ(term_.restore_count(), 1);
    EXPECT_TRUE(s.terminal_restored()->restored());
    EXPECT_TRUE(out.ends_with("\x1b[0m\x1b[?25h"));
}

// Three failing polls do not stop the loop; the fourth poll finds Ctrl+C and the shell quits.
TEST_F(Shell, InterruptKeyQuitsAndPollErrorsAreIgnored) {
    ClientState& s = make();
    term_.fail_next_polls(3);
    term_.push_input("\x03");
    s.run();
    EXPECT_EQ(term_.restore_count(), 1);
    EXPECT_GE(term_.polls(), 4);
}

// Starting at 80x24, the resizes warn for 70x20, 75x20 and 70x20 again. The same size a second
// time adds nothing, a size that fits adds nothing, and going back to 70x20 after a fitting size
// warns once more.
TEST_F(Shell, SizeWarningOncePerSizeWithoutAGame) {
    ClientState& s = make();
    for (ResizeEvent r : {ResizeEvent{70, 20}, ResizeEvent{70, 20}, ResizeEvent{75, 20},
                          ResizeEvent{100, 40}, ResizeEvent{70, 20}})
        term_.push(r);
    term_.on_idle = [](MemoryTerminal& t, int idle) {
        if (idle == 3) t.push_input("quit\r");
    };
    s.run();
    const std::string& out = term_.output();
    EXPECT_EQ(count(out, "WARNING: terminal is 70x20"), 2u);
    EXPECT_EQ(count(out, "WARNING: terminal is 75x20"), 1u);
    EXPECT_EQ(count(out, "WARNING: terminal is 100x40"), 0u);
    EXPECT_THAT(out, HasSubstr(MARKER + "\x1b[3G\rWARNING: terminal is 70x20; Vantor needs at least 80x24. "
                               "Resize to fit.\n"));
}

// After a size warning the prompt is drawn again.
TEST_F(Shell, SizeWarningIsFollowedByThePrompt) {
    ClientState& s = make();
    term_.push(ResizeEvent{70, 20});
    term_.on_idle = [](MemoryTerminal& t, int idle) {
        if (idle == 2) t.push_input("quit\r");
    };
    s.run();
    EXPECT_THAT(term_.output(), HasSubstr("Resize to fit.\n\x1b[1G\x1b[2K" + MARKER + "\x1b[3G"));
}

// Both shells start at 70x20. A resize to 100x40 that arrives while a line is read or the wheel
// turns still updates the size, so the board drawn afterwards carries no warning.
TEST_F(Shell, ResizesDuringALineReaderOrTheWheelAreKept) {
    const std::string warning = "WARNING: terminal is";
    {
        ClientState& s = make({70, 20});
        term_.push(ResizeEvent{100, 40});
        term_.push_input("bob\r");
        EXPECT_EQ(s.read_line(), "bob");
        s.draw_region(std::vector<std::string>{"=== SLOTS ==="});
        EXPECT_THAT(term_.output(), Not(HasSubstr(warning)));
    }
    state_.reset();
    ClientState& s = make({70, 20});
    term_.push(ResizeEvent{100, 40});
    s.apply_effects(one(core::AnimateWheel{3, {"=== ROULETTE ==="}}));
    term_.clear_output();
    s.draw_region(std::vector<std::string>{"=== ROULETTE ==="});
    EXPECT_THAT(term_.output(), Not(HasSubstr(warning)));
}

// U+009B typed as a key is shown as the replacement character, and its UTF-8 bytes never reach the
// terminal.
TEST_F(Shell, TypedC1ControlsAreShownDefused) {
    ClientState& s = make();
    term_.push_key(char_key(U'a'));
    term_.push_key(char_key(char32_t{0x9B}));
    term_.push_input("2J");
    term_.on_idle = [](MemoryTerminal& t, int idle) {
        if (idle == 1) t.push_input("\x03");
    };
    s.run();
    EXPECT_THAT(term_.output(), HasSubstr(MARKER + "a\xef\xbf\xbd" "2J"));
    EXPECT_THAT(term_.output(), Not(HasSubstr("\xc2\x9b")));
}

// A failed terminal read ends the process with status 101; EXPECT_EXIT runs the body in a child
// process.
TEST_F(Shell, ReadErrorIsFatal) {
    EXPECT_EXIT(
        {
            ClientState& s = make();
            term_.push_read_error("gone");
            s.run();
        },
        ::testing::ExitedWithCode(101), "");
}

// A failed terminal write ends the process with the same status.
TEST_F(Shell, FailedWriteIsFatal) {
    EXPECT_EXIT(
        {
            ClientState& s = make();
            term_.fail_writes(true);
            s.apply_effects(one(core::Print{{"x"}}));
        },
        ::testing::ExitedWithCode(101), "");
}

// --- requests ----------------------------------------------------------------

TEST_F(Shell, SendWithoutConnection) {
    // Without a stream, the reply is the error text itself.
    ClientState& s = make();
    EXPECT_EQ(s.send_and_read("PING"), "ERROR Not connected");
}

// Lines that start with CRASH_BUSTED, even after leading spaces, are not taken as the reply, and
// reading goes on until PONG, whose trailing spaces and tab are trimmed. All three queued reads
// are used, and only PING is sent.
TEST_F(Shell, PushedLinesAreKeptUntilTheReplyHasArrived) {
    ClientState& s = connected();
    server_->reply("CRASH_BUSTED {}");
    server_->reply("  CRASH_BUSTED {\"x\":1}");
    server_->reply("PONG \t ");
    EXPECT_EQ(s.send_and_read("PING"), "PONG");
    EXPECT_EQ(server_->written, std::vector<std::string>{"PING"});
    EXPECT_TRUE(server_->replies.empty());
    EXPECT_TRUE(s.connected());
}

// A time-out and a would-block both read as a timed-out request. A closed stream or another error
// reads as a lost connection, with an invalid-data message appended. Each one drops the stream, so
// the next request is refused.
TEST_F(Shell, FailedExchangesDropTheConnection) {
    struct Case {
        const char* name;
        std::expected<std::optional<std::string>, IoError> read;
        const char* want;
    };
    const Case cases[] = {
        {"time-out", std::unexpected(IoError::timed_out("t")), "ERROR Request timed out"},
        {"would block", std::unexpected(IoError::would_block("w")), "ERROR Request timed out"},
        {"closed", std::optional<std::string>(), "ERROR Connection lost"},
        {"reset", std::unexpected(IoError::other("reset")), "ERROR Connection lost"},
        {"line too long", std::unexpected(IoError::invalid_data("the server sent a line longer than 1 MiB")),
         "ERROR Connection lost: the server sent a line longer than 1 MiB"},
    };
    for (const auto& c : cases) {
        // A fresh shell for each case, because every case ends disconnected.
        state_.reset();
        ClientState& s = connected();
        server_->replies.push_back(c.read);
        server_->pushed.clear();
        EXPECT_EQ(s.send_and_read("INFO"), c.want) << c.name;
        EXPECT_FALSE(s.connected()) << c.name;
        EXPECT_EQ(server_->open_streams, 0) << c.name;
        EXPECT_EQ(s.send_and_read("INFO"), "ERROR Not connected") << c.name;
    }
}

// Five skipped lines and the reply take six reads, all sharing one deadline set kExchangeTimeout
// after the request started.
TEST_F(Shell, AnExchangeHasOneDeadlineHoweverManyLinesArrive) {
    ClientState& s = connected();
    for (int i = 0; i < 5; ++i) server_->reply("CRASH_BUSTED {}");
    server_->reply("PONG");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(s.send_and_read("PING"), "PONG");
    ASSERT_EQ(server_->deadlines.size(), 6u);
    for (const auto& d : server_->deadlines) EXPECT_EQ(d, server_->deadlines.front());
    EXPECT_GE(server_->deadlines.front(), before + kExchangeTimeout);
    EXPECT_LE(server_->deadlines.front(), std::chrono::steady_clock::now() + kExchangeTimeout);
}

// The text between "\rPong (", 7 characters long, and "ms)\n" is the round trip: digits with one
// decimal, at least three characters as in 1.0.
TEST_F(Shell, PingShowsTheMeasuredRoundTrip) {
    ClientState& s = connected();
    server_->reply("PONG");
    term_.push_input("ping\rquit\r");
    s.run();
    // "\rPong (" digits "." one digit "ms)\n"
    const std::string& out = term_.output();
    auto at = out.find("\rPong (");
    ASSERT_NE(at, std::string::npos) << out;
    auto close = out.find("ms)\n", at);
    ASSERT_NE(close, std::string::npos) << out;
    std::string ms = out.substr(at + 7, close - at - 7);
    ASSERT_GE(ms.size(), 3u) << ms;
    EXPECT_EQ(ms[ms.size() - 2], '.') << ms;
    EXPECT_EQ(ms.find_first_not_of("0123456789."), std::string::npos) << ms;
}

// The hang-up on the first send marks the core disconnected, so the second send is answered
// locally and never written.
TEST_F(Shell, FailedSendTellsTheCoreItIsDisconnected) {
    ClientState& s = connected();
    server_->replies.push_back(std::optional<std::string>());  // the server hangs up
    term_.push_input("send hi\rsend again\rquit\r");
    s.run();
    EXPECT_FALSE(s.core().connected());
    EXPECT_THAT(term_.output(), HasSubstr("Not connected. Use 'connect <ip>:<port>' first."));
    EXPECT_EQ(server_->written, std::vector<std::string>{"hi"});
}

// --- connecting --------------------------------------------------------------

TEST_F(Shell, ConnectSuccessTellsCoreAndStore) {
    // With presented_ empty, the core's fingerprint is the one pinned for the address, and the
    // address becomes the store's last host.
    login_as_ = "alice";
    ClientState& s = make();
    pin("10.1.1.1:5", std::string(64, 'a'));
    s.connect_to("10.1.1.1:5");
    EXPECT_TRUE(s.connected());
    EXPECT_TRUE(s.core().connected());
    EXPECT_EQ(s.core().user(), "alice");
    EXPECT_EQ(s.core().host(), "10.1.1.1:5");
    EXPECT_EQ(s.core().fingerprint(), std::string(64, 'a'));
    EXPECT_EQ(db::get_last_host(s.db()), "10.1.1.1:5");
    EXPECT_EQ(term_.output(), "\r\n\rConnected to 10.1.1.1:5 with ping delay: 1.0ms (TLS)\n");
}

// A failed connect still makes the address current, but it is not saved as the last host.
TEST_F(Shell, ConnectFailureIsPrintedAndKeepsTheAddress) {
    ClientState& s = make();
    connect_error_ = "HOST KEY CHANGED for this server!\nexpected fingerprint: a\x1b[31m";
    s.connect_to("10.9.9.9:1");
    EXPECT_EQ(s.current_host(), "10.9.9.9:1");
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.core().connected());
    // Line breaks become CR LF for raw mode; control characters never reach the terminal.
    EXPECT_EQ(term_.output(),
              "\r\nFailed to connect: HOST KEY CHANGED for this server!\r\nexpected fingerprint: "
              "a\xef\xbf\xbd[31m\n");
    EXPECT_FALSE(db::get_last_host(s.db()));
}

// Every attempt fails through connect_error_, so the shell stays disconnected and each case
// reaches the connector. No address means the current host, localhost and a bare address get port
// 11525, and an address with a port, bracketed IPv6 included, is used as typed.
TEST_F(Shell, InteractiveConnectCompletesTheAddress) {
    struct Case {
        std::optional<std::string> typed;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:11525"},  // the current host
        {"localhost", "127.0.0.1:11525"},
        {"10.0.0.2", "10.0.0.2:11525"},
        {"localhost:9000", "localhost:9000"},
        {"[::1]:7", "[::1]:7"},
    };
    connect_error_ = "refused";
    ClientState& s = make();
    for (const auto& c : cases) {
        s.apply_effects(one(core::Interactive{core::Connect{c.typed}}));
        ASSERT_FALSE(attempts_.empty());
        EXPECT_EQ(attempts_.back(), c.want) << c.typed.value_or("(none)");
    }
}

// The only attempt is the one connected() made.
TEST_F(Shell, InteractiveConnectWhileConnectedIsRefused) {
    ClientState& s = connected();
    s.apply_effects(one(core::Interactive{core::Connect{"10.0.0.3"}}));
    EXPECT_EQ(term_.output(), "\rAlready connected. Disconnect first.\n");
    EXPECT_EQ(s.current_host(), "127.0.0.1:11525");
    EXPECT_EQ(attempts_.size(), 1u);
}

// The stream is destroyed, and the one-row board is erased without moving up.
TEST_F(Shell, DisconnectDropsTheStreamAndTheBoard) {
    ClientState& s = connected();
    s.draw_region(std::vector<std::string>{"=== SLOTS ==="});
    term_.clear_output();
    s.apply_effects(one(core::Disconnect{}));
    EXPECT_FALSE(s.connected());
    EXPECT_EQ(server_->open_streams, 0);
    EXPECT_EQ(term_.output(), "\x1b[1G\x1b[J");
}

// --- interactive commands ----------------------------------------------------

TEST_F(Shell, LoginRetriesUntilCancelled) {
    // The user name is trimmed before it goes into the AUTH line, while the screen echoes it as
    // typed; the password is sent as its SHA-256 hex digest. After a refusal, shown without its
    // ERROR prefix, the shell asks again, and an empty user name ends the loop with no login.
    ClientState& s = connected();
    term_.push_input("  alice  \rpw\r");
    server_->reply("ERROR Invalid credentials");
    term_.push_input("\r");  // empty user name ends it
    s.apply_effects(one(core::Interactive{core::Login{}}));
    ASSERT_EQ(server_->written.size(), 1u);
    EXPECT_EQ(server_->written[0], "AUTH alice " + sha256_hex("pw"));
    EXPECT_EQ(term_.output(), "\x1b[?25h\rUsername:   alice  \r\n\x1b[?25hPassword: **\r\n\r" +
                                  RED + "Authentication failed: Invalid credentials" + RESET +
                                  "\n\rTry again or press Enter to cancel.\n"
                                  "\x1b[?25h\rUsername: \r\n");
    EXPECT_FALSE(s.core().user());
}

// The default address has no pin, so the login succeeds but the credentials are not stored.
TEST_F(Shell, LoginOnAnUnpinnedHostDoesNotSaveCredentials) {
    ClientState& s = connected();
    term_.push_input("alice\rpw\r");
    server_->reply("OK alice");
    s.apply_effects(one(core::Interactive{core::Login{}}));
    EXPECT_THAT(term_.output(),
                HasSubstr("\rCredentials not saved: no verified certificate identity for this "
                          "host.\n\r" + GREEN + "Logged in as alice" + RESET + "\n"));
    EXPECT_EQ(s.core().user(), "alice");
}

// Logout reconnects to the same address with saved_login off, so the server session ends and no
// automatic login follows; one stream stays open.
TEST_F(Shell, LogoutEndsTheServerLoginByReconnecting) {
    ClientState& s = connected("alice");
    term_.push_input("logout\rquit\r");
    s.run();
    EXPECT_EQ(attempts_, (std::vector<std::string>{"127.0.0.1:11525", "127.0.0.1:11525"}));
    EXPECT_EQ(saved_logins_, (std::vector<bool>{true, false}));
    EXPECT_EQ(server_->open_streams, 1);  // the logged-in connection is gone
    EXPECT_TRUE(s.core().connected());
    EXPECT_FALSE(s.core().user());
    EXPECT_THAT(term_.output(), HasSubstr("\rLogged out\n\r\n\rConnected to 127.0.0.1:11525"));
}

// With presented_ set, the presented key replaces the pinned one for the core and as the key
// credentials are saved under.
TEST_F(Shell, UnsafeConnectionsUseThePresentedKey) {
    const std::string pinned(64, 'a'), presented(64, 'b');
    presented_ = presented;
    ClientState& s = make();
    pin("127.0.0.1:11525", pinned);
    s.connect_to("127.0.0.1:11525");
    EXPECT_EQ(s.core().fingerprint(), presented);  // what `info` shows
    term_.push_input("alice\rpw\r");
    server_->reply("OK");
    s.apply_effects(one(core::Interactive{core::Login{}}));
    EXPECT_TRUE(db::get_credentials(s.db(), presented).has_value());
    EXPECT_FALSE(db::get_credentials(s.db(), pinned).has_value());
}

// With a pin in place, the saved password is the digest, not the typed text.
TEST_F(Shell, LoginOnAPinnedHostSavesTheDigest) {
    ClientState& s = connected();
    const std::string fp(64, 'b');
    pin("127.0.0.1:11525", fp);
    term_.push_input("alice\rpw\r");
    server_->reply("OK");
    s.apply_effects(one(core::Interactive{core::Login{}}));
    auto saved = db::get_credentials(s.db(), fp);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->username, "alice");
    EXPECT_EQ(saved->password, sha256_hex("pw"));
    EXPECT_THAT(term_.output(), Not(HasSubstr("Credentials not saved")));
}

// An end of stream on the AUTH reply stops the retry loop. The four key events of "bob\r" stay
// unread, and both shell and core are disconnected.
TEST_F(Shell, LoginStopsWhenTheConnectionBreaks) {
    ClientState& s = connected();
    term_.push_input("alice\rpw\r");
    server_->replies.push_back(std::unexpected(IoError::unexpected_eof("eof")));
    term_.push_input("bob\r");  // must not be read
    s.apply_effects(one(core::Interactive{core::Login{}}));
    EXPECT_THAT(term_.output(), HasSubstr("Authentication failed: Connection lost"));
    EXPECT_THAT(term_.output(), HasSubstr("Try again or press Enter to cancel."));
    EXPECT_EQ(term_.events_left(), 4u);
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.core().connected());  // `connect` works again, `send` says why not
}

// A hang-up during registration also marks the core disconnected.
TEST_F(Shell, RegisterThatLosesTheConnectionTellsTheCore) {
    ClientState& s = connected();
    term_.push_input("carol\rsecret\r");
    server_->replies.push_back(std::optional<std::string>());  // the server hangs up
    s.apply_effects(one(core::Interactive{core::Register{}}));
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.core().connected());
}

// ESC, BEL and the two-byte U+009B in server text each become one replacement character, four in
// all, for login and register failures alike. The third Enter cancels the login retry.
TEST_F(Shell, LoginAndRegisterErrorsReachTheScreenDefused) {
    const std::string evil = "no\x1b[2J\x1b]0;owned\x07\xc2\x9b" "1m";
    const std::string shown = "no\xef\xbf\xbd[2J\xef\xbf\xbd]0;owned\xef\xbf\xbd\xef\xbf\xbd" "1m";
    ClientState& s = connected();
    term_.push_input("alice\rpw\r\r");
    server_->reply("ERROR " + evil);
    s.apply_effects(one(core::Interactive{core::Login{}}));
    EXPECT_THAT(term_.output(), HasSubstr("Authentication failed: " + shown + RESET));

    term_.clear_output();
    term_.push_input("carol\rsecret\r");
    server_->reply("ERROR " + evil);
    s.apply_effects(one(core::Interactive{core::Register{}}));
    EXPECT_THAT(term_.output(), HasSubstr("Registration failed: " + shown + RESET));
}

// Esc at the password prompt cancels before anything is sent.
TEST_F(Shell, LoginCancelledAtThePasswordSendsNothing) {
    ClientState& s = connected();
    term_.push_input("alice\r\x1b");
    s.apply_effects(one(core::Interactive{core::Login{}}));
    EXPECT_TRUE(server_->written.empty());
}

// Only REGISTERED followed by the typed name counts as success. Another name is printed unstyled
// as received, and an unknown reply is printed defused. Registering never logs the user in.
TEST_F(Shell, RegisterOutcomes) {
    struct Case {
        std::string reply;
        std::string want;
    };
    const Case cases[] = {
        {"REGISTERED carol", "\r" + GREEN + "Successfully registered as carol" + RESET + "\n"},
        {"ERROR Username taken", "\r" + RED + "Registration failed: Username taken" + RESET + "\n"},
        {"REGISTERED someone", "\rREGISTERED someone\n"},
        {"WHAT\x1b[2J", "\rWHAT\xef\xbf\xbd[2J\n"},
    };
    for (const auto& c : cases) {
        state_.reset();
        ClientState& s = connected();
        term_.push_input("carol\rsecret\r");
        server_->reply(c.reply);
        s.apply_effects(one(core::Interactive{core::Register{}}));
        EXPECT_EQ(server_->written.back(), "REGISTER carol " + sha256_hex("secret"));
        EXPECT_TRUE(term_.output().ends_with("Password: ******\r\n" + c.want)) << term_.output();
        EXPECT_FALSE(s.core().user());
    }
}

// Without a pin the credentials are refused. Once the host is pinned they are saved as the digest,
// and the message shows the first 16 characters of the fingerprint.
TEST_F(Shell, SetCredNeedsAPinnedKey) {
    ClientState& s = make();
    term_.push_input("dave\rpw\r");
    s.apply_effects(one(core::Interactive{core::SetCred{}}));
    EXPECT_THAT(term_.output(), HasSubstr("\rNo verified certificate for this host. Connect first "
                                          "so its key can be trusted.\n"));

    const std::string fp = "0123456789abcdef" + std::string(48, 'c');
    pin("127.0.0.1:11525", fp);
    term_.clear_output();
    term_.push_input("dave\rpw\r");
    s.apply_effects(one(core::Interactive{core::SetCred{}}));
    EXPECT_THAT(term_.output(), HasSubstr("\rCredentials saved for server 0123456789abcdef (every "
                                          "address with this key).\n"));
    EXPECT_EQ(db::get_credentials(s.db(), fp)->password, sha256_hex("pw"));
}

// Three addresses share one key. Forgetting one address keeps the credentials while another
// address with that key remains, and forgetting the last one removes them too.
TEST_F(Shell, HostsAndForgetHost) {
    ClientState& s = make();
    const std::string fp(64, 'd');
    for (const char* h : {"a:1", "b:2", "c:3"}) pin(h, fp);
    s.apply_effects(one(core::ListHosts{}));
    EXPECT_THAT(term_.output(), HasSubstr("\rRemembered hosts:\n\r  "));
    EXPECT_THAT(term_.output(), HasSubstr("\r  fingerprint: " + fp + "\n"));
    term_.clear_output();

    s.apply_effects(one(core::ForgetHost{"a:1"}));
    EXPECT_THAT(term_.output(), HasSubstr("\rCleared trust for a:1.\n\rStored credentials kept: "
                                          "this server is still reachable as "));
    term_.clear_output();
    s.apply_effects(one(core::ForgetHost{"b:2"}));
    s.apply_effects(one(core::ForgetHost{"c:3"}));
    EXPECT_EQ(term_.output(), "\rCleared trust for b:2.\n\rStored credentials kept: this server is "
                              "still reachable as c:3.\n\rCleared trust and stored credentials for "
                              "c:3.\n");
}

// --- line input --------------------------------------------------------------

TEST_F(Shell, ReadLineEditsByDisplayWidth) {
    // The field starts after "Username: ", which is 10 columns, so after "a" the cursor is at
    // column 12. A backspace redraws from the cursor and clears to the end of the line, and Up and
    // Tab write nothing. The CJK letter is two columns wide: deleting it returns to column 12,
    // deleting "a" to column 11, and the extra backspaces on the empty field write nothing.
    ClientState& s = make();
    term_.push_input("ab\x7f");
    term_.push_key(special_key(Key::Up));
    term_.push_key(special_key(Key::Tab));
    term_.push_input("\xe4\xb8\xad\x7f\x7f\x7f\x7fz\r");
    EXPECT_EQ(s.read_line(), "z");
    EXPECT_EQ(term_.output(),
              "\x1b[?25h\rUsername: ab\x1b[12G\x1b[K\xe4\xb8\xad\x1b[12G\x1b[K\x1b[11G\x1b[Kz\r\n");
}

// One star per character whatever its width, so the CJK letter is one star. After the backspace
// two stars remain and the redraw starts at column 13. The spaces are trimmed from the returned
// password.
TEST_F(Shell, ReadPasswordShowsOneStarPerCharacter) {
    ClientState& s = make();
    term_.push_input(" \xe4\xb8\xad" "a\x7f \r");
    EXPECT_EQ(s.read_password(), "\xe4\xb8\xad");
    EXPECT_EQ(term_.output(), "\x1b[?25hPassword: ***\x1b[13G\x1b[K*\r\n");
}

// Esc returns an empty line and leaves the typed text on screen.
TEST_F(Shell, EscCancelsAReader) {
    ClientState& s = make();
    term_.push_input("abc\x1b");
    EXPECT_EQ(s.read_line(), "");
    EXPECT_TRUE(term_.output().ends_with("abc\r\n"));
}

// Ctrl+C in the line reader and Ctrl+D in the password reader both end the process with status 0.
TEST_F(Shell, CtrlCAtAReaderEndsTheProgramWithStatusZero) {
    EXPECT_EXIT(
        {
            ClientState& s = make();
            term_.push_input("ab\x03");
            (void)s.read_line();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            ClientState& s = make();
            term_.push_input("\x04");
            (void)s.read_password();
        },
        ::testing::ExitedWithCode(0), "");
}

// --- the board region --------------------------------------------------------

TEST_F(Shell, RegionIsDrawnBelowTypedTextAndRedrawnInPlace) {
    // Text had been typed, so the board first moves to a new line, then clears below and draws in
    // one more write. A redraw moves up the old height minus one rows: two for the three-row board
    // and none for a one-row board.
    ClientState& s = make();
    s.apply_effects(one(core::Prompt{6, "play"}));
    term_.clear_output();
    s.draw_region(std::vector<std::string>{"=== SLOTS ===", "| {7} | A |", "Bet: 10"});
    EXPECT_EQ(term_.output(), "\r\n\x1b[1G\x1b[J" + CYAN_BOLD + "=== SLOTS ===" + RESET +
                                  "\r\n| \x1b[1;38;5;11m{7}" + RESET + " | A |\r\nBet: 10");
    EXPECT_EQ(term_.writes().size(), 2u);  // the prompt commit, then the board in one write
    EXPECT_EQ(s.region_height(), 3u);
    term_.clear_output();
    s.draw_region(std::vector<std::string>{"one"});
    EXPECT_EQ(term_.output(), "\x1b[2A\x1b[1G\x1b[Jone");
    term_.clear_output();
    s.draw_region(std::vector<std::string>{"two"});  // height 1: no move up
    EXPECT_EQ(term_.output(), "\x1b[1G\x1b[Jtwo");
}

// 81 columns at width 80 take two rows, and "y" adds one, so the height is 3 and the next redraw
// moves up 2.
TEST_F(Shell, WrappedLinesCountTowardsTheHeight) {
    ClientState& s = make();
    s.draw_region(std::vector<std::string>{std::string(81, 'x'), "y"});
    EXPECT_EQ(s.region_height(), 3u);
    term_.clear_output();
    s.draw_region(std::vector<std::string>{"z"});
    EXPECT_TRUE(term_.output().starts_with("\x1b[2A\x1b[1G\x1b[J")) << term_.output();
    s.clear_region();
    EXPECT_EQ(s.region_height(), 0u);
}

// Below the board the warning is drawn in bold red as part of the region, so its rows count toward
// the height.
TEST_F(Shell, SmallTerminalPutsTheWarningUnderTheBoard) {
    ClientState& s = make({70, 20});
    s.draw_region(std::vector<std::string>{"=== SLOTS ==="});
    EXPECT_TRUE(term_.output().ends_with(
        "\r\n\x1b[1;38;5;9mWARNING: terminal is 70x20; Vantor needs at least 80x24. Resize to "
        "fit.\x1b[0m"))
        << term_.output();
    EXPECT_EQ(s.region_height(), 3u);  // the 71-column warning wraps at 70
}

// Keys typed before the spin are drained. The wheel takes 32 frames, each with a 35 ms sleep and
// one write, then pauses 450 ms before the result, which moves up three rows to replace the last
// frame.
TEST_F(Shell, WheelAnimationTimingFramesAndDrainedInput) {
    ClientState& s = make();
    term_.push_input("xyz");
    s.apply_effects(one(core::AnimateWheel{26, {"=== ROULETTE ===", "Won 35 Kr"}}));
    std::vector<std::chrono::milliseconds> want(32, std::chrono::milliseconds(35));
    want.push_back(std::chrono::milliseconds(450));
    EXPECT_EQ(sleeps_, want);
    EXPECT_EQ(term_.events_left(), 0u);
    EXPECT_EQ(term_.writes().size(), 33u);  // one write per frame, one for the result
    EXPECT_EQ(count(term_.output(), "Spinning..."), 32u);
    EXPECT_TRUE(term_.output().ends_with("\x1b[3A\x1b[1G\x1b[J" + CYAN_BOLD + "=== ROULETTE ===" +
                                         RESET + "\r\n\x1b[1;38;5;10mWon 35 Kr" + RESET));
}

TEST_F(Shell, ReadErrorAfterTheWheelIsFatal) {
    // Once input has ended every poll reports it ready and every read fails.
    EXPECT_EXIT(
        {
            ClientState& s = make();
            for (int i = 0; i < 1000; ++i) term_.push_read_error("end of input");
            s.apply_effects(one(core::AnimateWheel{3, {"=== ROULETTE ==="}}));
        },
        ::testing::ExitedWithCode(101), "");
}

// --- pushed lines during a crash round ---------------------------------------

class CrashShell : public Shell {
protected:
    // A server line made of the verb and the JSON of a round with a bet of 10 and a balance of
    // 990. Only a round that is not running gets a crash point.
    static std::string state_line(const char* verb, const char* phase) {
        crash::CrashState st;
        st.session_id = "s1";
        st.phase = phase;
        st.bet = 10;
        st.balance = 990;
        st.multiplier = 1.0;
        st.potential = 10;
        if (std::string(phase) != "running") st.crash_point = 1.0;
        return std::string(verb) + " " + st.to_json();
    }

    // Logged in, in the crash game, a round running.
    ClientState& running_round() {
        // Typing "play crash" sends a request, which the queued INFO line answers. The running
        // state line then starts the live round.
        ClientState& s = connected("alice");
        server_->reply("INFO alice 1 1000");
        EXPECT_FALSE(s.apply_effects(s.core().handle_key(U'p')));
        for (char c : std::string("lay crash")) (void)s.core().handle_key(static_cast<char32_t>(c));
        EXPECT_FALSE(s.apply_effects(s.core().handle_key(core::key::Enter)));
        auto effects = s.core().handle_async_line(state_line("CRASH_BUSTED", "running"));
        EXPECT_TRUE(effects);
        s.apply_effects(std::move(*effects));
        EXPECT_TRUE(s.core().is_live_game());
        term_.clear_output();
        return s;
    }
};

// The pushed crashed line is read during the loop, so by the second idle poll the round has ended.
TEST_F(CrashShell, PushedLineEndsTheRound) {
    ClientState& s = running_round();
    server_->pushed.emplace_back(std::optional<std::string>(state_line("CRASH_BUSTED", "crashed")));
    bool seen_live = true;
    term_.on_idle = [&](MemoryTerminal& t, int idle) {
        if (idle == 2) {
            seen_live = s.core().is_live_game();
            t.push_input("q");
        }
        if (idle == 4) t.push_input("quit\r");
    };
    s.run();
    EXPECT_FALSE(seen_live);
    EXPECT_TRUE(server_->pushed.empty());
    EXPECT_TRUE(s.core().connected());
}

// The board is wiped by moving up the height minus one rows before clearing.
TEST_F(CrashShell, StrayLineGoesAboveTheBoard) {
    ClientState& s = running_round();
    const std::size_t height = s.region_height();
    server_->pushed.emplace_back(std::optional<std::string>("stray"));
    term_.on_idle = [&](MemoryTerminal& t, int idle) {
        if (idle == 2) t.push_input("\x03");
    };
    s.run();
    const std::string& out = term_.output();
    // The board is wiped first, the line printed, the board drawn again below it.
    const std::string wipe = "\x1b[1G\x1b[" + std::to_string(height - 1) + "A\x1b[J";
    const auto at = out.find(wipe + "\rstray\n\x1b[1G\x1b[J");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("CRASH", at), std::string::npos);
}

// An end of stream while reading pushed lines disconnects without printing any message.
TEST_F(CrashShell, BrokenConnectionWhileDrainingIsSilent) {
    ClientState& s = running_round();
    server_->pushed.emplace_back(std::unexpected(IoError::unexpected_eof("eof")));
    term_.on_idle = [&](MemoryTerminal& t, int idle) {
        if (idle >= 2) t.push_input("\x03");  // Ctrl+C leaves the game, then the program
    };
    s.run();
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.core().connected());
    EXPECT_THAT(term_.output(), Not(HasSubstr("Connection lost")));
}

// Outside a crash round pushed lines are not read, so the queued line is still there.
TEST_F(Shell, ServerLinesWaitOutsideACrashRound) {
    ClientState& s = connected();
    server_->pushed.emplace_back(std::optional<std::string>("stray"));
    term_.on_idle = [](MemoryTerminal& t, int idle) {
        if (idle == 3) t.push_input("quit\r");
    };
    s.run();
    EXPECT_EQ(server_->pushed.size(), 1u);
}

}  // namespace
}  // namespace vantor_bet::bin::client::repl
