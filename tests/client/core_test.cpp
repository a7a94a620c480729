// The client core driven only through its public inputs: keys, reply lines, pushed lines, ticks
// and the connection facts the shell reports. Assertions are on effect lists and board lines.
#include "client/core.hpp"

#include "client/games/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::client::core {

// Readable failure output for effect lists.
std::ostream& operator<<(std::ostream& os, const Effect& effect) {
    // Writes the tag, then each line in quotes with a blank after it, inside braces, so an empty
    // list shows as "tag{}" and a missing or extra line is easy to see in a failed comparison.
    const auto lines = [&os](const char* tag, const std::vector<std::string>& lines) {
        os << tag << "{";
        for (const auto& line : lines) os << "\"" << line << "\" ";
        os << "}";
    };
    // std::visit runs the lambda on whichever alternative the effect holds, and the if-constexpr
    // chain picks the branch from the decayed type at compile time.
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Print>) {
                lines("Print", e.lines);
            } else if constexpr (std::is_same_v<T, DrawBoard>) {
                lines("DrawBoard", e.lines);
            } else if constexpr (std::is_same_v<T, AnimateWheel>) {
                // The cast to int makes the number print as digits even if its type is a
                // character-sized integer.
                os << "AnimateWheel(" << int(e.number) << ") ";
                // The wheel's board lines follow with an empty tag, so the output reads
                // "AnimateWheel(n) {...}".
                lines("", e.lines);
            } else if constexpr (std::is_same_v<T, Prompt>) {
                os << "Prompt(" << e.column << ", \"" << e.text << "\")";
            } else if constexpr (std::is_same_v<T, Send>) {
                os << "Send(\"" << e.line << "\")";
            } else if constexpr (std::is_same_v<T, ForgetHost>) {
                os << "ForgetHost(\"" << e.address << "\")";
            } else if constexpr (std::is_same_v<T, Interactive>) {
                // Prints the index of the command alternative, and adds the address only when the
                // command is a Connect that holds one.
                os << "Interactive(" << e.command.index();
                if (const auto* c = std::get_if<Connect>(&e.command); c && c->address) {
                    os << ", \"" << *c->address << "\"";
                }
                os << ")";
            } else {
                // Alternatives with no branch above, such as Quit, Disconnect, ClearBoard,
                // ListHosts and RecordOutcome, print only the effect's variant index.
                os << "Effect#" << effect.index();
            }
        },
        effect);
    return os;
}

namespace {

using namespace std::chrono_literals;

// The exact text the core prints when a command needs a connection and there is none; the command
// cases compare against it word for word.
constexpr std::string_view NOT_CONNECTED = "Not connected. Use 'connect <ip>:<port>' first.";
// A fixed fingerprint passed to set_host_info; the tests only check that it comes back unchanged
// from fingerprint() and the info command.
constexpr std::string_view FINGERPRINT =
    "5f0c1c0b8a6c3e1f0d9d2b7a4e6f8a1c3b5d7e9f0a2c4e6f8b1d3f5a7c9e0b2d";

// Types ASCII text key by key; returns the effects of the last key.
Effects type(ClientCore& core, std::string_view text) {
    // Keeps only the effects of the final key and drops the earlier ones, so empty text returns an
    // empty list.
    Effects last;
    // Casting to unsigned char before widening keeps bytes above 0x7F from turning into negative
    // key codes.
    for (const char c : text) last = core.handle_key(static_cast<unsigned char>(c));
    return last;
}

// Types the line, then presses Enter; only the Enter effects are returned, because they carry the
// command's result.
Effects submit(ClientCore& core, std::string_view line) {
    (void)type(core, line);
    return core.handle_key(key::Enter);
}

Effects press(ClientCore& core, KeyCode k) {
    return core.handle_key(k);
}

// Builds the usual shape of a command's answer: one Print effect that holds all the lines.
Effects print(std::vector<std::string> lines) {
    return {Print{std::move(lines)}};
}

// Sets the connection facts the shell would report after a successful connect, with no user logged
// in.
ClientCore connected_core() {
    ClientCore core;
    core.set_connected(true);
    // The host and fingerprint that info, forget-host, logout and the disconnect tests expect to
    // see again.
    core.set_host_info("127.0.0.1:11525", std::string(FINGERPRINT));
    return core;
}

ClientCore logged_in_core() {
    ClientCore core = connected_core();
    core.set_logged_in("alice");
    return core;
}

// The lines of the last board drawn by an effect list (DrawBoard or AnimateWheel).
std::vector<std::string> board(const Effects& effects) {
    // Walks the effects from the end, so when one list draws more than once, the most recent board
    // is the one returned.
    for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
        if (const auto* d = std::get_if<DrawBoard>(&*it)) return d->lines;
        if (const auto* w = std::get_if<AnimateWheel>(&*it)) return w->lines;
    }
    // Records a non-fatal failure and lets the test go on with an empty line list.
    ADD_FAILURE() << "no board in the effects";
    return {};
}

// Enters a game the way a player does: play, then the INFO reply with the balance.
ClientCore in_game(std::string_view game, std::int64_t balance = 1000) {
    // Builds on a logged-in core, so the play command passes its connection and login checks.
    ClientCore core = logged_in_core();
    const Effects entered = submit(core, "play " + std::string(game));
    // The play command must end with the INFO request; the reply on the next line answers it.
    EXPECT_EQ(entered.back(), Effect(Send{"INFO"}));
    (void)core.handle_reply("INFO alice 7 " + std::to_string(balance));
    return core;
}

// Builds a crash state in JSON with bet 10, multiplier 1.0 and potential 10. The phase and balance
// are filled in, and extra supplies the crash point and payout. For example,
// crash_state("running") gives a running round with balance 990, no crash point and payout 0.
std::string crash_state(std::string_view phase, std::int64_t balance = 990,
                        std::string_view extra = R"("crash_point":null,"payout":0)") {
    return R"({"session_id":"c-1","phase":")" + std::string(phase) + R"(","bet":10,"balance":)" +
           std::to_string(balance) + R"(,"multiplier":1.0,"potential":10,)" + std::string(extra) +
           R"(,"result":"x"})";
}

// Builds a blackjack state with fixed cards: the player holds AS and 7D for 18, and the dealer
// shows KH plus a hidden card for 10. actions is pasted into the JSON array as it is, so callers
// pass names already quoted, such as "hit","stand".
std::string blackjack_state(std::string_view phase, std::string_view actions,
                            std::string_view result = "playing", std::uint64_t winnings = 0) {
    return R"({"session_id":"b-1","phase":")" + std::string(phase) +
           R"(","player":["AS","7D"],"dealer":["KH","?"],"player_total":18,"dealer_total":10,)"
           R"("bet":10,"base_bet":10,"balance":990,"actions":[)" +
           std::string(actions) + R"(],"result":")" + std::string(result) + R"(","winnings":)" +
           std::to_string(winnings) + "}";
}

// ---------------------------------------------------------------------------------------------
// Fresh core and connection facts

TEST(ClientCoreState, FreshCoreShowsAnEmptyPromptAndNoBoard) {
    // A fresh core has nothing to draw, tick or refresh; only the prompt exists.
    ClientCore core;
    // The prompt column starts at 2 for an empty line and moves right by the display width of the
    // text typed.
    EXPECT_EQ(core.prompt_effect(), std::optional<Effect>(Prompt{2, ""}));
    EXPECT_FALSE(core.board_lines().has_value());
    EXPECT_TRUE(core.refresh_board().empty());
    EXPECT_TRUE(core.tick().empty());
    EXPECT_TRUE(core.tick_at(5s).empty());
    EXPECT_FALSE(core.is_live_game());
}

// Dropping the connection clears what the server held (the login and the reply being awaited), but
// keeps what the client learned about the host and the balance.
TEST(ClientCoreState, DisconnectingForgetsUserAndAwaitedReplyButKeepsHostAndBalance) {
    ClientCore core = logged_in_core();
    core.set_balance(120);
    // Reporting the connection again while already connected keeps the user, as the next check
    // shows.
    core.set_connected(true);
    EXPECT_EQ(core.user(), "alice");

    (void)submit(core, "ping");
    // Taking the connection away clears the user and the awaited reply in a single step.
    core.set_connected(false);
    EXPECT_FALSE(core.user().has_value());
    EXPECT_EQ(core.host(), "127.0.0.1:11525");
    EXPECT_EQ(core.fingerprint(), std::string(FINGERPRINT));
    EXPECT_EQ(core.balance(), 120);
    // The awaited PONG is forgotten: a late reply is printed as it came.
    EXPECT_EQ(core.handle_reply("PONG"), print({"PONG"}));
}

// ---------------------------------------------------------------------------------------------
// Line editing, history and completion

TEST(CommandLine, TypingAndBackspaceEditWholeCharacters) {
    // The column is 2 plus the display width: 'a' gives 3, 'é' takes two bytes but one column and
    // gives 4, and '中' takes two columns and gives 6.
    ClientCore core;
    EXPECT_EQ(press(core, 'a'), (Effects{Prompt{3, "a"}}));
    // The key is a code point; the core stores it on the line as UTF-8 bytes.
    EXPECT_EQ(press(core, U'é'), (Effects{Prompt{4, "a\xC3\xA9"}}));
    // A wide ideograph takes two columns.
    EXPECT_EQ(press(core, U'中'), (Effects{Prompt{6, "a\xC3\xA9\xE4\xB8\xAD"}}));
    // Backspace removes a whole UTF-8 sequence, so the columns step back 6, 4, 3, 2, matching the
    // widths added.
    EXPECT_EQ(press(core, key::Backspace), (Effects{Prompt{4, "a\xC3\xA9"}}));
    EXPECT_EQ(press(core, key::Backspace), (Effects{Prompt{3, "a"}}));
    EXPECT_EQ(press(core, key::Backspace), (Effects{Prompt{2, ""}}));
    // Backspace on an empty line still redraws the prompt instead of returning nothing.
    EXPECT_EQ(press(core, key::Backspace), (Effects{Prompt{2, ""}}));
}

TEST(CommandLine, KeysWithoutMeaningAtThePromptDoNothing) {
    ClientCore core;
    (void)type(core, "ab");
    // 0xD800 is a surrogate and 0x110009 lies above U+10FFFF, so neither is a Unicode scalar
    // value. Both are ignored, like the arrows and Esc at the prompt.
    for (const KeyCode k : {key::Left, key::Right, key::Esc, KeyCode{0xD800}, KeyCode{0x110009}}) {
        EXPECT_TRUE(press(core, k).empty()) << k;
    }
    EXPECT_EQ(core.input(), "ab");
    // Interrupt quits even when text is on the line; nothing is submitted.
    EXPECT_EQ(press(core, key::Interrupt), Effects{Quit{}});
}

TEST(CommandLine, BlankLinesAreNeitherRunNorRecorded) {
    ClientCore core;
    // A line that is empty or only blanks yields no effects, is cleared, and is not added to the
    // history.
    EXPECT_TRUE(submit(core, "").empty());
    EXPECT_TRUE(submit(core, "   ").empty());
    EXPECT_EQ(core.input(), "");
    EXPECT_TRUE(core.history().empty());
}

TEST(CommandLine, HistoryBrowsing) {
    ClientCore core;
    // With no history, Up has nothing to show and returns no effects.
    EXPECT_TRUE(press(core, key::Up).empty());

    (void)submit(core, "help");
    (void)submit(core, "  games ");
    (void)submit(core, "games");  // a repeat of the last line is not recorded
    (void)submit(core, "help");   // a repeat of an older one is
    // Lines are trimmed before they are recorded, so "  games " is stored as "games" and the next
    // "games" is dropped as a repeat. The second "help" is kept because it differs from the entry
    // just before it.
    EXPECT_EQ(core.history(), (std::vector<std::string>{"help", "games", "help"}));
    // After a submit, the position equals the history size (3 here), one past the newest entry,
    // and stands for the blank line.
    EXPECT_EQ(core.history_pos(), 3u);

    // Up then Down after a submit returns to an empty line.
    EXPECT_EQ(press(core, key::Up), (Effects{Prompt{6, "help"}}));
    // Down from the newest entry moves back past it to position 3, the empty line.
    EXPECT_EQ(press(core, key::Down), (Effects{Prompt{2, ""}}));

    EXPECT_EQ(press(core, key::Up), (Effects{Prompt{6, "help"}}));
    EXPECT_EQ(press(core, key::Up), (Effects{Prompt{7, "games"}}));
    EXPECT_EQ(press(core, key::Up), (Effects{Prompt{6, "help"}}));
    // At index 0 there is nothing older, so Up returns no effects.
    EXPECT_TRUE(press(core, key::Up).empty());  // at the oldest entry
    EXPECT_EQ(press(core, key::Down), (Effects{Prompt{7, "games"}}));

    // Down when no entry is shown keeps the typed text.
    (void)press(core, key::Down);
    (void)press(core, key::Down);
    (void)type(core, "pi");
    // Two Downs went back past the newest entry; a further Down there returns nothing and leaves
    // the text the user typed alone.
    EXPECT_TRUE(press(core, key::Down).empty());
    EXPECT_EQ(core.input(), "pi");
}

TEST(CommandLine, TabCompletion) {
    ClientCore core;
    // Tab on an empty line lists every command, then redraws the prompt unchanged.
    const Effects all = press(core, key::Tab);
    ASSERT_EQ(all.size(), 2u);
    const auto& listing = std::get<Print>(all[0]).lines;
    EXPECT_EQ(listing.front(), "Possible completions:");
    std::string joined;
    // The command names may be spread over several listing lines, so they are joined to check
    // their order as one string.
    for (std::size_t i = 1; i < listing.size(); ++i) joined += listing[i] + " ";
    // Sixteen commands in this fixed order; "fair" can be completed even though the command cases
    // below never run it.
    EXPECT_EQ(joined,
              "connect send disconnect ping login register setcred logout info play games help "
              "forget-host hosts fair quit ");
    EXPECT_EQ(all[1], Effect(Prompt{2, ""}));

    (void)type(core, "lo");
    // "lo" matches two commands, so both are listed and the line stays "lo" at column 4.
    EXPECT_EQ(press(core, key::Tab),
              (Effects{Print{{"Possible completions:", "login logout"}}, Prompt{4, "lo"}}));

    ClientCore single;
    (void)type(single, " dis");
    // With a single match, the whole word replaces the line and the leading blank is dropped:
    // "disconnect" has 10 characters, so the column is 12.
    EXPECT_EQ(press(single, key::Tab), (Effects{Prompt{12, "disconnect"}}));

    ClientCore none;
    (void)type(none, "xyz");
    // With no match, only the prompt is redrawn: no listing and no change to the text.
    EXPECT_EQ(press(none, key::Tab), (Effects{Prompt{5, "xyz"}}));
}

// ---------------------------------------------------------------------------------------------
// Commands

struct CommandCase {
    const char* name;
    // The starting state; the loop below builds each one from a fresh core.
    enum { Offline, Connected, LoggedIn } state;
    const char* line;
    Effects expected;
};

// Some cases worth noticing: register is allowed while logged in, but login is not. Connect and
// forget-host keep only their first argument. Game names are matched with case, so "Slots" fails.
// A bet of 5 falls below the 10 Kr minimum. Logout while offline still prints "Logged out".
TEST(Commands, ChecksAndTheirMessages) {
    const std::string not_connected{NOT_CONNECTED};
    const std::vector<CommandCase> cases = {
        {"send offline", CommandCase::Offline, "send hi", print({not_connected})},
        {"send without text", CommandCase::Connected, "send", print({"Usage: send <message>"})},
        {"ping offline", CommandCase::Offline, "ping", print({not_connected})},
        {"login offline", CommandCase::Offline, "login", print({not_connected})},
        {"login twice", CommandCase::LoggedIn, "login", print({"Already logged in as alice"})},
        {"login", CommandCase::Connected, "login", {Interactive{Login{}}}},
        {"register offline", CommandCase::Offline, "register", print({not_connected})},
        {"register", CommandCase::LoggedIn, "register", {Interactive{Register{}}}},
        {"setcred without host", CommandCase::Offline, "setcred",
         print({"No host connected. Use 'connect <ip>:<port>' first."})},
        {"setcred", CommandCase::Connected, "setcred", {Interactive{SetCred{}}}},
        {"connect twice", CommandCase::Connected, "connect 10.0.0.1:1",
         print({"Already connected. Disconnect first."})},
        {"connect", CommandCase::Offline, "connect", {Interactive{Connect{}}}},
        {"connect extra word",
         CommandCase::Offline,
         "connect 10.0.0.1:11525 now",
         {Interactive{Connect{"10.0.0.1:11525"}}}},
        {"play offline", CommandCase::Offline, "play slots", print({not_connected})},
        {"play logged out", CommandCase::Connected, "play slots",
         print({"Not logged in. Use 'login' first."})},
        {"play small bet", CommandCase::LoggedIn, "play slots 5",
         print({"Bet must be at least 10 Kr"})},
        {"play bad bet", CommandCase::LoggedIn, "play slots 5x", print({"Invalid bet: 5x"})},
        {"play unknown game", CommandCase::LoggedIn, "play poker", print({"Failed to enter game"})},
        {"play capitalised", CommandCase::LoggedIn, "play Slots", print({"Failed to enter game"})},
        {"info offline", CommandCase::Offline, "info", print({"Not connected to any host."})},
        {"logout offline", CommandCase::Offline, "logout", print({"Logged out"})},
        {"forget-host nothing known", CommandCase::Offline, "forget-host",
         print({"Usage: forget-host <ip>:<port> (or connect first)"})},
        {"forget-host current",
         CommandCase::Connected,
         "forget-host",
         {ForgetHost{"127.0.0.1:11525"}}},
        {"forget-host given",
         CommandCase::Offline,
         "forget-host 10.0.0.2:9 x",
         {ForgetHost{"10.0.0.2:9"}}},
        {"hosts", CommandCase::Offline, "hosts", {ListHosts{}}},
        {"quit", CommandCase::Offline, "quit", {Quit{}}},
        {"disconnect",
         CommandCase::LoggedIn,
         "disconnect",
         {ClearBoard{}, Disconnect{}, Print{{"Disconnected"}}}},
    };
    // Each case gets its own core, so no state carries over from one case to the next.
    for (const auto& c : cases) {
        ClientCore core;
        if (c.state != CommandCase::Offline) core = connected_core();
        if (c.state == CommandCase::LoggedIn) core.set_logged_in("alice");
        EXPECT_EQ(submit(core, c.line), c.expected) << c.name;
        // The line is cleared after every submit, whether the command ran or was refused.
        EXPECT_EQ(core.input(), "") << c.name;
        // Refused commands start no game and await no reply.
        EXPECT_FALSE(core.board_lines().has_value()) << c.name;
        // None of these cases leaves a reply awaited, including the ones that produce a Send-free
        // Interactive or ForgetHost effect.
        EXPECT_FALSE(core.pending().has_value()) << c.name;
    }
}

TEST(Commands, StateChangesOfLogoutAndDisconnect) {
    // The server forgets a login only with its connection: logout reconnects without one.
    ClientCore core = logged_in_core();
    // A logged-in logout disconnects, prints, and then asks the shell to connect to the same host
    // again, with saved_login passed as false.
    EXPECT_EQ(submit(core, "logout"),
              (Effects{Disconnect{}, Print{{"Logged out"}},
                       Interactive{Connect{"127.0.0.1:11525", /*saved_login=*/false}}}));
    // After logout the core holds neither a user nor a connection, though the host stays known for
    // the reconnect.
    EXPECT_FALSE(core.user().has_value());
    EXPECT_FALSE(core.connected());
    // Nobody logged in, or no connection: nothing to end on the server.
    core.set_connected(true);
    // Connected with no user: there is no server login to end, so only the message is printed.
    EXPECT_EQ(submit(core, "logout"), print({"Logged out"}));
    ClientCore offline;
    offline.set_logged_in("alice");
    EXPECT_EQ(submit(offline, "logout"), print({"Logged out"}));
    // Offline logout still clears the local user.
    EXPECT_FALSE(offline.user().has_value());

    core.set_logged_in("alice");
    (void)submit(core, "ping");
    (void)submit(core, "disconnect");
    EXPECT_FALSE(core.connected());
    EXPECT_FALSE(core.user().has_value());
    EXPECT_FALSE(core.pending().has_value());
    // Disconnect clears the pending PONG, the user and the connection, but keeps the host for a
    // later connect.
    EXPECT_EQ(core.host(), "127.0.0.1:11525");
}

TEST(Commands, UnknownOrCapitalisedWordsPrintTheHelp) {
    // Covers a known word in capitals, an unknown word with an argument, and help itself; all
    // three print the same help text.
    for (const char* line : {"PING", "hello there", "help"}) {
        ClientCore core;
        const Effects effects = submit(core, line);
        ASSERT_EQ(effects.size(), 1u) << line;
        const auto& lines = std::get<Print>(effects[0]).lines;
        ASSERT_EQ(lines.size(), 17u) << line;
        EXPECT_EQ(lines[0], "Available commands:");
        EXPECT_EQ(lines[13],
                  "  forget-host [ip:port]        - clear trust for one address "
                  "(credentials stay while the key is in use)");
    }
}

// The four games in alphabetical order, each shown with its display name; this list needs no
// connection.
TEST(Commands, GamesList) {
    const std::vector<std::string> games{"Available games:", "  - blackjack (Blackjack)",
                                         "  - crash (Crash)", "  - roulette (Roulette)",
                                         "  - slots (Slots)"};
    ClientCore core;
    EXPECT_EQ(submit(core, "games"), print(games));

    ClientCore player = logged_in_core();
    auto with_usage = games;
    with_usage.emplace_back("");
    with_usage.emplace_back("Usage: play <game> [bet]");
    // Play with no game name, when logged in, shows the games list, a blank line and the usage
    // line.
    EXPECT_EQ(submit(player, "play"), print(with_usage));
}

TEST(Commands, SendEchoesEverythingAfterTheFirstBlank) {
    ClientCore core = connected_core();
    // Everything after the first blank is sent, so the second blank of "send  hi there" stays in
    // the message.
    EXPECT_EQ(submit(core, "send  hi there"), Effects{Send{" hi there"}});
    EXPECT_EQ(core.pending(), PendingReply::Echo);
    // The echo reply is trimmed of surrounding blanks and the carriage return before it is shown
    // after "Echo: ".
    EXPECT_EQ(core.handle_reply("  hi there \r"), print({"Echo: hi there"}));
}

TEST(Commands, InfoPrintsConnectionThenAsksForTheAccount) {
    ClientCore unknown;
    unknown.set_connected(true);
    // Without host facts, placeholders are printed. INFO is still sent, even though nobody is
    // logged in.
    EXPECT_EQ(submit(unknown, "info"),
              (Effects{Print{{"Connected to: (unknown)"}}, Print{{"Fingerprint: (not trusted)"}},
                       Send{"INFO"}}));

    ClientCore core = logged_in_core();
    EXPECT_EQ(submit(core, "info"),
              (Effects{Print{{"Connected to: 127.0.0.1:11525"}},
                       Print{{"Fingerprint: " + std::string(FINGERPRINT)}}, Send{"INFO"}}));
    // Only a reply of exactly four words is read as an account: it becomes three lines, with "Kr"
    // after the balance.
    EXPECT_EQ(core.handle_reply("INFO alice 7 120"),
              print({"User: alice", "Account: 7", "Balance: 120 Kr"}));
    // A reply of another shape is shown as it came.
    (void)submit(core, "info");
    // A fifth word breaks the shape, so the trimmed reply is printed as it came.
    EXPECT_EQ(core.handle_reply(" INFO alice 7 120 extra "), print({"INFO alice 7 120 extra"}));
    (void)submit(core, "info");
    EXPECT_EQ(core.handle_reply("ERROR Not logged in"), print({"ERROR Not logged in"}));
}

TEST(Commands, PlayEntersTheGameDrawsItAndAsksForTheBalance) {
    ClientCore core = logged_in_core();
    core.set_balance(500);
    const Effects effects = submit(core, "play slots 50");
    // The board comes first and the INFO request second, so the balance can fill in once the reply
    // arrives.
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(effects[1], Effect(Send{"INFO"}));
    const auto lines = board(effects);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "=== SLOTS ===");
    EXPECT_EQ(lines[1], "Bet: 50 Kr   Balance: 500 Kr");
    // The INFO reply is awaited and, inside a game, will only update the balance.
    EXPECT_EQ(core.pending(), PendingReply::InfoReply);
    // While the game runs there is no prompt, and keys do not reach the command line.
    EXPECT_FALSE(core.prompt_effect().has_value());
    // With a game open, keys go to the game; 'x' means nothing to slots, so there are no effects
    // and the input stays empty.
    EXPECT_TRUE(press(core, 'x').empty());
    EXPECT_EQ(core.input(), "");

    ClientCore fresh = logged_in_core();
    // With no bet given, the bet defaults to 10. With no balance known yet, it shows as "?".
    EXPECT_EQ(board(submit(fresh, "play slots"))[1], "Bet: 10 Kr   Balance: ? Kr");
}

// ---------------------------------------------------------------------------------------------
// Replies and the awaited-reply state machine

TEST(Replies, EveryReplyConsumesTheAwaitedKind) {
    ClientCore core = connected_core();
    // With no reply awaited, a line is trimmed and printed as it came.
    EXPECT_EQ(core.handle_reply("  stray line\t"), print({"stray line"}));

    (void)submit(core, "ping");
    // The awaited PONG, after trimming, prints "Pong" and ends the wait, so the next PONG is just
    // a stray line.
    EXPECT_EQ(core.handle_reply("PONG "), print({"Pong"}));
    EXPECT_EQ(core.handle_reply("PONG"), print({"PONG"}));
    EXPECT_TRUE(core.connected());
}

TEST(Replies, AnythingButPongIsALostConnection) {
    // Any reply to a ping other than PONG counts as a lost connection, including a lowercase
    // "pong" and an empty line.
    for (const char* reply : {"ERROR Request timed out", "ERROR Connection lost", "pong", ""}) {
        ClientCore core = logged_in_core();
        (void)submit(core, "ping");
        // The loss is reported as a Disconnect followed by the message, and the user is cleared
        // along with the connection.
        EXPECT_EQ(core.handle_reply(reply), (Effects{Disconnect{}, Print{{"Connection lost"}}}))
            << reply;
        EXPECT_FALSE(core.connected());
        EXPECT_FALSE(core.user().has_value());
    }
}

TEST(Replies, InfoDuringAGameOnlyUpdatesTheBalance) {
    ClientCore core = logged_in_core();
    (void)submit(core, "play crash");
    const Effects updated = core.handle_reply("INFO alice 7 120");
    EXPECT_EQ(core.balance(), 120);
    // Inside a game, INFO only sets the balance and redraws the board; the crash board shows the
    // balance before the bet, unlike slots.
    EXPECT_EQ(board(updated)[1], "Balance: 120 Kr   Bet: 10 Kr");

    // Each reply is rejected without effects and leaves the balance unknown: a word instead of a
    // number, an extra word, an error, a 20-digit number that cannot fit, and doubled or mixed
    // signs.
    for (const char* reply : {"INFO alice 7 lots", "INFO alice 7 120 x", "ERROR Not logged in",
                              "INFO alice 7 99999999999999999999", "INFO alice 7 +-5",
                              "INFO alice 7 --5", "INFO alice 7 ++5", "INFO alice 7 -+5"}) {
        ClientCore other = logged_in_core();
        (void)submit(other, "play crash");
        EXPECT_TRUE(other.handle_reply(reply).empty()) << reply;
        EXPECT_FALSE(other.balance().has_value()) << reply;
    }
    ClientCore negative = logged_in_core();
    (void)submit(negative, "play crash");
    (void)negative.handle_reply("INFO alice 7 -25");
    // A single leading minus is accepted, so the balance can go negative.
    EXPECT_EQ(negative.balance(), -25);
}

TEST(Replies, PushedLines) {
    struct Case {
        const char* line;
        bool async;
    };
    // The tag must be followed by a space. Leading ASCII blanks and tabs are skipped, but a tab
    // after the tag, a missing space, the CRASH_STATE reply tag and a lowercase tag are not
    // treated as pushes.
    for (const auto& c : std::vector<Case>{{"CRASH_BUSTED {}", true},
                                           {"  \tCRASH_BUSTED {}", true},
                                           {"CRASH_BUSTED ", true},
                                           {"CRASH_BUSTED", false},
                                           {"CRASH_BUSTED\t{}", false},
                                           {"CRASH_STATE {}", false},
                                           {"crash_busted {}", false},
                                           // white space the crash reader does not skip
                                           {"\xc2\xa0" "CRASH_BUSTED {}", false},
                                           {"\xe3\x80\x80" "CRASH_BUSTED {}", false},
                                           {"\xa0" "CRASH_BUSTED {}", false}}) {
        // is_async is static and needs no core; it only classifies the line.
        EXPECT_EQ(ClientCore::is_async(c.line), c.async) << c.line;
    }
    ClientCore core;
    // A line that is not a push gives no value at all, so the caller can hand it to handle_reply
    // instead.
    EXPECT_FALSE(core.handle_async_line("PONG").has_value());
    // A pushed line for no game still answers, with nothing to draw.
    EXPECT_EQ(core.handle_async_line("CRASH_BUSTED " + crash_state("crashed")), Effects{});
}

TEST(Replies, ServerTextNeverReachesTheScreenWithControlCharacters) {
    // Returns false if any printed or drawn line holds a C0 control byte, DEL, or a two-byte
    // sequence starting with C2 whose second byte is below A0.
    const auto clean = [](const Effects& effects) {
        for (const auto& effect : effects) {
            std::vector<std::string> lines;
            if (const auto* p = std::get_if<Print>(&effect)) lines = p->lines;
            if (const auto* d = std::get_if<DrawBoard>(&effect)) lines = d->lines;
            if (const auto* w = std::get_if<AnimateWheel>(&effect)) lines = w->lines;
            for (const auto& line : lines) {
                for (std::size_t i = 0; i < line.size(); ++i) {
                    const auto b = static_cast<unsigned char>(line[i]);
                    if (b < 0x20 || b == 0x7F) return false;
                    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
                    if (b == 0xC2 && i + 1 < line.size() &&
                        static_cast<unsigned char>(line[i + 1]) < 0xA0) {
                        return false;
                    }
                }
            }
        }
        return true;
    };
    // Mixes control bytes from both ranges the checker rejects with printable text, and is fed
    // through every path where server text reaches the screen.
    const std::string evil =
        "\x1b[2J\x1b]0;owned\x07\xC2\x9B"
        "31m";

    ClientCore core = logged_in_core();
    // Exercises, in turn: an unawaited line, an echo, an INFO reply with the bytes inside its
    // fields, and an INFO reply of the wrong shape.
    EXPECT_TRUE(clean(core.handle_reply(evil)));
    (void)submit(core, "send x");
    EXPECT_TRUE(clean(core.handle_reply("x" + evil)));
    (void)submit(core, "info");
    EXPECT_TRUE(clean(core.handle_reply("INFO a" + evil + " 7 1" + evil)));
    (void)submit(core, "info");
    EXPECT_TRUE(clean(core.handle_reply("INFO " + evil)));

    ClientCore slots = in_game("slots");
    (void)press(slots, ' ');
    const Effects failed = slots.handle_reply("ERROR " + evil);
    EXPECT_TRUE(clean(failed));
    // The slots error line starts with "ERROR: " (7 characters) and is followed by the server's
    // text with the control bytes removed.
    EXPECT_EQ(board(failed)[7].substr(0, 7), "ERROR: ");

    ClientCore crash = in_game("crash");
    (void)press(crash, ' ');
    // A crash game receiving a reply with an unknown tag must also show it without control bytes.
    EXPECT_TRUE(clean(crash.handle_reply("CRASH_WHAT " + evil)));
}

// ---------------------------------------------------------------------------------------------
// Slots

TEST(SlotsSession, BetSpinResultAndLeave) {
    ClientCore core = logged_in_core();
    (void)submit(core, "play slots 20");
    // The INFO reply redraws the game with the bet of 20 taken from the play command.
    EXPECT_EQ(board(core.handle_reply("INFO alice 7 1000"))[1], "Bet: 20 Kr   Balance: 1000 Kr");

    // '+' and '=' both raise the bet by 10, and '-' lowers it by 10: 20, 30, 40, back to 30.
    EXPECT_EQ(board(press(core, '+'))[1], "Bet: 30 Kr   Balance: 1000 Kr");
    EXPECT_EQ(board(press(core, '='))[1], "Bet: 40 Kr   Balance: 1000 Kr");
    EXPECT_EQ(board(press(core, '-'))[1], "Bet: 30 Kr   Balance: 1000 Kr");

    const Effects spin = press(core, ' ');
    ASSERT_EQ(spin.size(), 2u);
    EXPECT_EQ(board(spin)[7], "Spinning...");
    EXPECT_EQ(spin[1], Effect(Send{"PLAY_START slots 30"}));
    // The bet is frozen while the spin is out, but the board is still redrawn; a second spin
    // is not sent.
    EXPECT_EQ(board(press(core, '+'))[1], "Bet: 30 Kr   Balance: 1000 Kr");
    EXPECT_TRUE(press(core, ' ').empty());

    const Effects result =
        core.handle_reply("GAME_RESULT s-1 90 30 1060 CLOGDSCLOGDSCLO big 1 0,3,6");
    const auto lines = board(result);
    // The balance on the board and in the core both come from the result's fourth field, 1060.
    EXPECT_EQ(lines[1], "Bet: 30 Kr   Balance: 1060 Kr");
    EXPECT_EQ(lines[2], "{ C } { G } { C } [ G ] [ C ]");
    EXPECT_EQ(lines[7], "BIG WIN! 90 Kr");
    EXPECT_EQ(lines[8], "Winning lines: 1 (top)");
    EXPECT_EQ(core.balance(), 1060);

    // Only lowercase 'q' leaves; 'Q' does nothing.
    EXPECT_TRUE(press(core, 'Q').empty());
    // Leaving clears the board and prints a message; the prompt returns at column 2 and no board
    // stays behind.
    EXPECT_EQ(press(core, 'q'), (Effects{ClearBoard{}, Print{{"Game exited."}}}));
    EXPECT_EQ(core.prompt_effect(), std::optional<Effect>(Prompt{2, ""}));
    EXPECT_FALSE(core.board_lines().has_value());
}

TEST(SlotsSession, BetFloorErrorsAndEscape) {
    ClientCore core = in_game("slots");
    // The bet cannot drop below 10, so '-' at 10 leaves it at 10.
    EXPECT_EQ(board(press(core, '-'))[1], "Bet: 10 Kr   Balance: 1000 Kr");

    (void)press(core, ' ');
    const Effects refused = core.handle_reply("ERROR Insufficient balance");
    EXPECT_EQ(board(refused)[7], "ERROR: Insufficient balance");
    // The round is over: a new spin can be asked for and clears the error.
    const Effects again = press(core, ' ');
    EXPECT_EQ(board(again)[7], "Spinning...");
    // A GAME_RESULT with too few fields is reported as malformed, not shown raw.
    EXPECT_EQ(board(core.handle_reply("GAME_RESULT s-2 0 10"))[7],
              "ERROR: Malformed GAME_RESULT from server");

    // Interrupt quits the program from inside a game, while Esc only leaves the game, just as 'q'
    // does.
    EXPECT_EQ(press(core, key::Interrupt), Effects{Quit{}});
    EXPECT_EQ(press(core, key::Esc), (Effects{ClearBoard{}, Print{{"Game exited."}}}));
}

// ---------------------------------------------------------------------------------------------
// Roulette

constexpr std::string_view STRAIGHT_1 = R"({"target":{"bet":"straight","number":1},"amount":)";

TEST(RouletteSession, PlaceChipsSpinAndLeave) {
    ClientCore core = in_game("roulette");
    // The default cursor sits on 1.
    Effects placed = press(core, key::Enter);
    EXPECT_EQ(board(placed)[9], "Bets: 1 10   Total: 10 Kr");

    // '+' raises the chip from 10 to 20; it changes only chips placed afterwards.
    EXPECT_EQ(board(press(core, '+'))[1], "Balance: 1000 Kr   Chip: 20 Kr");
    (void)press(core, key::Up);  // lattice (0, 2): the split 1/2
    placed = press(core, key::Enter);
    // Each target is listed with its amount, in placement order; the total is 10 + 20 = 30.
    EXPECT_EQ(board(placed)[9], "Bets: 1 10  1/2 20   Total: 30 Kr");

    const Effects spin = press(core, ' ');
    ASSERT_EQ(spin.size(), 2u);
    EXPECT_EQ(board(spin)[10], "Spinning...");
    // The slip goes out as JSON chips in placement order; a split names both of its numbers.
    const std::string bets = "{\"chips\":[" + std::string(STRAIGHT_1) +
                             R"(10},{"target":{"bet":"split","a":1,"b":2},"amount":20}]})";
    // The request carries the slip's total, 30, followed by the slip itself.
    EXPECT_EQ(spin[1], Effect(Send{"PLAY_START roulette 30 " + bets}));
    // While a spin is out, space sends nothing more.
    EXPECT_TRUE(press(core, ' ').empty());

    // Fields after the session: 360 won, 30 staked, balance 1330, number 2, colour black, then the
    // slip echoed back.
    const Effects result = core.handle_reply("ROULETTE_RESULT r-1 360 30 1330 2 black " + bets);
    ASSERT_EQ(result.size(), 2u);
    // The outcome is recorded first, as session, game name and winning number in text.
    EXPECT_EQ(result[0], Effect(RecordOutcome{{"r-1", "roulette", "2"}}));
    const auto& wheel = std::get<AnimateWheel>(result[1]);
    EXPECT_EQ(wheel.number, 2);
    // The net is 360 − 30 = +330; the number is described with its colour and parity.
    EXPECT_EQ(wheel.lines[10], "Won 360 Kr at 2 BLACK EVEN   (+330)");
    EXPECT_EQ(wheel.lines[1], "Balance: 1330 Kr   Chip: 20 Kr");
    EXPECT_EQ(core.balance(), 1330);

    // "c" clears the slip; spinning an empty slip is refused on the board.
    EXPECT_EQ(board(press(core, 'c'))[9], "Bets: (none)   Total: 0 Kr");
    EXPECT_EQ(board(press(core, ' '))[10], "ERROR: Place at least one bet");
    EXPECT_EQ(press(core, 'q'), (Effects{ClearBoard{}, Print{{"Game exited."}}}));
}

TEST(RouletteSession, ChipSizeSteps) {
    ClientCore core = in_game("roulette");
    // The chip has a floor of 10, so '-' at 10 stays at 10; after that the steps are 10 Kr each
    // way.
    EXPECT_EQ(board(press(core, '-'))[1], "Balance: 1000 Kr   Chip: 10 Kr");
    EXPECT_EQ(board(press(core, '+'))[1], "Balance: 1000 Kr   Chip: 20 Kr");
    EXPECT_EQ(board(press(core, '-'))[1], "Balance: 1000 Kr   Chip: 10 Kr");

    ClientCore odd = logged_in_core();
    (void)submit(odd, "play roulette 15");  // the bet of roulette is its chip size
    // A starting chip of 15 minus one step would give 5, below the floor, so it lands on 10.
    EXPECT_EQ(board(press(odd, '-'))[1], "Balance: ? Kr   Chip: 10 Kr");
}

TEST(RouletteSession, BalanceChecks) {
    // With a balance of 20, two 10 Kr chips reach the balance exactly, and a third would make 30.
    ClientCore core = in_game("roulette", 20);
    (void)press(core, key::Enter);
    (void)press(core, key::Right);  // split 1/4
    EXPECT_EQ(board(press(core, key::Enter))[9], "Bets: 1 10  1/4 10   Total: 20 Kr");
    // One more chip would exceed the balance: refused, the slip unchanged.
    const Effects refused = press(core, key::Enter);
    EXPECT_EQ(board(refused)[9], "Bets: 1 10  1/4 10   Total: 20 Kr");
    EXPECT_EQ(board(refused)[10], "ERROR: Insufficient balance");
    // A slip equal to the balance may be spun.
    EXPECT_EQ(press(core, ' ').size(), 2u);

    // The balance drops below the slip (another game elsewhere): spinning is refused.
    ClientCore poorer = in_game("roulette", 20);
    (void)press(poorer, key::Enter);
    poorer.set_balance(5);
    // The slip total of 10 is now above the balance of 5, so the check made at spin time refuses
    // it.
    EXPECT_EQ(board(press(poorer, ' '))[10], "ERROR: Insufficient balance");
    // With a negative balance nothing can be placed.
    poorer.set_balance(-5);
    (void)press(poorer, 'c');
    // After the slip is cleared, even a single 10 Kr chip exceeds the balance of −5.
    EXPECT_EQ(board(press(poorer, key::Enter))[10], "ERROR: Insufficient balance");
}

TEST(RouletteSession, CursorWithoutTargetAndErrors) {
    ClientCore core = in_game("roulette");
    // Up four times from the bottom-left crossing reaches zero, which targets 0.
    for (int i = 0; i < 4; ++i) (void)press(core, key::Up);
    // The slip shows the zero target with the default chip.
    EXPECT_EQ(board(press(core, key::Enter))[9], "Bets: 0 10   Total: 10 Kr");

    (void)press(core, ' ');
    const Effects failed = core.handle_reply("GAME_RESULT s 0 10 990 CLO x");
    // A slots result is not an answer to a roulette spin, so the whole line is shown after the
    // prefix.
    EXPECT_EQ(board(failed)[10], "ERROR: Unexpected server response: GAME_RESULT s 0 10 990 CLO x");
    // The player may fix the slip and spin again.
    EXPECT_EQ(press(core, ' ').size(), 2u);
}

TEST(RouletteSession, ResultAfterLeavingStillTurnsTheWheel) {
    ClientCore core = in_game("roulette");
    (void)press(core, key::Enter);
    (void)press(core, ' ');
    (void)press(core, 'q');
    const Effects result = core.handle_reply("ROULETTE_RESULT r-1 0 10 990 0 green {\"chips\":[" +
                                             std::string(STRAIGHT_1) + "10}]}");
    // The outcome is still recorded and the wheel still turns on 0, but with no board the
    // animation carries no lines.
    EXPECT_EQ(result, (Effects{RecordOutcome{{"r-1", "roulette", "0"}}, AnimateWheel{0, {}}}));
}

// ---------------------------------------------------------------------------------------------
// Blackjack

TEST(BlackjackSession, DealDoubleAndLeave) {
    ClientCore core = in_game("blackjack");
    // Before a deal there is no hand to hit, so 'h' does nothing.
    EXPECT_TRUE(press(core, 'h').empty());  // no hand yet

    const Effects deal = press(core, ' ');
    ASSERT_EQ(deal.size(), 2u);
    EXPECT_EQ(deal[1], Effect(Send{"PLAY_START blackjack 10"}));
    // While a deal is awaited, neither a second deal nor a bet change is accepted.
    EXPECT_TRUE(press(core, ' ').empty());  // already dealing
    EXPECT_TRUE(press(core, '+').empty());

    const Effects dealt = core.handle_reply("BLACKJACK_STATE " +
                                            blackjack_state("player", R"("hit","stand","double")"));
    const auto lines = board(dealt);
    // Cards are drawn with suit symbols, and the hidden dealer card appears as "[ ? ]"; the totals
    // come from the state.
    EXPECT_EQ(lines[2], "Dealer: [K\u2665] [ ? ]   10");
    EXPECT_EQ(lines[3], "You:    [A\u2660] [7\u2666]   18");
    EXPECT_EQ(lines[4], "Hit, stand or double.");
    // A hand in the player phase is live, and the balance is taken from the state's 990.
    EXPECT_TRUE(core.is_live_game());
    EXPECT_EQ(core.balance(), 990);

    // 'd' is sent only because "double" is among the offered actions; the request names the
    // session from the state.
    EXPECT_EQ(press(core, 'd'), Effects{Send{"BLACKJACK_ACTION b-1 double"}});
    const Effects done =
        core.handle_reply("BLACKJACK_STATE " + blackjack_state("done", "", "win", 40));
    EXPECT_EQ(board(done)[4], "Win! Won 40 Kr");
    EXPECT_FALSE(core.is_live_game());

    // Between hands the bet can change again: 10 + 10 = 20.
    EXPECT_EQ(board(press(core, '+'))[1], "Balance: 990 Kr   Bet: 20 Kr");
    const Effects next = press(core, ' ');
    EXPECT_EQ(board(next)[4], "Dealing...");
    EXPECT_EQ(next.back(), Effect(Send{"PLAY_START blackjack 20"}));
    (void)core.handle_reply("BLACKJACK_STATE " + blackjack_state("done", "", "blackjack", 25));
    // "q" after a finished hand leaves at once without a request.
    EXPECT_EQ(press(core, 'q'), (Effects{ClearBoard{}, Print{{"Game exited."}}}));
}

TEST(BlackjackSession, PlayerActionsNeedTheirTurnAndOffer) {
    ClientCore core = in_game("blackjack");
    (void)press(core, ' ');
    (void)core.handle_reply("BLACKJACK_STATE " + blackjack_state("player", R"("hit","stand")"));
    // Only hit and stand are offered, so 'd' is ignored. Deal and bet keys are ignored while the
    // hand runs.
    EXPECT_TRUE(press(core, 'd').empty());
    EXPECT_TRUE(press(core, ' ').empty());
    EXPECT_TRUE(press(core, '-').empty());
    EXPECT_EQ(press(core, 'h'), Effects{Send{"BLACKJACK_ACTION b-1 hit"}});
    // The action reply is awaited, so a following error belongs to this hand.
    EXPECT_EQ(core.pending(), PendingReply::BlackjackAction);
    const Effects refused = core.handle_reply("ERROR Hand is over");
    EXPECT_EQ(board(refused)[4], "ERROR: Hand is over");
    // After the error the hand still accepts another offered action.
    EXPECT_EQ(press(core, 's'), Effects{Send{"BLACKJACK_ACTION b-1 stand"}});
}

TEST(BlackjackSession, ForfeitingARunningHand) {
    ClientCore core = in_game("blackjack");
    (void)press(core, ' ');
    (void)core.handle_reply("BLACKJACK_STATE " + blackjack_state("player", R"("hit")"));
    // 'q' during a live hand sends a forfeit instead of leaving at once.
    EXPECT_EQ(press(core, 'q'), Effects{Send{"BLACKJACK_ACTION b-1 forfeit"}});
    // refresh_board redraws without any input and shows that the forfeit is under way.
    EXPECT_EQ(board(core.refresh_board())[4], "Forfeiting...");
    // For these cards the recorded outcome alternates player and dealer cards. The game is then
    // closed, and the lost bet of 10 Kr is named in the message.
    EXPECT_EQ(core.handle_reply("BLACKJACK_STATE " + blackjack_state("done", "", "forfeit")),
              (Effects{RecordOutcome{{"b-1", "blackjack", "AS,KH,7D,?"}}, ClearBoard{},
                       Print{{"Game exited. Active hand forfeited (10 Kr lost)."}}}));
    EXPECT_FALSE(core.board_lines().has_value());
    EXPECT_EQ(core.balance(), 990);  // a forfeit reply does not move the balance
}

TEST(BlackjackSession, DealRefusals) {
    ClientCore core = in_game("blackjack", 5);
    // A balance of 5 is below the bet of 10, so the deal is refused locally and nothing is sent.
    EXPECT_EQ(board(press(core, ' '))[4], "ERROR: Insufficient balance");

    ClientCore failed = in_game("blackjack");
    (void)press(failed, ' ');
    const Effects error = failed.handle_reply("ERROR Blackjack hand already in progress");
    EXPECT_EQ(board(error)[4], "ERROR: Blackjack hand already in progress");
    // After a failed deal the board offers only quitting, and 'q' exits without a request.
    EXPECT_EQ(board(error)[5], "[Q] Quit");
    EXPECT_EQ(press(failed, 'q'), (Effects{ClearBoard{}, Print{{"Game exited."}}}));
}

// ---------------------------------------------------------------------------------------------
// Crash

TEST(CrashSession, StartTickCashOutAndLeave) {
    ClientCore core = in_game("crash");
    // The bet steps by 10 as in the other games; the '-' after it returns it to 10.
    EXPECT_EQ(board(press(core, '+'))[1], "Balance: 1000 Kr   Bet: 20 Kr");
    (void)press(core, '-');

    const Effects start = press(core, ' ');
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(board(start)[4], "Starting...");
    EXPECT_EQ(start[1], Effect(Send{"PLAY_START crash 10"}));
    // In the starting phase with a reply awaited, space is ignored.
    EXPECT_TRUE(press(core, ' ').empty());  // "starting" and a reply awaited
    // Ticks draw nothing until the start reply opens a round.
    EXPECT_TRUE(core.tick_at(5s).empty());  // no round running yet

    const Effects running = core.handle_reply("CRASH_START " + crash_state("running"));
    EXPECT_EQ(board(running)[4], "Rising... cash out before it crashes.");
    EXPECT_TRUE(core.is_live_game());
    // The balance on the start reply already has the bet taken off: 1000 − 10.
    EXPECT_EQ(core.balance(), 990);

    // One time point: the elapsed time since the round started, and the multiplier and potential
    // lines expected then.
    struct Tick {
        std::chrono::nanoseconds elapsed;
        const char* multiplier;
        const char* potential;
    };
    // The first three points fit a multiplier that doubles every 5 s, with potential equal to bet
    // 10 times the multiplier. At 60 s, doubling would give 4096x, yet 1000.00x is drawn.
    for (const auto& t : std::vector<Tick>{{0s, "Multiplier: 1.00x", "Potential: 10 Kr"},
                                           {5s, "Multiplier: 2.00x", "Potential: 20 Kr"},
                                           {10s, "Multiplier: 4.00x", "Potential: 40 Kr"},
                                           {60s, "Multiplier: 1000.00x", "Potential: 10000 Kr"}}) {
        const auto lines = board(core.tick_at(t.elapsed));
        EXPECT_EQ(lines[2], t.multiplier);
        EXPECT_EQ(lines[3], t.potential);
    }
    // tick() uses the real elapsed time and yields one board while the round runs.
    EXPECT_EQ(core.tick().size(), 1u);

    // Running: the bet and the start key are dead.
    EXPECT_TRUE(press(core, ' ').empty());
    EXPECT_TRUE(press(core, '+').empty());
    EXPECT_EQ(press(core, 'c'), Effects{Send{"CRASH_CASHOUT c-1"}});
    // A second 'c' is ignored while the first cash-out is awaited.
    EXPECT_TRUE(press(core, 'c').empty());  // a cash-out is already on its way

    const Effects cashed = core.handle_reply(
        "CRASH_STATE " + crash_state("cashed", 1015, R"("crash_point":null,"payout":25)"));
    // The cashed line uses the state's multiplier (1.0) and payout (25), not the last ticked
    // value.
    EXPECT_EQ(board(cashed)[4], "Cashed out at 1.00x   Won 25 Kr");
    EXPECT_FALSE(core.is_live_game());
    // Once the round is over, ticks stop drawing.
    EXPECT_TRUE(core.tick_at(5s).empty());

    EXPECT_EQ(press(core, 'q'), (Effects{ClearBoard{}, Print{{"Game exited."}}}));
}

TEST(CrashSession, BustPushedDuringTheRound) {
    ClientCore core = in_game("crash");
    (void)press(core, ' ');
    (void)core.handle_reply("CRASH_START " + crash_state("running"));
    EXPECT_EQ(press(core, 'c'), Effects{Send{"CRASH_CASHOUT c-1"}});
    // The round busts before the cash-out is answered.
    const auto pushed = core.handle_async_line(
        "CRASH_BUSTED " + crash_state("crashed", 990, R"("crash_point":1.37,"payout":0)"));
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ(board(*pushed)[4], "CRASHED at 1.37x   Bet lost");
    EXPECT_FALSE(core.is_live_game());
    // A cash-out that lost the race is not shown as an error.
    EXPECT_EQ(board(core.handle_reply("ERROR Round already ended"))[4],
              "CRASHED at 1.37x   Bet lost");
    // The next round can start at once.
    EXPECT_EQ(press(core, ' ').back(), Effect(Send{"PLAY_START crash 10"}));
}

TEST(CrashSession, LatePushAfterLeavingTouchesNoOtherGame) {
    ClientCore core = in_game("crash");
    (void)press(core, ' ');
    (void)core.handle_reply("CRASH_START " + crash_state("running"));
    (void)press(core, 'c');
    // The cash-out fails, which ends the round on this side; the player leaves for blackjack.
    (void)core.handle_reply("ERROR Session not found");
    (void)press(core, 'q');
    (void)submit(core, "play blackjack");
    (void)core.handle_reply("INFO alice 7 1000");

    const std::string bust =
        "CRASH_BUSTED " + crash_state("crashed", 990, R"("crash_point":1.37,"payout":0)");
    // The late bust finds no crash game and returns empty effects. The checks below show that
    // blackjack's state and bet handling were not changed.
    EXPECT_EQ(core.handle_async_line(bust), Effects{});
    EXPECT_EQ(core.manager().current()->name, "blackjack");
    EXPECT_EQ(press(core, '+').size(), 1u);
    // The bet rose from 10 to 20 through the '+' above, proving the blackjack game still reacts as
    // before.
    EXPECT_EQ(press(core, ' ').back(), Effect(Send{"PLAY_START blackjack 20"}));
}

TEST(CrashSession, ForfeitGoesOutEvenWhileACashOutIsAwaited) {
    ClientCore core = in_game("crash");
    (void)press(core, ' ');
    (void)core.handle_reply("CRASH_START " + crash_state("running"));
    (void)press(core, 'c');
    // Even with a cash-out awaited, 'q' sends the forfeit for the running round.
    EXPECT_EQ(press(core, 'q'), Effects{Send{"CRASH_FORFEIT c-1"}});
    // A forfeit state closes the game and reports the lost bet; ticks draw nothing after that.
    EXPECT_EQ(core.handle_reply("CRASH_STATE " + crash_state("forfeit")),
              (Effects{ClearBoard{}, Print{{"Game exited. Round forfeited (10 Kr lost)."}}}));
    EXPECT_FALSE(core.board_lines().has_value());
    EXPECT_TRUE(core.tick_at(1s).empty());
}

TEST(CrashSession, FailedForfeitOrStart) {
    // Refused while the round still runs: the error is shown and the game stays.
    ClientCore running = in_game("crash");
    (void)press(running, ' ');
    (void)running.handle_reply("CRASH_START " + crash_state("running"));
    (void)press(running, 'q');
    const Effects refused = running.handle_reply("ERROR Failed to update balance");
    EXPECT_EQ(board(refused)[3], "ERROR: Failed to update balance");
    // The error ends the round on this side: no live multiplier, no cash-out to send.
    EXPECT_FALSE(running.is_live_game());
    EXPECT_TRUE(running.tick_at(1s).empty());
    EXPECT_TRUE(press(running, 'c').empty());

    // Refused after the round ended: the game is left.
    ClientCore ended = in_game("crash");
    (void)press(ended, ' ');
    (void)ended.handle_reply("CRASH_START " + crash_state("running"));
    (void)press(ended, 'q');
    (void)ended.handle_async_line("CRASH_BUSTED " + crash_state("crashed"));
    // After a bust, a refused forfeit has no round left to keep, so the game is left with no
    // further request.
    EXPECT_EQ(ended.handle_reply("ERROR Round already ended"),
              (Effects{ClearBoard{}, Print{{"Game exited."}}}));

    ClientCore poor = in_game("crash", 5);
    // A balance of 5 is below the bet of 10, so the start is refused locally.
    EXPECT_EQ(board(press(poor, ' '))[3], "ERROR: Insufficient balance");
    ClientCore busy = in_game("crash");
    (void)press(busy, ' ');
    EXPECT_EQ(board(busy.handle_reply("ERROR Crash round already in progress"))[3],
              "ERROR: Crash round already in progress");
    // Back to "ready": a new start may be asked for.
    EXPECT_EQ(press(busy, ' ').size(), 2u);
}

TEST(CrashSession, LeavingBetweenRoundsAndLosingTheConnection) {
    ClientCore core = in_game("crash");
    (void)press(core, ' ');
    (void)core.handle_reply("CRASH_START " + crash_state("running"));
    // Losing the connection ends the live round on this side, so ticks draw nothing from then on.
    core.set_connected(false);
    EXPECT_FALSE(core.is_live_game());
    EXPECT_TRUE(core.tick_at(1s).empty());
}

}  // namespace
}  // namespace vantor_bet::client::core
