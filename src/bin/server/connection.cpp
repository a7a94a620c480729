/*
 * Drives one accepted socket from start to end. run reads an optional PROXY header and then the
 * TLS handshake, both within one deadline, and hands over to serve. serve reads bytes into the
 * framer, answers each whole line through the engine and sends due pushes between replies. Login
 * lines go to login_request, which checks the pending future in short steps through wait_until so
 * that pushes keep flowing and an outside close is noticed. login_ is read by every engine call
 * and changed only by login_request; the shared slot carries the source, the closed flag and
 * activity marks to the accept loop.
 */
#include "bin/server/connection.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <exception>
#include <future>
#include <span>

#include "bin/server/console.hpp"
#include "bin/server/proxy_header.hpp"

namespace vantor_bet::bin::server {

namespace {

// How often a connection waiting on a login looks at its pushes and its fate.
constexpr std::chrono::milliseconds kLoginWaitStep{50};

}  // namespace

Connection::Connection(TlsChannel channel, Engine& engine, const ConnectionLimits& limits,
                       std::shared_ptr<SlotState> slot, ClientAdmission via_proxy) noexcept
    : channel_(std::move(channel)),
      engine_(engine),
      limits_(limits),
      slot_(std::move(slot)),
      via_proxy_(std::move(via_proxy)),
      framer_(limits.max_line_bytes) {}

// The fixed part is read first because only it gives the body length; both reads use the handshake
// deadline, so a slow balancer cannot stretch the handshake limit.
bool Connection::take_proxy_header(SteadyClock::time_point deadline) {
    const auto proxy = slot_->source();
    // Always returns false, so each failing step can return its call directly.
    auto drop = [&](std::string_view why) {
        error_log().write(fmt::format("dropped a connection from trusted proxy {}: {}", proxy, why));
        return false;
    };
    auto unread = [&](const protocol::IoError& error, std::string_view what) {
        // Closed from here, or the server stopping: not the balancer's doing.
        if (slot_->closed() || error.kind == protocol::IoErrorKind::Other) return false;
        return drop(fmt::format("{}: {}", what, error.message));
    };
    // One buffer large enough for the fixed part plus the largest body; the header span below then
    // covers exactly the fixed bytes plus the stated body.
    std::array<std::uint8_t, kProxyFixedBytes + kMaxProxyBody> bytes;
    auto fixed = std::span(bytes).first(kProxyFixedBytes);
    if (auto got = channel_.read_plain(fixed, deadline); !got) return unread(got.error(), "no PROXY header");
    auto length = proxy_body_length(fixed);
    if (!length) return drop(length.error());
    auto header = std::span(bytes).first(kProxyFixedBytes + *length);
    if (auto got = channel_.read_plain(header.subspan(kProxyFixedBytes), deadline); !got)
        return unread(got.error(), "truncated PROXY header");
    auto parsed = parse_proxy_header(header);
    if (!parsed) return drop(parsed.error());
    // LOCAL: the balancer's own check, served under the balancer's address.
    return !parsed->source || via_proxy_(*parsed->source);
}

void Connection::run(SteadyClock::time_point accepted_at) noexcept {
    try {
        const auto handshake_by = accepted_at + limits_.handshake_timeout;
        // The order of these checks matters: without a proxy the handshake starts at once, while a
        // refused or broken header skips the handshake and serve, leaving only the socket release.
        if ((!via_proxy_ || take_proxy_header(handshake_by)) && channel_.accept(handshake_by)) {
            try {
                serve();
            } catch (const std::exception& e) {
                error_log().write(std::string("connection failed: ") + e.what());
            }
            // Whatever ended the connection, its games must not stay open.
            engine_.disconnect(login_);
            // close_notify is skipped when the accept loop has already closed the slot.
            if (!slot_->closed()) channel_.close_notify();
        }
    } catch (const std::exception& e) {
        error_log().write(std::string("connection failed: ") + e.what());
    } catch (...) {
        error_log().write("connection failed");
    }
    // From here on the socket is this thread's alone to close.
    slot_->release_socket();
}

bool Connection::send(std::string text) {
    return channel_.write_all(text, SteadyClock::now() + limits_.write_timeout).has_value();
}

// Returns true without work when there is no login or the poll is not yet due. The next poll is
// timed from now, so a late call never causes catch-up polls. All lines go out in one write, e.g.
// lines "a" and "b" become "a\nb\n", and false comes only from a failed write.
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

bool Connection::wait_until(SteadyClock::time_point deadline, SteadyClock::time_point& next_poll) {
    for (;;) {
        if (slot_->closed()) return false;
        auto now = SteadyClock::now();
        if (now >= deadline) return true;
        // Sleeps at most 50 ms per step, or until next_poll if that comes sooner while logged in,
        // so an outside close is seen within one step; a 2 s hold wakes about 40 times. It returns
        // true only when the deadline is reached.
        auto step = std::min(deadline, login_ ? std::min(next_poll, now + kLoginWaitStep)
                                              : now + kLoginWaitStep);
        // A failed pause ends the wait just as a closed slot does.
        if (!channel_.pause_until(step)) return false;
        if (!push_if_due(next_poll)) return false;
    }
}

std::optional<std::string> Connection::login_request(std::string line,
                                                     SteadyClock::time_point& next_poll) {
    auto& logins = engine_.logins();
    // The hold that failed logins earned for this source is waited out before the request is
    // queued, and it delays only this connection.
    auto hold = logins.penalties().hold_for(slot_->source());
    if (hold.count() > 0 && !wait_until(SteadyClock::now() + hold, next_poll)) return std::nullopt;

    auto pending = logins.submit(slot_->source(), login_, std::move(line), gone_);
    // Checked with a zero wait rather than a blocking wait, so pushes and an outside close are
    // still handled while the login service works.
    while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (!wait_until(SteadyClock::now() + kLoginWaitStep, next_poll)) {
            // gone_ went out with the request and is set only here, when this side abandons it.
            gone_->store(true);
            return std::nullopt;
        }
    }
    auto outcome = pending.get();
    // Called while login_ still holds the old user, so a switch from user A to user B settles A's
    // open games; logging in as A again keeps them.
    engine_.end_games_on_switch(login_, outcome.login);
    login_ = std::move(outcome.login);
    if (login_) slot_->mark_logged_in();
    return std::move(outcome.reply);
}

void Connection::serve() {
    std::array<char, 16 * 1024> buffer;
    // The first push check falls one interval after serving begins.
    auto next_poll = SteadyClock::now() + limits_.poll_interval;
    for (;;) {
        // Answer, in order, every line that has arrived; a client sending
        // requests back to back still gets its pushes on time.
        while (auto line = framer_.next_line()) {
            std::string reply;
            if (is_login_request(*line)) {
                auto answered = login_request(std::move(*line), next_poll);
                // When the connection ended during the wait, nothing is sent and serve returns.
                if (!answered) return;
                reply = std::move(*answered);
            } else {
                reply = engine_.handle_game(login_, *line);
            }
            reply += '\n';
            if (!send(std::move(reply))) return;
            if (!push_if_due(next_poll)) return;
        }
        // Once the framer reports an overlong line, the connection ends; only the lines framed
        // before it were answered.
        if (framer_.overlong()) return;
        if (!push_if_due(next_poll)) return;

        // Without a login there is nothing to push: sleep until the peer speaks.
        auto wake_at = login_ ? next_poll : SteadyClock::time_point::max();
        auto got = channel_.read(buffer, wake_at);
        if (!got) {
            // A timeout only means a poll is due; the loop goes round again and push_if_due sends
            // it.
            if (got.error().kind == protocol::IoErrorKind::TimedOut) continue;
            return;
        }
        // Zero bytes means the peer closed its side.
        if (*got == 0) return;
        slot_->mark_active(SteadyClock::now());
        framer_.push(std::string_view(buffer.data(), *got));
    }
}

}  // namespace vantor_bet::bin::server
