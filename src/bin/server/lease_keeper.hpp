// The lease of a serving instance on a shared PostgreSQL ledger, kept alive
// by a thread of its own with its own ledger connection: every interval it
// renews the lease, then recovers the games of instances whose lease lapsed
// (server/leases.hpp). It starts with a recovery round, so a survivor that
// restarts picks up lapsed instances at once.
//
// When a renewal finds the lease taken (this process stalled longer than its
// lease, so another instance recovered its games), the keeper reports it and
// renews no more; the owner must stop at once without settling anything.
//
// Thread-safe: the events run on the keeper's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "server/database.hpp"
#include "server/leases.hpp"

namespace vantor_bet::bin::server {

class LeaseKeeper {
  public:
    struct Events {
        // After each committed recovery of another instance's games.
        std::function<void(const vantor_bet::server::leases::Recovery&)> recovered;
        // The lease was taken: nothing more of this process may reach the ledger.
        std::function<void()> lost;
        // A renewal or a recovery round failed (one line; the keeper goes on).
        std::function<void(std::string_view)> error;
    };

    // How often a lease of `lease_seconds` is renewed: six times per lease,
    // at most every 5 s.
    [[nodiscard]] static std::chrono::milliseconds renewal_interval(int lease_seconds);

    // Opens the keeper's own connection to `ledger` and starts its thread.
    // The lease must be registered already (leases::register_instance).
    [[nodiscard]] static std::expected<std::unique_ptr<LeaseKeeper>, std::string> start(
        const vantor_bet::server::database::Location& ledger, vantor_bet::server::leases::Lease lease,
        Events events, std::chrono::milliseconds interval);

    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;
    // Stops the thread; the lease is left to lapse (see release).
    ~LeaseKeeper();

    // Stops the thread and gives the lease up: for a graceful stop, once every
    // game of this instance is settled. Errors are texts for the operator.
    [[nodiscard]] std::expected<void, std::string> release();

  private:
    LeaseKeeper(vantor_bet::server::database::Connection conn, vantor_bet::server::leases::Lease lease,
                Events events, std::chrono::milliseconds interval);
    void run();
    void stop();
    // One round: renew, then recover lapsed instances. False once the lease is lost.
    bool tick();

    vantor_bet::server::database::Connection conn_;  // the keeper thread's, until it ends
    vantor_bet::server::leases::Lease lease_;
    Events events_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace vantor_bet::bin::server
