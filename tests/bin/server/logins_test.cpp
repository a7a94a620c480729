/*
 * Checks the login front end at two levels. SourcePenalties keeps a per-source record of failed
 * logins and new accounts against an injected clock. LoginService queues REGISTER and AUTH lines
 * by source onto server cores and returns a future of LoginOutcome for each line. The penalty
 * tests move a ManualTime by hand, so holds and hourly windows are checked without sleeping. The
 * service tests check fairness between sources and the registration allowance. They also check
 * that stopping the service, or losing a connection, drops queued work so its future throws
 * future_error.
 */
#include "bin/server/logins.hpp"

#include <gtest/gtest.h>

#include "server/games/registry.hpp"
#include "test_support.hpp"

namespace vantor_bet::bin::server {
namespace {

using namespace std::chrono_literals;
using namespace vb_test;
using vantor_bet::server::core::ServerCore;

// clock() returns a lambda that captures `this`, so the ManualTime must outlive any
// SourcePenalties given that clock. Changing `now` moves the time those penalties see.
struct ManualTime {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
    SourcePenalties::Clock clock() {
        return [this] { return now; };
    }
};

// The fifth failure starts a hold. With no time passing, each query here returns the next doubled
// length in whole seconds (the millisecond count divided by 1000): 1, 2, 4 and so on up to 32,
// then capped at 60.
TEST(SourcePenaltiesTest, HoldsASourceAfterFiveFailuresDoublingUpToAMinute) {
    ManualTime time;
    SourcePenalties penalties(LoginLimits{}, time.clock());
    for (int i = 0; i < 4; ++i) penalties.record_login("10.0.0.9", false);
    EXPECT_EQ(penalties.hold_for("10.0.0.9"), 0ms);
    penalties.record_login("10.0.0.9", false);

    std::vector<long> holds;
    for (int i = 0; i < 8; ++i) holds.push_back(penalties.hold_for("10.0.0.9").count() / 1000);
    EXPECT_EQ(holds, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_EQ(penalties.hold_for("10.0.0.1"), 0ms);  // another source is not touched

    // Failures that keep coming keep the hold; a success clears it.
    time.now += 50s;
    // This failure comes 50s after the last one, so 50s later the hold is still 60s, even though
    // 100s have passed since the hold began.
    penalties.record_login("10.0.0.9", false);
    time.now += 50s;
    EXPECT_EQ(penalties.hold_for("10.0.0.9"), 60s);
    penalties.record_login("10.0.0.9", true);
    EXPECT_EQ(penalties.hold_for("10.0.0.9"), 0ms);

    // A quiet minute ends it too.
    for (int i = 0; i < 5; ++i) penalties.record_login("10.0.0.8", false);
    EXPECT_EQ(penalties.hold_for("10.0.0.8"), 1s);
    time.now += 61s;
    EXPECT_EQ(penalties.hold_for("10.0.0.8"), 0ms);
}

// With an allowance of 2 per hour, a third claim from "a" is refused while "b" keeps its own
// count. Returning one claim frees one slot, and an hour later the window allows "a" again.
TEST(SourcePenaltiesTest, CountsNewAccountsPerSourceAndHour) {
    ManualTime time;
    LoginLimits limits;
    limits.registrations_per_hour = 2;
    SourcePenalties penalties(limits, time.clock());
    EXPECT_TRUE(penalties.claim_registration("a"));
    EXPECT_TRUE(penalties.claim_registration("a"));
    EXPECT_FALSE(penalties.claim_registration("a"));
    EXPECT_TRUE(penalties.claim_registration("b"));
    penalties.return_registration("a");  // a registration that failed
    EXPECT_TRUE(penalties.claim_registration("a"));
    EXPECT_FALSE(penalties.claim_registration("a"));
    time.now += 1h;
    EXPECT_TRUE(penalties.claim_registration("a"));
}

TEST(SourcePenaltiesTest, ForgetsSourcesWithNothingRecent) {
    ManualTime time;
    SourcePenalties penalties(LoginLimits{}, time.clock());
    // Ten thousand distinct sources are recorded. Two hours later, one new failure brings the
    // count of tracked sources to at most 4096, so stale entries are dropped without a separate
    // call.
    for (int i = 0; i < 10'000; ++i) penalties.record_login("10.1." + std::to_string(i), false);
    time.now += 2h;
    penalties.record_login("10.2.0.1", false);
    EXPECT_LE(penalties.tracked_sources(), 4096u);
}

class LoginServiceTest : public ::testing::Test {
  protected:
    // Each core opens its own connection to the same ledger file and runs init_db on it, so
    // several cores share one ledger.
    std::vector<ServerCore> cores(int n) {
        std::vector<ServerCore> out;
        for (int i = 0; i < n; ++i) {
            auto conn = vantor_bet::server::database::Connection::open(dir_.path() / "ledger.db");
            EXPECT_TRUE(conn && vantor_bet::server::database::init_db(*conn));
            out.push_back(ServerCore::with_registry(
                std::move(*conn), vantor_bet::server::games::GameRegistry::with_defaults(), 4));
        }
        return out;
    }
    TempDir dir_;
};

// A single core receives 60 failing AUTHs from one source, queued before the player's request. The
// player is answered while at most 3 of the flood are ready, which shows sources are served in
// turn rather than in order of arrival.
TEST_F(LoginServiceTest, ServesSourcesInTurnSoAFloodCannotStarveAnother) {
    LoginService service(cores(1), LoginLimits{});
    ASSERT_EQ(service.submit("10.0.0.1", {}, "REGISTER alice pw").get().reply, "REGISTERED alice");

    std::vector<std::future<LoginOutcome>> flood;
    for (int i = 0; i < 60; ++i) flood.push_back(service.submit("10.0.0.66", {}, "AUTH alice wrong"));
    auto outcome = service.submit("10.0.0.1", {}, "AUTH alice pw").get();
    EXPECT_EQ(outcome.reply, "OK alice");
    EXPECT_EQ(outcome.login, "alice");
    int answered = 0;
    // wait_for(0s) tests readiness without blocking, and the bool adds 0 or 1.
    for (auto& f : flood) answered += f.wait_for(0s) == std::future_status::ready;
    EXPECT_LE(answered, 3) << "the player waited behind the flood";
    for (auto& f : flood) EXPECT_EQ(f.get().reply, "ERROR Invalid credentials");

    // The flood's failures count against its own source only.
    EXPECT_GT(service.penalties().hold_for("10.0.0.66"), 0ms);
    EXPECT_EQ(service.penalties().hold_for("10.0.0.1"), 0ms);
}

// With two cores and an allowance of 2, a duplicate name and a malformed line each give their
// claim back, so b is the second use. The third registration from s is refused with the same reply
// as a duplicate name. Source t has its own allowance and creates c, and s may still log in,
// because AUTH does not use the allowance.
TEST_F(LoginServiceTest, NewAccountsBeyondTheAllowanceAreRefused) {
    LoginLimits limits;
    limits.registrations_per_hour = 2;
    LoginService service(cores(2), limits);
    EXPECT_EQ(service.submit("s", {}, "REGISTER a pw").get().reply, "REGISTERED a");
    EXPECT_EQ(service.submit("s", {}, "REGISTER a pw").get().reply, "ERROR User already exists");
    EXPECT_EQ(service.submit("s", {}, "REGISTER \x1b pw").get().reply, "ERROR Invalid REGISTER format");
    EXPECT_EQ(service.submit("s", {}, "REGISTER b pw").get().reply, "REGISTERED b");  // failures gave theirs back
    EXPECT_EQ(service.submit("s", {}, "REGISTER c pw").get().reply, "ERROR User already exists");
    EXPECT_EQ(service.submit("t", {}, "REGISTER c pw").get().reply, "REGISTERED c");
    EXPECT_EQ(service.submit("s", {}, "AUTH c pw").get().reply, "OK c");
}

TEST_F(LoginServiceTest, AStopDropsQueuedRequestsInsteadOfHashingThemAll) {
    // At the real cost each check takes a quarter of a second: a stop must not
    // wait for a queue left behind by connections that have ended.
    LoginLimits limits;
    limits.workers = 1;
    // A single worker runs the twenty queued registrations one at a time. Resetting the unique_ptr
    // stops the service, and any future whose promise was dropped throws future_error. At least 15
    // must be dropped, leaving room for a few requests that were already running.
    auto service = LoginService::open(dir_.path() / "ledger.db", limits, {});
    ASSERT_TRUE(service.has_value()) << service.error();
    std::vector<std::future<LoginOutcome>> queued;
    for (int i = 0; i < 20; ++i) queued.push_back((*service)->submit("s", {}, "REGISTER u" + std::to_string(i) + " pw"));
    service->reset();
    int dropped = 0;
    for (auto& f : queued) {
        try {
            f.get();
        } catch (const std::future_error&) {
            ++dropped;
        }
    }
    EXPECT_GE(dropped, 15);
}

TEST_F(LoginServiceTest, RequestsOfAConnectionThatIsGoneAreDroppedUnanswered) {
    LoginLimits limits;
    limits.registrations_per_hour = 1;
    LoginService service(cores(1), limits);
    // The flag is already true when the requests are submitted. So all six futures throw, s keeps
    // its single registration, and no failed login is charged to s.
    auto gone = std::make_shared<std::atomic<bool>>(true);
    std::vector<std::future<LoginOutcome>> dropped;
    dropped.push_back(service.submit("s", {}, "REGISTER ghost pw", gone));
    for (int i = 0; i < 5; ++i) dropped.push_back(service.submit("s", {}, "AUTH ghost wrong", gone));
    for (auto& f : dropped) EXPECT_THROW(f.get(), std::future_error);
    // Neither the allowance nor the penalty record moved.
    EXPECT_EQ(service.submit("s", {}, "REGISTER kept pw").get().reply, "REGISTERED kept");
    EXPECT_EQ(service.penalties().hold_for("s"), 0ms);
}

}  // namespace
}  // namespace vantor_bet::bin::server
