// The client core: every key, reply line, pushed server line and tick goes in, an ordered list of
// Effect values comes out. The core owns no terminal, socket or store; the shell carries out the
// effects in list order. It is used from the shell's event-loop thread only and holds no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/fair_check.hpp"

namespace vantor_bet::client::games {
class GameManager;
}

namespace vantor_bet::crash {
struct CrashState;
}

namespace vantor_bet::client::core {

// ---------------------------------------------------------------------------------------------
// Key codes: a Unicode scalar value for an ordinary character, or one of the nine special keys
// just past the Unicode range. Values above Interrupt are never produced by the shell.
using KeyCode = std::uint32_t;

namespace key {
inline constexpr KeyCode Enter = 0x110000;
inline constexpr KeyCode Backspace = 0x110001;
inline constexpr KeyCode Up = 0x110002;
inline constexpr KeyCode Down = 0x110003;
inline constexpr KeyCode Left = 0x110004;
inline constexpr KeyCode Right = 0x110005;
inline constexpr KeyCode Tab = 0x110006;
inline constexpr KeyCode Esc = 0x110007;
inline constexpr KeyCode Interrupt = 0x110008;  // Ctrl+C or Ctrl+D
}  // namespace key

// True for a value that stands for an ordinary character (below the special keys, not a
// surrogate).
[[nodiscard]] constexpr bool is_char(KeyCode code) {
    return code < 0x110000 && !(code >= 0xD800 && code <= 0xDFFF);
}

// ---------------------------------------------------------------------------------------------
// Interactive commands the shell carries out with prompts of its own.
struct Connect {
    std::optional<std::string> address;  // absent when `connect` was typed without an argument
    bool saved_login = true;  // log in with the credentials saved for the server's key
    bool operator==(const Connect&) const = default;
};
struct Login {
    bool operator==(const Login&) const = default;
};
struct Register {
    bool operator==(const Register&) const = default;
};
struct SetCred {
    bool operator==(const SetCred&) const = default;
};

using InteractiveCommand = std::variant<Connect, Login, Register, SetCred>;

// ---------------------------------------------------------------------------------------------
// Effects. The variant index is the effect's tag (0 Print ... 10 Quit); keep the order.
struct Print {
    std::vector<std::string> lines;  // printed above the prompt, one per line
    bool operator==(const Print&) const = default;
};
struct DrawBoard {
    std::vector<std::string> lines;  // drawn in the board region
    bool operator==(const DrawBoard&) const = default;
};
struct AnimateWheel {
    std::uint8_t number = 0;         // winning pocket, 0-36
    std::vector<std::string> lines;  // the board drawn once the wheel stops
    bool operator==(const AnimateWheel&) const = default;
};
struct ClearBoard {
    bool operator==(const ClearBoard&) const = default;
};
struct Prompt {
    std::uint16_t column = 0;  // cursor column, the "> " marker included
    std::string text;          // the command line after the marker
    bool operator==(const Prompt&) const = default;
};
struct Send {
    std::string line;  // one request line, without its line end
    bool operator==(const Send&) const = default;
};
struct Interactive {
    InteractiveCommand command;
    bool operator==(const Interactive&) const = default;
};
struct Disconnect {
    bool operator==(const Disconnect&) const = default;
};
struct ListHosts {
    bool operator==(const ListHosts&) const = default;
};
struct ForgetHost {
    std::string address;
    bool operator==(const ForgetHost&) const = default;
};
struct Quit {
    bool operator==(const Quit&) const = default;
};
// An outcome the player was shown, for the store (see fair_check.hpp for its form), kept under
// the host and user the shell is connected and logged in as.
struct RecordOutcome {
    fair_check::Recorded play;
    bool operator==(const RecordOutcome&) const = default;
};
// A seed pair was revealed: check every outcome the store holds for this host and user against
// it, print the report and drop the checked outcomes.
struct VerifyFair {
    std::string server_seed_hex;
    std::string client_seed;
    std::vector<fair_check::Listed> listed;
    bool operator==(const VerifyFair&) const = default;
};

using Effect = std::variant<Print, DrawBoard, AnimateWheel, ClearBoard, Prompt, Send, Interactive,
                            Disconnect, ListHosts, ForgetHost, Quit, RecordOutcome, VerifyFair>;
using Effects = std::vector<Effect>;

// ---------------------------------------------------------------------------------------------
// The request whose reply the next handle_reply call interprets.
enum class PendingReply : std::uint8_t {
    SlotsSpin = 0,
    RouletteSpin = 1,
    BlackjackDeal = 2,
    BlackjackAction = 3,
    BlackjackForfeit = 4,
    CrashStart = 5,
    CrashCashout = 6,
    CrashForfeit = 7,
    PingReply = 8,
    Echo = 9,
    InfoReply = 10,
    FairShow = 11,          // "FAIR" for the `fair` command
    FairBeforeRotate = 12,  // "FAIR" learning the commitment about to be revealed
    FairRotate = 13,
    FairPlays = 14,
};

// ---------------------------------------------------------------------------------------------
class ClientCore {
  public:
    using Clock = std::chrono::steady_clock;

    // Fresh core: empty command line and history, the four games registered, none active, not
    // connected, nothing known about the host, user or balance, no reply awaited.
    ClientCore();
    ~ClientCore();
    ClientCore(ClientCore&&) noexcept;
    ClientCore& operator=(ClientCore&&) noexcept;
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    // One key press. With no game active it edits and submits the command line; while a game is
    // active every key is a game control and the command line is left alone.
    [[nodiscard]] Effects handle_key(KeyCode key);

    // The reply to the last Send, or a stray server line. Consumes the awaited reply kind before
    // looking at the line: a second reply to one request is printed unchanged.
    [[nodiscard]] Effects handle_reply(std::string_view line);

    // A line the server sends on its own ("CRASH_BUSTED {json}"), never a reply to a request.
    [[nodiscard]] static bool is_async(std::string_view line);
    // Absent when the line is not asynchronous. Does not touch the awaited reply kind.
    [[nodiscard]] std::optional<Effects> handle_async_line(std::string_view line);

    // Redraw of the live crash multiplier. tick reads the monotonic clock; tick_at takes the time
    // elapsed since the round was first seen running, so tests need no clock.
    [[nodiscard]] Effects tick();
    [[nodiscard]] Effects tick_at(std::chrono::nanoseconds elapsed);

    // The board of the active game (after a terminal resize); empty when no game is active.
    [[nodiscard]] Effects refresh_board() const;
    // The prompt line to draw; absent while a game is active.
    [[nodiscard]] std::optional<Effect> prompt_effect() const;

    // Connection facts the shell learns itself. Disconnecting forgets the user, the awaited reply
    // and the live crash round; host, fingerprint and balance stay.
    void set_connected(bool connected);
    void set_host_info(std::optional<std::string> host, std::optional<std::string> fingerprint);
    void set_logged_in(std::optional<std::string> user);
    void set_balance(std::int64_t balance);

    // A board that moves on its own or awaits the player mid-round: a running crash round, or a
    // blackjack hand on the player's turn.
    [[nodiscard]] bool is_live_game() const;

    // The active game's board split into lines (CR LF or LF separated); absent without a game.
    [[nodiscard]] std::optional<std::vector<std::string>> board_lines() const;
    // One DrawBoard with the board lines, or nothing without a game.
    [[nodiscard]] Effects board_effects() const;

    // Read-only views of the state, for the shell and for tests.
    [[nodiscard]] const std::string& input() const { return input_; }
    [[nodiscard]] const std::vector<std::string>& history() const { return history_; }
    [[nodiscard]] std::size_t history_pos() const { return history_pos_; }
    [[nodiscard]] bool connected() const { return connected_; }
    [[nodiscard]] const std::optional<std::string>& user() const { return user_; }
    [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
    [[nodiscard]] const std::optional<std::string>& fingerprint() const { return fingerprint_; }
    [[nodiscard]] std::optional<std::int64_t> balance() const { return balance_; }
    [[nodiscard]] std::optional<PendingReply> pending() const { return pending_; }
    [[nodiscard]] const games::GameManager& manager() const { return *manager_; }

  private:
    // The command interpreter (core_commands.cpp), the game controls (core_game_keys.cpp) and
    // the reply handlers (core_replies.cpp); as nested types they work on the core's state
    // directly.
    struct Commands;
    struct GameKeys;
    struct Replies;
    struct Fair;  // the `fair` command and its replies (core_fair.cpp)

    // A rotation under way: the new client seed, then what the server revealed.
    struct Rotation {
        std::string new_client_seed;
        std::string commitment;  // of the pair being revealed, learnt before rotating
        std::string server_seed_hex;
        std::string client_seed;
        std::vector<fair_check::Listed> listed;
    };

    // A key while no game is active: edits or submits the command line.
    Effects command_key(KeyCode key);
    // A key while a game is active: a control of that game.
    Effects game_key(KeyCode key);

    [[nodiscard]] Effects prompt_effects() const;
    // Ends the active game: the board is cleared and "Game exited." printed.
    Effects exit_game();
    // Puts a refusal or a server error on the active game's board.
    Effects error_on_board(std::string text);
    // Takes a crash state from a reply or a pushed line.
    Effects apply_crash(crash::CrashState state);
    // The `fair` command with what follows the word, and the replies to its requests.
    Effects fair_command(std::string_view args);
    Effects fair_reply(PendingReply kind, std::string_view line);

    std::string input_;
    std::vector<std::string> history_;
    std::size_t history_pos_ = 0;
    std::unique_ptr<games::GameManager> manager_;
    bool connected_ = false;
    std::optional<std::string> user_;
    std::optional<std::string> host_;
    std::optional<std::string> fingerprint_;
    std::optional<std::int64_t> balance_;
    std::optional<PendingReply> pending_;
    std::optional<Clock::time_point> crash_started_;
    std::optional<Rotation> rotation_;
};

// One Print effect holding a single line.
[[nodiscard]] Effects print_line(std::string line);

}  // namespace vantor_bet::client::core
