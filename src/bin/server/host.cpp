#include "bin/server/host.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "bin/server/connection.hpp"
#include "bin/server/console.hpp"

namespace vantor_bet::bin::server {

Host::Host(Listener listener, const ServerTlsContext& tls, Engine& engine, ConnectionLimits limits,
           const StopSignal& stop, TrustedProxies proxies)
    : listener_(std::move(listener)),
      tls_(tls),
      engine_(engine),
      limits_(limits),
      stop_(stop),
      proxies_(std::move(proxies)) {
    ignore_sigpipe();
}

Host::~Host() {
    end_all();
}

void Host::run() {
    while (!stop_.stop_requested()) {
        pollfd fds[2] = {{listener_.socket.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        int n = ::poll(fds, 2, 250);
        if (n < 0 && errno != EINTR) {
            fmt::print(stderr, "poll on the listening socket failed: {}\n", std::strerror(errno));
            pause(100);
            continue;
        }
        reap_finished();
        close_late_logins();
        error_log().flush();
        if (n > 0 && fds[1].revents != 0) break;
        if (n > 0 && fds[0].revents != 0) accept_pending();
    }
    listener_.socket.reset();  // stop accepting before the connections wind down
    end_all();
}

void Host::accept_pending() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        UniqueFd socket(::accept4(listener_.socket.get(), reinterpret_cast<sockaddr*>(&peer),
                                  &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) {
            switch (errno) {
                case EAGAIN:
                case EINTR:
                    return;
                case ECONNABORTED:
                case EPROTO:
                    continue;
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM:
                    // Out of descriptors or memory: the backlog keeps the peer waiting,
                    // so back off instead of spinning on a listener that stays readable.
                    error_log().write(fmt::format("cannot accept a connection: {}", std::strerror(errno)));
                    pause(100);
                    return;
                default:
                    error_log().write(fmt::format("cannot accept a connection: {}", std::strerror(errno)));
                    return;
            }
        }
        reap_finished();
        auto source = source_of(reinterpret_cast<sockaddr*>(&peer), peer_length);
        const bool via_proxy = proxies_.trusts(source);
        if (!admit(source, !via_proxy)) continue;  // closed at once
        start_connection(std::move(socket), std::move(source), via_proxy);
    }
}

void Host::open_slots(std::vector<Occupant>& occupants, std::vector<SlotState*>& slots,
                      const SlotState* except) const {
    // Connections already closed from here are on their way out: they hold no slot.
    occupants.reserve(workers_.size());
    slots.reserve(workers_.size());
    for (const auto& worker : workers_) {
        if (worker.slot->closed() || worker.slot.get() == except) continue;
        occupants.push_back(worker.slot->snapshot());
        slots.push_back(worker.slot.get());
    }
}

bool Host::admit(const std::string& source, bool per_source) {
    std::vector<Occupant> occupants;
    std::vector<SlotState*> slots;
    std::lock_guard lock(workers_mutex_);
    open_slots(occupants, slots);
    auto decision = decide_admission(occupants, source, limits_, per_source);
    if (std::holds_alternative<Refuse>(decision)) return false;
    if (auto* evict = std::get_if<AdmitAfterEvicting>(&decision)) slots[evict->victim]->close();
    return true;
}

bool Host::admit_client(SlotState& slot, const std::string& client) {
    std::vector<Occupant> occupants;
    std::vector<SlotState*> slots;
    // Held across the check and the change, so two clients of one address
    // admitted at once cannot both take its last place.
    std::lock_guard lock(workers_mutex_);
    open_slots(occupants, slots, &slot);
    if (!source_has_room(occupants, client, limits_)) return false;
    slot.set_source(client);
    return true;
}

void Host::close_late_logins() {
    std::vector<Occupant> occupants;
    std::vector<SlotState*> slots;
    std::lock_guard lock(workers_mutex_);
    open_slots(occupants, slots);
    for (auto late : past_login_grace(occupants, SteadyClock::now(), limits_)) slots[late]->close();
}

void Host::start_connection(UniqueFd socket, std::string source, bool via_proxy) {
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SslPtr ssl = tls_.new_ssl();
    if (!ssl) return;
    auto accepted_at = SteadyClock::now();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        auto slot = std::make_shared<SlotState>(std::move(source), accepted_at, socket.get(), !via_proxy);
        ClientAdmission admit_proxied;
        if (via_proxy) {
            admit_proxied = [this, slot = slot.get()](const std::string& client) {
                return admit_client(*slot, client);
            };
        }
        auto connection =
            std::make_unique<Connection>(TlsChannel(std::move(ssl), std::move(socket), stop_.fd()),
                                         engine_, limits_, slot, std::move(admit_proxied));
        std::thread thread([connection = std::move(connection), done, accepted_at]() {
            connection->run(accepted_at);
            done->store(true, std::memory_order_release);
        });
        std::lock_guard lock(workers_mutex_);
        workers_.push_back(Worker{std::move(thread), std::move(done), std::move(slot)});
    } catch (const std::exception& e) {
        // The connection is dropped; the server carries on.
        error_log().write(fmt::format("cannot start a connection thread: {}", e.what()));
    }
}

void Host::reap_finished() {
    // A finished thread takes the lock no more: joining under it is safe.
    std::lock_guard lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load(std::memory_order_acquire)) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void Host::end_all() {
    // Connection threads watch the stop signal themselves; a host torn down
    // without one (an error path) must still not leave threads behind.
    std::list<Worker> ending;
    {
        std::lock_guard lock(workers_mutex_);
        ending.swap(workers_);
    }
    if (!ending.empty()) stop_.request_stop();
    // Without the lock: a connection still reading its header may want it.
    for (auto& worker : ending) worker.thread.join();
}

void Host::pause(int ms) const {
    pollfd fd{stop_.fd(), POLLIN, 0};
    ::poll(&fd, 1, ms);
}

}  // namespace vantor_bet::bin::server
