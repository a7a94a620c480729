/*
 * Keeps bcrypt-heavy logins off the connections' threads. submit queues each request under its
 * source address, and a fixed set of worker threads, one per ServerCore, takes jobs from the
 * sources in turn and answers through a promise the connection waits on. SourcePenalties is shared
 * by workers and connections under its own mutex and keeps per-source timestamps of failed logins
 * and registrations. submit claims a registration before queueing, and the worker gives the claim
 * back when the request is dropped or its reply is not "REGISTERED ". The service's mutex guards
 * the queues, the turn order and the busy counts.
 */
#include "bin/server/logins.hpp"

#include <algorithm>

namespace vantor_bet::bin::server {

using vantor_bet::server::core::Login;
using vantor_bet::server::core::ServerCore;

namespace {

// The first word of a request line: "REGISTER alice pw" gives "REGISTER"; a line with no space
// comes back whole, since find gives npos and substr then takes everything.
std::string_view verb_of(std::string_view line) { return line.substr(0, line.find(' ')); }

constexpr std::chrono::hours kRegistrationWindow{1};
constexpr std::size_t kSweepAbove = 4096;  // sources tracked before stale ones are swept

}  // namespace

// ---------------------------------------------------------------------------

SourcePenalties::SourcePenalties(LoginLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {}

// Timestamps are pushed in time order, so both loops drop from the front and stop at the first
// entry still inside its window.
void SourcePenalties::expire(Record& r, Time now) const {
    while (!r.failures.empty() && now - r.failures.front() >= limits_.failure_window)
        r.failures.pop_front();
    // A source in the penalty box leaves it after a whole window without a failure.
    if (r.failures.empty()) r.next_hold = {};
    while (!r.registrations.empty() && now - r.registrations.front() >= kRegistrationWindow)
        r.registrations.pop_front();
}

// The sweep visits every record, so it runs only once kSweepAbove sources are tracked, and at most
// once a second; below that size, stale records stay until they are touched again.
void SourcePenalties::forget_stale(Time now) {
    if (records_.size() < kSweepAbove || now - last_sweep_ < std::chrono::seconds(1)) return;
    last_sweep_ = now;
    for (auto it = records_.begin(); it != records_.end();) {
        expire(it->second, now);
        bool stale = it->second.failures.empty() && it->second.registrations.empty();
        it = stale ? records_.erase(it) : std::next(it);
    }
}

// Caller holds mutex_. operator[] creates an empty record for a new source, which is why a sweep
// may run first; the returned record is already expired to now.
SourcePenalties::Record& SourcePenalties::record(const std::string& source, Time now) {
    forget_stale(now);
    auto& r = records_[source];
    expire(r, now);
    return r;
}

// With failures_before_hold 5, first_hold 1 s and max_hold 60 s, a source with 5 failures in the
// window gets 1000 ms, then 2000, 4000 and so on on later calls, capped at 60000. An unknown
// source is only looked up here, never inserted.
std::chrono::milliseconds SourcePenalties::hold_for(const std::string& source) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(source);
    if (found == records_.end()) return {};
    auto& r = found->second;
    expire(r, clock_());
    // Once next_hold is set, holds keep applying even after some failures age out, until expire
    // clears it when the window holds no failure at all.
    if (r.next_hold.count() == 0 && r.failures.size() < limits_.failures_before_hold) return {};
    auto hold = r.next_hold.count() == 0 ? limits_.first_hold : r.next_hold;
    r.next_hold = std::min(hold * 2, limits_.max_hold);
    return hold;
}

void SourcePenalties::record_login(const std::string& source, bool succeeded) {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    // A success only resets an existing record and never creates one; registrations are left as
    // they are.
    if (succeeded) {
        auto found = records_.find(source);
        if (found == records_.end()) return;
        found->second.failures.clear();
        found->second.next_hold = {};
        return;
    }
    auto& r = record(source, now);
    // Only the newest failures_before_hold timestamps are kept: that is all hold_for compares
    // against, and it bounds each record.
    r.failures.push_back(now);
    while (r.failures.size() > limits_.failures_before_hold) r.failures.pop_front();
}

bool SourcePenalties::claim_registration(const std::string& source) {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    auto& r = record(source, now);
    // With a limit of 0, every registration is refused.
    if (r.registrations.size() >= limits_.registrations_per_hour) return false;
    r.registrations.push_back(now);
    return true;
}

// Removes the newest claim timestamp, whichever request made it; an unknown source or an empty
// list is ignored.
void SourcePenalties::return_registration(const std::string& source) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(source);
    if (found != records_.end() && !found->second.registrations.empty())
        found->second.registrations.pop_back();
}

std::size_t SourcePenalties::tracked_sources() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

// ---------------------------------------------------------------------------

LoginService::LoginService(std::vector<ServerCore> cores, LoginLimits limits)
    : penalties_(limits), cores_(std::move(cores)) {
    // Each thread holds a reference into cores_, which is never resized afterwards, so the
    // references stay valid while the workers run.
    workers_.reserve(cores_.size());
    for (auto& core : cores_) workers_.emplace_back([this, &core] { work(core); });
}

// stopping_ is set under mutex_ so that a worker cannot test the wait predicate and then miss the
// notification; join waits for the workers that are in the middle of a request.
LoginService::~LoginService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
}

std::expected<std::unique_ptr<LoginService>, std::string> LoginService::open(
    const vantor_bet::server::database::Location& ledger, LoginLimits limits,
    vantor_bet::server::core::ErrorSink errors) {
    std::size_t count = limits.workers;
    // hardware_concurrency may report 0, so at least one worker is started.
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    std::vector<ServerCore> cores;
    cores.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto core = ServerCore::open(ledger);
        if (!core) {
            return std::unexpected("cannot open the ledger " + ledger.shown() + ": " +
                                   core.error().message);
        }
        if (errors) core->with_error_sink(errors);
        cores.push_back(std::move(*core));
    }
    return std::make_unique<LoginService>(std::move(cores), limits);
}

std::future<LoginOutcome> LoginService::submit(const std::string& source, Login login,
                                               std::string line,
                                               std::shared_ptr<const std::atomic<bool>> abandoned) {
    std::promise<LoginOutcome> promise;
    auto future = promise.get_future();
    if (verb_of(line) == "REGISTER" && !penalties_.claim_registration(source)) {
        promise.set_value({"ERROR User already exists", std::move(login)});
        return future;
    }
    {
        std::lock_guard lock(mutex_);
        auto& queue = queues_[source];
        // A source enters the turn order only when its queue goes from empty to non-empty;
        // next_job re-appends it while jobs remain.
        if (queue.empty()) turn_.push_back(source);
        queue.push_back(
            Job{std::move(login), std::move(line), std::move(promise), std::move(abandoned)});
    }
    ready_.notify_one();
    return future;
}

std::size_t LoginService::per_source_limit() const noexcept {
    // With 4 cores, one source may hold 3 workers and leaves one for anyone else; with a single
    // core, the floor of 1 lets that core serve everyone.
    return std::max<std::size_t>(1, cores_.size() - 1);
}

bool LoginService::next_job(std::string& source, Job& job) {
    std::unique_lock lock(mutex_);
    auto eligible = turn_.end();
    // The predicate records the first source in turn order that is still under its busy limit;
    // sources at their limit are skipped and keep their place.
    ready_.wait(lock, [&] {
        eligible = std::find_if(turn_.begin(), turn_.end(), [&](const std::string& s) {
            auto busy = busy_.find(s);
            return busy == busy_.end() || busy->second < per_source_limit();
        });
        return stopping_ || eligible != turn_.end();
    });
    // Requests still queued at a stop belong to connections already ended.
    if (stopping_) return false;
    source = std::move(*eligible);
    turn_.erase(eligible);
    auto found = queues_.find(source);
    job = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) {
        queues_.erase(found);
    } else {
        turn_.push_back(source);  // its next request waits for every other source's turn
    }
    ++busy_[source];
    return true;
}

void LoginService::finish_job(const std::string& source) {
    {
        std::lock_guard lock(mutex_);
        auto busy = busy_.find(source);
        // Erasing at zero keeps busy_ to sources that have work in progress. notify_all is used
        // because a source that was at its limit may now be eligible for any waiting worker.
        if (--busy->second == 0) busy_.erase(busy);
    }
    ready_.notify_all();
}

void LoginService::work(ServerCore& core) {
    std::string source;
    Job job;
    while (next_job(source, job)) {
        auto verb = verb_of(job.line);
        // The registration claim was made in submit, so an abandoned REGISTER gives it back.
        if (job.abandoned && job.abandoned->load()) {
            if (verb == "REGISTER") penalties_.return_registration(source);
            finish_job(source);
            job = Job{};  // drops the promise: nobody waits for it
            continue;
        }
        LoginOutcome outcome;
        try {
            outcome.login = std::move(job.login);
            outcome.reply = core.handle_message(outcome.login, job.line);
        } catch (const std::exception&) {
            outcome.reply = verb_of(job.line) == "AUTH" ? "ERROR Invalid credentials"
                                                        : "ERROR Could not hash password";
        }
        // An AUTH success is read from the reply's "OK " prefix; a REGISTER with any reply other
        // than "REGISTERED " returns its claim.
        if (verb == "AUTH") {
            penalties_.record_login(source, outcome.reply.starts_with("OK "));
        } else if (verb == "REGISTER" && !outcome.reply.starts_with("REGISTERED ")) {
            penalties_.return_registration(source);
        }
        // The busy count drops before the reply is set, so a connection that submits again as soon
        // as its future is ready finds the slot already released.
        finish_job(source);
        job.promise.set_value(std::move(outcome));
    }
}

}  // namespace vantor_bet::bin::server
