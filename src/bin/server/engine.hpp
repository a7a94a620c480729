// The server engine as the network threads see it: two cores on one ledger
// file, each serialised by its own lock.
//
// Game requests, pushes and disconnects go to the game core. "AUTH" and
// "REGISTER" go to a login core of their own: a bcrypt hash takes about a
// quarter of a CPU second, and holding the game core that long for every
// login would stall every other player's request. Login state belongs to the
// connection and is passed to whichever core handles the line; those two
// requests touch no game session, so nothing else is shared but the file.
//
// Thread-safe. A lock is held for one engine call only, never while a
// connection writes to its peer.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/core.hpp"
#include "server/database.hpp"

namespace vantor_bet::bin::server {

using Login = vantor_bet::server::core::Login;
using vantor_bet::server::core::ServerCore;

// Closes every stake reserved by a previous run and returns those plays. Must
// run before any engine serves requests on the file.
[[nodiscard]] std::expected<std::vector<vantor_bet::server::database::AbandonedPlay>, std::string>
recover_abandoned_plays(const std::filesystem::path& ledger);

// True for the requests the login core answers.
[[nodiscard]] bool is_login_request(std::string_view line) noexcept;

class Engine {
  public:
    // Two cores on one ledger file: `game` for play, `login` for "AUTH" and
    // "REGISTER".
    Engine(ServerCore game, ServerCore login) noexcept
        : game_(std::move(game)), login_(std::move(login)) {}

    // Opens both cores on `ledger` (created if missing) with the default games.
    [[nodiscard]] static std::expected<std::unique_ptr<Engine>, std::string> open(
        const std::filesystem::path& ledger);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The reply line to one request line; may change `login`.
    [[nodiscard]] std::string handle(Login& login, std::string_view line);

    // Lines to push to a connection logged in as `login` (busted crash rounds).
    [[nodiscard]] std::vector<std::string> poll(const Login& login);

    // Settles and removes the open games of the connection's user.
    void disconnect(const Login& login);

  private:
    std::mutex game_mutex_;
    ServerCore game_;  // guarded by game_mutex_
    std::mutex login_mutex_;
    ServerCore login_;  // guarded by login_mutex_
};

}  // namespace vantor_bet::bin::server
