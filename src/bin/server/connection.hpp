// One client connection, served on its own thread from the TLS handshake to
// the end: request lines in, one reply line out for each, pushed lines for a
// logged-in user at least every poll interval, and the user's open games
// settled when the connection ends for any reason.
//
// Unread requests stay bounded: the next bytes are read only once every whole
// line received has been answered, so at most one read (16 KiB) and one
// unfinished line (the line limit) wait; the peer's further requests wait in
// its own socket. A login request waits for its turn (a hold after failed
// logins, then the login service) on this connection alone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bin/server/admission.hpp"
#include "bin/server/engine.hpp"
#include "bin/server/options.hpp"
#include "bin/server/request_framer.hpp"
#include "bin/server/tls_server.hpp"

namespace vantor_bet::bin::server {

// For a trusted balancer's connection: takes the slot for the client its
// PROXY header names, counted under that client's address; false when that
// address has no room left (the connection is then closed).
using ClientAdmission = std::function<bool(const std::string& client)>;

class Connection {
  public:
    // `slot` is shared with the accept loop, which may close it from outside.
    // With `via_proxy`, the peer is a trusted balancer: the stream begins with
    // a PROXY header (proxy_header.hpp), read within the handshake limit, and
    // the client it names is the connection's source from then on.
    Connection(TlsChannel channel, Engine& engine, const ConnectionLimits& limits,
               std::shared_ptr<SlotState> slot, ClientAdmission via_proxy = {}) noexcept;

    // Runs the connection to its end; `accepted_at` starts the handshake limit.
    // Returns when the peer leaves, breaks a limit, fails, is closed from
    // outside, or a stop is requested. Never throws.
    void run(SteadyClock::time_point accepted_at) noexcept;

  private:
    // Reads and applies the balancer's header; false when the connection must end.
    [[nodiscard]] bool take_proxy_header(SteadyClock::time_point deadline);
    void serve();
    [[nodiscard]] bool send(std::string text);
    [[nodiscard]] bool push_if_due(SteadyClock::time_point& next_poll);
    // The reply to an "AUTH" or "REGISTER" line; none when the connection
    // ended while it waited.
    [[nodiscard]] std::optional<std::string> login_request(std::string line,
                                                           SteadyClock::time_point& next_poll);
    // Waits until `deadline`, pushing what is due; false when the connection ended.
    [[nodiscard]] bool wait_until(SteadyClock::time_point deadline,
                                  SteadyClock::time_point& next_poll);

    TlsChannel channel_;
    Engine& engine_;
    ConnectionLimits limits_;
    std::shared_ptr<SlotState> slot_;
    ClientAdmission via_proxy_;
    RequestFramer framer_;
    Login login_;
    // Set when the connection gives up on a login request it queued.
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vantor_bet::bin::server
