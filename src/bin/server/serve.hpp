// `server serve`: the start-up sequence and the serving loop.
//
//   1. bind the address, then take the ledger's lock (one server per ledger
//      file: a second one exits 1 before touching the file); on a PostgreSQL
//      ledger instead take this instance's id (data folder) and its lease,
//      and start renewing it (bin/server/lease_keeper.hpp);
//   2. close the games a previous run left open, one line per play (on
//      PostgreSQL those of this instance only);
//   3. create the TLS identity when the folder holds none;
//   4. open the engine on the ledger;
//   5. print the key's fingerprint and "listening on HOST:PORT";
//   6. serve until SIGINT, SIGTERM or SIGHUP, settle every connection's games,
//      give the lease up, exit 0.
//
// An instance that finds its lease taken (it stalled longer than its lease
// and another instance recovered its games) stops at once, settling nothing
// and closing every connection, with exit status 3: a supervisor restarts it
// as a new incarnation, which recovers what it still holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "bin/server/logins.hpp"
#include "bin/server/options.hpp"
#include "bin/server/trusted_proxies.hpp"
#include "server/database.hpp"
#include "server/leases.hpp"

namespace vantor_bet::bin::server {

struct ServeRequest {
    Endpoint listen;
    std::optional<std::filesystem::path> ledger;        // default: in the data folder
    std::optional<std::filesystem::path> identity_dir;  // default: in the data folder
    ConnectionLimits limits;
    LoginLimits logins;
    // Balancers whose connections begin with a PROXY header naming the client.
    TrustedProxies trusted_proxies;
    // Game cores on a PostgreSQL ledger (default kDefaultLedgerConnections); a
    // ledger file always gets one.
    std::optional<std::size_t> ledger_connections;
    // Seconds without a renewal after which other instances recover this
    // one's games (PostgreSQL ledgers).
    int lease_seconds = vantor_bet::server::leases::kDefaultLeaseSeconds;
};

// Exit status of an instance whose lease another instance took.
inline constexpr int kExitLeaseLost = 3;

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
// signal, 1 when start-up fails, the reason on the error stream; a lost lease
// ends the process with kExitLeaseLost from the lease keeper's thread).
[[nodiscard]] int serve(const ServeRequest& request);

// A path as printed for the operator.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace vantor_bet::bin::server
