/*
 * Decides whether a newly accepted connection is admitted, refused, or admitted only after an idle
 * connection that has not logged in is evicted. It also finds which connections are past their
 * login grace. These decisions are pure functions over `Occupant` snapshots. `SlotState` holds one
 * slot's state, shared by the accept loop and the connection's thread. Its source and
 * `per_source_` sit under one mutex, activity, login and closed are atomics, and the socket
 * descriptor sits under a second mutex so that `close` and `release_socket` exclude each other.
 * The owner must call `release_socket` before closing its descriptor.
 */
#include "bin/server/admission.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace vantor_bet::bin::server {

std::string source_of(const sockaddr* address, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = {};
    // The length check stops a short address from being read as a full `sockaddr_in` or
    // `sockaddr_in6`; a short, null or other-family address falls through to "unknown".
    if (address != nullptr && address->sa_family == AF_INET &&
        length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) return text;
    } else if (address != nullptr && address->sa_family == AF_INET6 &&
               length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            if (::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) != nullptr)
                return text;
        } else if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) {
            return text;
        }
    }
    return "unknown";
}

bool source_has_room(std::span<const Occupant> occupants, const std::string& source,
                     const ConnectionLimits& limits) {
    auto same_source = std::count_if(occupants.begin(), occupants.end(), [&](const Occupant& o) {
        // Occupants with `per_source` false are skipped, so a balancer connection whose client is
        // not yet named never fills a source's cap.
        return o.per_source && o.source == source;
    });
    // Strict less-than: with `max_per_source` 3 and three occupants from the source, there is no
    // room.
    return static_cast<std::size_t>(same_source) < limits.max_per_source;
}

Admission decide_admission(std::span<const Occupant> occupants, const std::string& source,
                           const ConnectionLimits& limits, bool per_source) {
    // The source cap is checked first, so a source at its cap is refused even when slots are free,
    // and it never causes an eviction.
    if (per_source && !source_has_room(occupants, source, limits)) return Refuse{};
    if (occupants.size() < limits.max_connections) return Admit{};

    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < occupants.size(); ++i) {
        if (occupants[i].logged_in) continue;
        // Strict less-than keeps the earliest index when two idle times tie.
        if (!victim || occupants[i].last_active < occupants[*victim].last_active) victim = i;
    }
    // Every occupant is logged in, so nobody may be evicted.
    if (!victim) return Refuse{};
    return AdmitAfterEvicting{*victim};
}

std::vector<std::size_t> past_login_grace(std::span<const Occupant> occupants, SteadyTime now,
                                          const ConnectionLimits& limits) {
    std::vector<std::size_t> late;
    for (std::size_t i = 0; i < occupants.size(); ++i) {
        // The comparison is `>=`, so a connection exactly at the grace limit is already late.
        if (!occupants[i].logged_in && now - occupants[i].accepted_at >= limits.login_grace)
            late.push_back(i);
    }
    return late;
}

SlotState::SlotState(std::string source, SteadyTime accepted_at, int socket_fd, bool per_source)
    : source_(std::move(source)),
      per_source_(per_source),
      accepted_at_(accepted_at),
      last_active_(accepted_at.time_since_epoch().count()),
      socket_fd_(socket_fd) {}

Occupant SlotState::snapshot() const {
    std::lock_guard lock(source_mutex_);
    // The lock covers only `source_` and `per_source_`; the atomics are read beside it.
    return Occupant{source_, logged_in_.load(std::memory_order_acquire), accepted_at_,
                    SteadyTime(SteadyTime::duration(last_active_.load(std::memory_order_relaxed))),
                    per_source_};
}

std::string SlotState::source() const {
    std::lock_guard lock(source_mutex_);
    return source_;
}

void SlotState::set_source(std::string source) {
    std::lock_guard lock(source_mutex_);
    source_ = std::move(source);
    // Naming the client also starts counting this slot towards that client's cap.
    per_source_ = true;
}

void SlotState::mark_active(SteadyTime now) noexcept {
    last_active_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void SlotState::close() {
    // `closed_` is set before the socket lock is taken, so `closed()` reports true even while the
    // owner holds that lock.
    closed_.store(true, std::memory_order_release);
    std::lock_guard lock(socket_mutex_);
    // Both directions: every poll of the owner on the socket reports a hang-up.
    if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
}

void SlotState::release_socket() {
    std::lock_guard lock(socket_mutex_);
    // Under the same lock as `close`, a later `close` sees -1 and shuts nothing down, so it cannot
    // touch a descriptor number the owner has since closed.
    socket_fd_ = -1;
}

}  // namespace vantor_bet::bin::server
