// Who may hold a connection slot. Logged-in players never lose their place to
// connections that have not logged in:
//   - one source address holds at most `max_per_source` connections; a further
//     one is closed at once. A trusted balancer's connections are not counted
//     under its own address: each counts under the client address its PROXY
//     header names, once read (its health checks are not counted at all);
//   - when all `max_connections` slots are taken, the connection that has not
//     logged in and has been idle longest is closed to make room (a logged-in
//     connection never is; with every slot logged in, the newcomer is closed);
//   - a connection that has not logged in within the login grace is closed.
// The decisions are pure functions over a snapshot of the slots; `SlotState`
// is what the accept loop and a connection's thread share.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bin/server/options.hpp"

namespace vantor_bet::bin::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// The numeric text of a peer's address, IPv4-mapped IPv6 shown as IPv4, so
// one host counts as one source whichever way it connects. "unknown" when the
// address cannot be read.
[[nodiscard]] std::string source_of(const sockaddr* address, socklen_t length);

// What the accept loop knows of one occupied slot.
struct Occupant {
    std::string source;
    bool logged_in = false;
    SteadyTime accepted_at{};
    SteadyTime last_active{};  // the last bytes received (the accept, at first)
    bool per_source = true;    // counted towards its source's cap
};

struct Admit {};
struct Refuse {};  // the newcomer is closed at once
struct AdmitAfterEvicting {
    std::size_t victim;  // index into the occupants
};
using Admission = std::variant<Admit, Refuse, AdmitAfterEvicting>;

// `per_source`: whether the newcomer counts towards its source's cap (not a
// trusted balancer's connection whose client is not known yet).
[[nodiscard]] Admission decide_admission(std::span<const Occupant> occupants,
                                         const std::string& source, const ConnectionLimits& limits,
                                         bool per_source = true);

// True when `source` may hold one more connection besides `occupants`.
[[nodiscard]] bool source_has_room(std::span<const Occupant> occupants, const std::string& source,
                                   const ConnectionLimits& limits);

// Indices of the occupants whose login grace is over at `now`.
[[nodiscard]] std::vector<std::size_t> past_login_grace(std::span<const Occupant> occupants,
                                                        SteadyTime now,
                                                        const ConnectionLimits& limits);

// One slot, shared by the accept loop and the connection's thread. The accept
// loop may `close` it from outside: the socket is shut down (not closed, so
// its number cannot be reused under the owner) and every wait of the
// connection ends. Thread-safe.
class SlotState {
  public:
    // `per_source` false: a trusted balancer's connection, not counted until
    // `set_source` names its client.
    SlotState(std::string source, SteadyTime accepted_at, int socket_fd, bool per_source = true);

    [[nodiscard]] Occupant snapshot() const;
    [[nodiscard]] std::string source() const;
    // The client's own address, learnt from a trusted balancer: from here on
    // the slot counts under it.
    void set_source(std::string source);

    void mark_active(SteadyTime now) noexcept;
    void mark_logged_in() noexcept { logged_in_.store(true, std::memory_order_release); }

    // From outside: ends the connection. Idempotent.
    void close();
    [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // The owner calls this before closing the socket itself.
    void release_socket();

  private:
    mutable std::mutex source_mutex_;
    std::string source_;  // guarded by source_mutex_
    bool per_source_;     // guarded by source_mutex_
    const SteadyTime accepted_at_;
    std::atomic<SteadyTime::rep> last_active_;
    std::atomic<bool> logged_in_{false};
    std::atomic<bool> closed_{false};
    mutable std::mutex socket_mutex_;
    int socket_fd_;  // guarded by socket_mutex_; -1 once released
};

}  // namespace vantor_bet::bin::server
