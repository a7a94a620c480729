// One client connection, served on its own thread from the TLS handshake to
// the end: request lines in, one reply line out for each, pushed lines for a
// logged-in user at least every poll interval, and the user's open games
// settled when the connection ends for any reason.
#pragma once

#include "bin/server/engine.hpp"
#include "bin/server/options.hpp"
#include "bin/server/request_framer.hpp"
#include "bin/server/tls_server.hpp"

namespace vantor_bet::bin::server {

class Connection {
  public:
    Connection(TlsChannel channel, Engine& engine, const ConnectionLimits& limits) noexcept;

    // Runs the connection to its end; `accepted_at` starts the handshake limit.
    // Returns when the peer leaves, breaks a limit, fails, or a stop is
    // requested. Never throws.
    void run(SteadyClock::time_point accepted_at) noexcept;

  private:
    void serve();
    [[nodiscard]] bool send(std::string text);
    [[nodiscard]] bool push_if_due(SteadyClock::time_point& next_poll);

    TlsChannel channel_;
    Engine& engine_;
    ConnectionLimits limits_;
    RequestFramer framer_;
    Login login_;
};

}  // namespace vantor_bet::bin::server
