#include "bin/server/connection.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <exception>

namespace vantor_bet::bin::server {

Connection::Connection(TlsChannel channel, Engine& engine, const ConnectionLimits& limits) noexcept
    : channel_(std::move(channel)),
      engine_(engine),
      limits_(limits),
      framer_(limits.max_line_bytes) {}

void Connection::run(SteadyClock::time_point accepted_at) noexcept {
    try {
        if (!channel_.accept(accepted_at + limits_.handshake_timeout)) return;
        try {
            serve();
        } catch (const std::exception& e) {
            fmt::print(stderr, "connection failed: {}\n", e.what());
        }
        // Whatever ended the connection, its games must not stay open.
        engine_.disconnect(login_);
        channel_.close_notify();
    } catch (const std::exception& e) {
        fmt::print(stderr, "connection failed: {}\n", e.what());
    } catch (...) {
        fmt::print(stderr, "connection failed\n");
    }
}

bool Connection::send(std::string text) {
    return channel_.write_all(text, SteadyClock::now() + limits_.write_timeout).has_value();
}

bool Connection::push_if_due(SteadyClock::time_point& next_poll) {
    auto now = SteadyClock::now();
    if (!login_ || now < next_poll) return true;
    next_poll = now + limits_.poll_interval;
    std::string batch;
    for (auto& line : engine_.poll(login_)) {
        batch += line;
        batch += '\n';
    }
    return batch.empty() || send(std::move(batch));
}

void Connection::serve() {
    std::array<char, 16 * 1024> buffer;
    auto next_poll = SteadyClock::now() + limits_.poll_interval;
    for (;;) {
        // Answer, in order, every line that has arrived; a client sending
        // requests back to back still gets its pushes on time.
        while (auto line = framer_.next_line()) {
            std::string reply = engine_.handle(login_, *line);
            reply += '\n';
            if (!send(std::move(reply))) return;
            if (!push_if_due(next_poll)) return;
        }
        if (framer_.overlong()) return;
        if (!push_if_due(next_poll)) return;

        // Without a login there is nothing to push: sleep until the peer speaks.
        auto wake_at = login_ ? next_poll : SteadyClock::time_point::max();
        auto got = channel_.read(buffer, wake_at);
        if (!got) {
            if (got.error().kind == protocol::IoErrorKind::TimedOut) continue;
            return;
        }
        if (*got == 0) return;
        framer_.push(std::string_view(buffer.data(), *got));
    }
}

}  // namespace vantor_bet::bin::server
