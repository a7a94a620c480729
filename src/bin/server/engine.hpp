// The server engine as the network threads see it: one or more game cores,
// each with a ledger connection and a lock of its own, and the login service
// (bcrypt on a pool of workers with cores of their own) on the same ledger.
//
// Game requests, pushes and disconnects go to the game core of the user they
// concern, chosen by a stable hash of the user name: every request of one
// user runs on one core, in the order it arrives, under that core's lock
// (so "one crash round per user" and settling everything at a disconnect hold
// as with a single core), while users on different cores play in parallel.
// The cores share one session table, so a session id means the same game to
// every core. A ledger file has one writer and gets one game core; a
// PostgreSQL ledger commits many transactions at once and gets several.
// Requests without a login touch no one's games and go to the first core. "AUTH" and
// "REGISTER" go to the login service: a bcrypt hash takes about a quarter of
// a CPU second, and holding the game core that long for every login would
// stall every other player's request. Login state belongs to the connection
// and is passed to whichever side handles the line; those two requests touch
// no game session, so nothing else is shared but the file.
//
// Thread-safe. A lock is held for one engine call only, never while a
// connection writes to its peer.
#pragma once

#include <expected>
#include <filesystem>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/server/logins.hpp"
#include "server/core.hpp"
#include "server/database.hpp"

namespace vantor_bet::bin::server {

using Login = vantor_bet::server::core::Login;
using vantor_bet::server::core::ServerCore;

// Closes every stake reserved by a previous run and returns those plays. Must
// run before any engine serves requests on the file. On PostgreSQL with an
// instance id, only that instance's stakes (see ServerCore::
// recover_orphaned_reservations).
[[nodiscard]] std::expected<std::vector<vantor_bet::server::database::AbandonedPlay>, std::string>
recover_abandoned_plays(const vantor_bet::server::database::Location& ledger,
                        const std::optional<std::string>& instance_id = std::nullopt);

// True for the requests the login core answers.
[[nodiscard]] bool is_login_request(std::string_view line) noexcept;

// The most game cores (ledger connections) an engine opens.
inline constexpr std::size_t kMaxGameCores = 256;

class Engine {
  public:
    // Game cores that already share one session table (see ServerCore::
    // with_sessions); at least one.
    Engine(std::vector<ServerCore> games, std::unique_ptr<LoginService> logins);
    Engine(ServerCore game, std::unique_ptr<LoginService> logins);
    // A login service of one worker on `login`, with the default limits.
    Engine(ServerCore game, ServerCore login);

    // Opens `game_cores` game cores (1 to kMaxGameCores, each with its own
    // ledger connection) and the login workers on `ledger` (created if
    // missing) with the default games; their error lines go to `errors`, the
    // game cores' (all about money the ledger refused or owes) to
    // `game_errors` when given. With `instance_id` (a PostgreSQL ledger
    // shared by several server instances) the games opened are held by it.
    [[nodiscard]] static std::expected<std::unique_ptr<Engine>, std::string> open(
        const vantor_bet::server::database::Location& ledger, LoginLimits limits = {},
        vantor_bet::server::core::ErrorSink errors = {},
        vantor_bet::server::core::ErrorSink game_errors = {}, std::size_t game_cores = 1,
        const std::optional<std::string>& instance_id = std::nullopt);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The reply line to one request line; may change `login`. A login request
    // waits for the login service (as a source of its own, without holds); a
    // login that changes first ends the previous user's games.
    [[nodiscard]] std::string handle(Login& login, std::string_view line);

    // Call when a connection's login went from `before` to `after`: a switch
    // to another user ends `before`'s open games exactly as disconnect does.
    void end_games_on_switch(const Login& before, const Login& after);

    // The reply line to one request line that is not a login request.
    [[nodiscard]] std::string handle_game(Login& login, std::string_view line);

    [[nodiscard]] LoginService& logins() noexcept { return *logins_; }

    // Lines to push to a connection logged in as `login` (busted crash rounds).
    [[nodiscard]] std::vector<std::string> poll(const Login& login);

    // Settles and removes the open games of the connection's user.
    void disconnect(const Login& login);

    [[nodiscard]] std::size_t game_cores() const noexcept { return games_.size(); }
    // The game core that serves `login` (0 without a login).
    [[nodiscard]] std::size_t core_of(const Login& login) const noexcept;

  private:
    struct GameCore {
        explicit GameCore(ServerCore c) : core(std::move(c)) {}
        std::mutex mutex;
        ServerCore core;  // guarded by mutex
    };
    GameCore& game_of(const Login& login) { return *games_[core_of(login)]; }

    std::vector<std::unique_ptr<GameCore>> games_;
    std::unique_ptr<LoginService> logins_;
};

}  // namespace vantor_bet::bin::server
