// `server serve`: the start-up sequence and the serving loop.
//
//   1. bind the address, then take the ledger's lock (one server per ledger:
//      a second one exits 1 before touching the file);
//   2. close the games a previous run left open, one line per play;
//   3. create the TLS identity when the folder holds none;
//   4. open the engine on the ledger;
//   5. print the key's fingerprint and "listening on HOST:PORT";
//   6. serve until SIGINT, SIGTERM or SIGHUP, settle every connection's games, exit 0.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "bin/server/logins.hpp"
#include "bin/server/options.hpp"
#include "server/database.hpp"

namespace vantor_bet::bin::server {

struct ServeRequest {
    Endpoint listen;
    std::optional<std::filesystem::path> ledger;        // default: in the data folder
    std::optional<std::filesystem::path> identity_dir;  // default: in the data folder
    ConnectionLimits limits;
    LoginLimits logins;
    // Game cores on a PostgreSQL ledger (default kDefaultLedgerConnections); a
    // ledger file always gets one.
    std::optional<std::size_t> ledger_connections;
};

inline constexpr std::size_t kDefaultLedgerConnections = 8;

// The game cores `serve` opens on `ledger`, and a note for the operator when
// the request asked for more than that ledger can use.
struct GameCorePlan {
    std::size_t cores = 1;
    std::optional<std::string> note;
};
[[nodiscard]] GameCorePlan plan_game_cores(const vantor_bet::server::database::Location& ledger,
                                           std::optional<std::size_t> requested);

// Runs the server; returns the process's exit status (0 after a stop by
// signal, 1 when start-up fails, the reason on the error stream).
[[nodiscard]] int serve(const ServeRequest& request);

// A path as printed for the operator.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace vantor_bet::bin::server
