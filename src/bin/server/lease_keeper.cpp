/*
 * `start` opens the keeper's own connection, and the constructor then starts a thread running
 * `run`. Each round of `run` renews the lease through `tick` (skipped on the first round), sweeps
 * up lapsed instances, and waits one interval or until a stop. `stop` sets `stopping_` under the
 * mutex, wakes the thread and joins it. Both the destructor and `release` call `stop`; `release`
 * touches `conn_` only after the thread has ended.
 */
#include "bin/server/lease_keeper.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vantor_bet::bin::server {

namespace db = vantor_bet::server::database;
namespace leases = vantor_bet::server::leases;

std::chrono::milliseconds LeaseKeeper::renewal_interval(int lease_seconds) {
    // For example, 30 s gives 5000 ms, 12 s gives 2000 ms, and 60 s gives 10000 ms, which is
    // capped at 5000 ms. A value of 0 or less counts as 1 s, giving 166 ms.
    const auto sixth = std::chrono::milliseconds(std::max(1, lease_seconds) * 1000 / 6);
    return std::min<std::chrono::milliseconds>(sixth, std::chrono::seconds(5));
}

std::expected<std::unique_ptr<LeaseKeeper>, std::string> LeaseKeeper::start(const db::Location& ledger,
                                                                          leases::Lease lease, Events events,
                                                                          std::chrono::milliseconds interval) {
    auto conn = db::Connection::open(ledger);
    if (!conn) {
        return std::unexpected(
            fmt::format("cannot open the ledger {}: {}", ledger.shown(), conn.error().message));
    }
    return std::unique_ptr<LeaseKeeper>(
        new LeaseKeeper(std::move(*conn), std::move(lease), std::move(events), interval));
}

LeaseKeeper::LeaseKeeper(db::Connection conn, leases::Lease lease, Events events,
                         std::chrono::milliseconds interval)
    : conn_(std::move(conn)), lease_(std::move(lease)), events_(std::move(events)), interval_(interval) {
    // `thread_` is declared last, so every other member is set before the thread starts and reads
    // them.
    thread_ = std::thread([this] { run(); });
}

LeaseKeeper::~LeaseKeeper() { stop(); }

void LeaseKeeper::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The joinable check makes a second call (from `release`, then the destructor) skip the join.
    if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> LeaseKeeper::release() {
    // `conn_` belongs to the keeper's thread until that thread has been joined, so the lease is
    // given up on it only after `stop`.
    stop();
    if (auto released = leases::release(conn_, lease_); !released) {
        return std::unexpected(fmt::format("cannot give up the lease of instance {}: {}", lease_.instance_id,
                                           released.error().message));
    }
    return {};
}

void LeaseKeeper::run() {
    auto report = [&](std::string_view line) {
        if (events_.error) events_.error(line);
    };
    // Recover first: a restarted survivor picks up lapsed instances at once.
    bool first = true;
    for (;;) {
        if (first) {
            first = false;
        } else if (!tick()) {
            if (events_.lost) events_.lost();
            return;
        }
        auto sweep = leases::recover_lapsed(conn_, lease_.instance_id);
        for (const auto& recovery : sweep.recovered) {
            if (events_.recovered) events_.recovered(recovery);
        }
        if (sweep.error) report(fmt::format("lease sweep failed: {}", sweep.error->message));
        std::unique_lock lock(mutex_);
        // The predicate makes the wait return true as soon as `stopping_` is set, including a stop
        // that came during the sweep, so a stop never waits out a full interval.
        if (wake_.wait_for(lock, interval_, [&] { return stopping_; })) return;
    }
}

bool LeaseKeeper::tick() {
    auto renewed = leases::renew(conn_, lease_);
    if (!renewed) {
        if (events_.error) {
            events_.error(fmt::format("cannot renew the lease of instance {}: {}", lease_.instance_id,
                                      renewed.error().message));
        }
        // The failure is reported, but the lease is treated as still held, so the loop goes on.
        return true;  // not known to be lost: the database may be back next time
    }
    return *renewed;
}

}  // namespace vantor_bet::bin::server
