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

#include <filesystem>
#include <optional>
#include <string>

#include "bin/server/logins.hpp"
#include "bin/server/options.hpp"

namespace vantor_bet::bin::server {

struct ServeRequest {
    Endpoint listen;
    std::optional<std::filesystem::path> ledger;        // default: in the data folder
    std::optional<std::filesystem::path> identity_dir;  // default: in the data folder
    ConnectionLimits limits;
    LoginLimits logins;
};

// Runs the server; returns the process's exit status (0 after a stop by
// signal, 1 when start-up fails, the reason on the error stream).
[[nodiscard]] int serve(const ServeRequest& request);

// A path as printed for the operator.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace vantor_bet::bin::server
