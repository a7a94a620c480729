// "AUTH" and "REGISTER" off the game path. Each costs one bcrypt (about a
// quarter of a CPU second at cost 12), so:
//   - a bounded pool of workers, each with a core of its own on the ledger,
//     runs them: bcrypt never runs under a lock other requests wait for;
//   - the pool takes requests from the source addresses in turn (round robin),
//     and one source keeps at most all workers but one busy, so a flood from
//     one address cannot starve another: a newcomer from elsewhere finds a
//     worker free instead of waiting for a bcrypt in progress;
//   - failed logins are penalised per source address: after
//     `failures_before_hold` failures within `failure_window`, each further
//     login request from that address is held back (on its own connection,
//     never in the pool's queue) for a delay that starts at `first_hold` and
//     doubles up to `max_hold`; a successful login clears the record;
//   - an address opens at most `registrations_per_hour` accounts an hour.
// The connection asks `hold_for` and waits, then `submit`s and waits for the
// reply, so it has at most one login request in progress; lines it has not
// read yet wait on the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/core.hpp"

namespace vantor_bet::bin::server {

struct LoginLimits {
    std::size_t workers = 0;  // 0: one per processor
    std::size_t failures_before_hold = 5;
    std::chrono::seconds failure_window{60};
    std::chrono::milliseconds first_hold{1000};
    std::chrono::milliseconds max_hold{60'000};
    std::size_t registrations_per_hour = 20;
};

// What a login request leaves behind: the reply and the connection's login
// after it.
struct LoginOutcome {
    std::string reply;
    vantor_bet::server::core::Login login;
};

// The per-source record of failed logins and new accounts. Thread-safe.
// Its memory is bounded: a source with nothing recent is forgotten.
class SourcePenalties {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit SourcePenalties(LoginLimits limits, Clock clock = std::chrono::steady_clock::now);

    // How long the next login request of `source` must wait (zero for most);
    // each held request doubles the next one's hold.
    [[nodiscard]] std::chrono::milliseconds hold_for(const std::string& source);

    // Counts a login's outcome: a failure towards the hold, a success clears it.
    void record_login(const std::string& source, bool succeeded);

    // Claims one of the source's new accounts for this hour; false when they
    // are used up. A registration that then fails gives its claim back.
    [[nodiscard]] bool claim_registration(const std::string& source);
    void return_registration(const std::string& source);

    [[nodiscard]] std::size_t tracked_sources() const;

  private:
    using Time = std::chrono::steady_clock::time_point;
    struct Record {
        std::deque<Time> failures;       // within the window, at most failures_before_hold
        std::chrono::milliseconds next_hold{0};
        std::deque<Time> registrations;  // within the hour, at most registrations_per_hour
    };
    Record& record(const std::string& source, Time now);  // with mutex_ held
    void forget_stale(Time now);                          // with mutex_ held
    void expire(Record& r, Time now) const;

    LoginLimits limits_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Record> records_;
    Time last_sweep_{};
};

class LoginService {
  public:
    // One worker per core (at least one), each serving with its own core.
    LoginService(std::vector<vantor_bet::server::core::ServerCore> cores, LoginLimits limits);
    // Stops the workers once their requests in progress are answered;
    // requests still queued are dropped (their futures report a broken
    // promise). Every connection must have ended before.
    ~LoginService();
    LoginService(const LoginService&) = delete;
    LoginService& operator=(const LoginService&) = delete;

    // Opens `workers` cores (0: one per processor) on the ledger.
    [[nodiscard]] static std::expected<std::unique_ptr<LoginService>, std::string> open(
        const vantor_bet::server::database::Location& ledger, LoginLimits limits,
        vantor_bet::server::core::ErrorSink errors);

    [[nodiscard]] SourcePenalties& penalties() noexcept { return penalties_; }
    [[nodiscard]] std::size_t worker_count() const noexcept { return workers_.size(); }

    // Queues one "AUTH" or "REGISTER" line of `source`, to be answered for a
    // connection logged in as `login`. An "AUTH" outcome counts towards the
    // source's penalties; a "REGISTER" beyond the source's allowance is
    // answered at once with "ERROR User already exists", the reply for an
    // account that cannot be added. Holds are the caller's (`penalties`).
    // A request whose `abandoned` flag is set before a worker takes it is
    // dropped unanswered (its connection has ended), so nobody gets bcrypt
    // work done for a connection that is gone.
    [[nodiscard]] std::future<LoginOutcome> submit(
        const std::string& source, vantor_bet::server::core::Login login, std::string line,
        std::shared_ptr<const std::atomic<bool>> abandoned = nullptr);

  private:
    struct Job {
        vantor_bet::server::core::Login login;
        std::string line;
        std::promise<LoginOutcome> promise;
        std::shared_ptr<const std::atomic<bool>> abandoned;
    };
    void work(vantor_bet::server::core::ServerCore& core);
    // The next job, sources taken in turn; false once stopping.
    bool next_job(std::string& source, Job& job);
    void finish_job(const std::string& source);
    // Workers one source may keep busy at once.
    [[nodiscard]] std::size_t per_source_limit() const noexcept;

    SourcePenalties penalties_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::map<std::string, std::deque<Job>> queues_;  // guarded by mutex_
    std::deque<std::string> turn_;                    // sources with queued jobs, in turn
    std::map<std::string, std::size_t> busy_;         // workers busy per source
    bool stopping_ = false;                           // guarded by mutex_
    std::vector<vantor_bet::server::core::ServerCore> cores_;
    std::vector<std::thread> workers_;
};

}  // namespace vantor_bet::bin::server
