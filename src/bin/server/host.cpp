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

namespace vantor_bet::bin::server {

Host::Host(Listener listener, const ServerTlsContext& tls, Engine& engine, ConnectionLimits limits,
           const StopSignal& stop)
    : listener_(std::move(listener)), tls_(tls), engine_(engine), limits_(limits), stop_(stop) {
    ignore_sigpipe();
}

Host::~Host() {
    end_all();
}

void Host::run() {
    while (!stop_.stop_requested()) {
        pollfd fds[2] = {{listener_.socket.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        int n = ::poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) {
            fmt::print(stderr, "poll on the listening socket failed: {}\n", std::strerror(errno));
            pause(100);
            continue;
        }
        reap_finished();
        if (n > 0 && fds[1].revents != 0) break;
        if (n > 0 && fds[0].revents != 0) accept_pending();
    }
    listener_.socket.reset();  // stop accepting before the connections wind down
    end_all();
}

void Host::accept_pending() {
    for (;;) {
        UniqueFd socket(
            ::accept4(listener_.socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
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
                    fmt::print(stderr, "cannot accept a connection: {}\n", std::strerror(errno));
                    pause(100);
                    return;
                default:
                    fmt::print(stderr, "cannot accept a connection: {}\n", std::strerror(errno));
                    return;
            }
        }
        reap_finished();
        if (workers_.size() >= limits_.max_connections) continue;  // closed at once
        start_connection(std::move(socket));
    }
}

void Host::start_connection(UniqueFd socket) {
    int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SslPtr ssl = tls_.new_ssl();
    if (!ssl) return;
    auto accepted_at = SteadyClock::now();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        auto connection = std::make_unique<Connection>(
            TlsChannel(std::move(ssl), std::move(socket), stop_.fd()), engine_, limits_);
        std::thread thread([connection = std::move(connection), done, accepted_at]() {
            connection->run(accepted_at);
            done->store(true, std::memory_order_release);
        });
        workers_.push_back(Worker{std::move(thread), std::move(done)});
    } catch (const std::exception& e) {
        // The connection is dropped; the server carries on.
        fmt::print(stderr, "cannot start a connection thread: {}\n", e.what());
    }
}

void Host::reap_finished() {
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
    if (!workers_.empty()) stop_.request_stop();
    for (auto& worker : workers_) worker.thread.join();
    workers_.clear();
}

void Host::pause(int ms) const {
    pollfd fd{stop_.fd(), POLLIN, 0};
    ::poll(&fd, 1, ms);
}

}  // namespace vantor_bet::bin::server
