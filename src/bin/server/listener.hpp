// The listening socket: bound with address reuse (a server restarted at once
// gets its address back while old connections linger in TIME_WAIT),
// non-blocking, close-on-exec.
#pragma once

#include <expected>
#include <string>

#include "bin/server/options.hpp"
#include "bin/server/unique_fd.hpp"

namespace vantor_bet::bin::server {

struct Listener {
    UniqueFd socket;
    Endpoint bound;  // the numeric address and the port actually bound (port 0 resolved)
};

// Binds the first address `where.host` resolves to. Errors are texts for the
// operator: "cannot listen on {host:port}: {why}".
[[nodiscard]] std::expected<Listener, std::string> listen_on(const Endpoint& where);

// Lifts the soft limit on open files to the hard limit: every connection
// holds a socket, and the default of 1024 is below what the server admits.
void raise_open_file_limit() noexcept;

}  // namespace vantor_bet::bin::server
