// The engine as the network threads drive it: logins on their own workers,
// games on one core or, in parallel, on several.
#include "bin/server/engine.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "bin/server/audit.hpp"
#include "server/database.hpp"
#include "server/database/backend.hpp"
#include "server/password.hpp"
#include "server/postgres_support.hpp"
#include "test_support.hpp"

namespace vb_test {
namespace {

using vantor_bet::bin::server::Engine;
using vantor_bet::bin::server::Login;

TEST(Engine, ALoginSwitchEndsThePreviousUsersHandWhichAnotherConnectionThenMayReplace) {
    TempDir dir;
    const auto ledger = dir.path() / "ledger.db";
    auto engine = Engine::open(ledger);
    ASSERT_TRUE(engine) << engine.error();
    Login login;
    for (const char* user : {"alice", "bob"}) {
        ASSERT_EQ((*engine)->handle(login, std::string("REGISTER ") + user + " pw"),
                  std::string("REGISTERED ") + user);
    }
    ASSERT_EQ((*engine)->handle(login, "AUTH alice pw"), "OK alice");
    bool open = false;
    for (int i = 0; i < 20 && !open; ++i) {  // a natural ends at once: deal again
        const auto reply = (*engine)->handle(login, "PLAY_START blackjack 10");
        ASSERT_TRUE(reply.starts_with("BLACKJACK_STATE ")) << reply;
        open = reply.find(R"("phase":"player")") != std::string::npos;
    }
    ASSERT_TRUE(open);

    // Switching the same connection to bob must settle alice's open hand, so no stake is left
    // pending.
    ASSERT_EQ((*engine)->handle(login, "AUTH bob pw"), "OK bob");
    SQLite::Database db(ledger.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM pending_plays").getInt(), 0);

    Login alice;
    // A fresh connection for alice can deal again, so no hand of hers is still open.
    ASSERT_EQ((*engine)->handle(alice, "AUTH alice pw"), "OK alice");
    EXPECT_TRUE((*engine)->handle(alice, "PLAY_START blackjack 10").starts_with("BLACKJACK_STATE "));
}

TEST(Engine, TheRealServerEndsTheHandOfAUserWhoseConnectionLogsInAsAnother) {
    TempDir dir;
    const auto ledger = dir.path() / "ledger.db";
    const auto err_log = dir.path() / "stderr.txt";
    // Listening on port 0 leaves the choice of port to the system. wait_listening gives back the
    // port, and the test fails if none comes.
    ServerProcess server({"serve", "--listen", "127.0.0.1:0", "--db", ledger.string(), "--identity",
                          (dir.path() / "identity").string()},
                         err_log);
    const auto port = server.wait_listening();
    ASSERT_TRUE(port) << read_file(err_log);
    TlsClient client(*port);
    // The same digest serves as the password for both registrations and every login.
    const auto pw = password_digest("secret");
    for (const char* user : {"alice", "bob"}) {
        ASSERT_EQ(client.request(std::string("REGISTER ") + user + " " + pw),
                  std::string("REGISTERED ") + user);
    }
    ASSERT_EQ(client.request("AUTH alice " + pw), "OK alice");
    bool open = false;
    for (int i = 0; i < 20 && !open; ++i) {
        const auto reply = client.request("PLAY_START blackjack 10");
        ASSERT_TRUE(reply.starts_with("BLACKJACK_STATE ")) << reply;
        open = reply.find(R"("phase":"player")") != std::string::npos;
    }
    ASSERT_TRUE(open);
    ASSERT_EQ(client.request("AUTH bob " + pw), "OK bob");
    SQLite::Database db(ledger.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM pending_plays").getInt(), 0);
    // alice's stored balance must equal the 1000 start plus the net of all her plays, including
    // the hand settled by the switch.
    EXPECT_EQ(db.execAndGet("SELECT 1000 + SUM(winnings - bet_amount) FROM plays WHERE username = 'alice'")
                  .getInt64(),
              db.execAndGet("SELECT balance FROM users WHERE username = 'alice'").getInt64());
}

TEST(Engine, AGracefulStopNamesEveryOutcomeTheLedgerStillOwes) {
    TempDir dir;
    const auto ledger = dir.path() / "ledger.db";
    const auto err_log = dir.path() / "stderr.txt";
    const auto faults = dir.path() / "faults";
    std::ofstream(faults) << "off\n";
    ::setenv("VB_LEDGER_FAULTS", faults.c_str(), 1);
    // VB_LEDGER_FAULTS is set only around the server's construction, so the server process gets it
    // and the test process drops it right after.
    ServerProcess server({"serve", "--listen", "127.0.0.1:0", "--db", ledger.string(), "--identity",
                          (dir.path() / "identity").string()},
                         err_log);
    ::unsetenv("VB_LEDGER_FAULTS");
    const auto port = server.wait_listening();
    ASSERT_TRUE(port) << read_file(err_log);
    TlsClient client(*port);
    const auto pw = password_digest("secret");
    ASSERT_EQ(client.request("REGISTER alice " + pw), "REGISTERED alice");
    ASSERT_EQ(client.request("AUTH alice " + pw), "OK alice");
    // A round that busts before the disk fails is settled at once: play again.
    std::string session;
    // Up to 10 rounds: the session id is taken from the start reply, then writes are made to fail
    // before the cashout. Only a cashout refused with the balance error leaves a stake the ledger
    // still owes.
    for (int round = 0; round < 10 && session.empty(); ++round) {
        std::ofstream(faults) << "off\n";
        // Each pause separates a change of the fault file from the request it is meant to affect.
        std::this_thread::sleep_for(200ms);
        const auto started = client.request("PLAY_START crash 100");
        ASSERT_TRUE(started.starts_with("CRASH_START ")) << started;
        // 14 is the length of "session_id":" including the opening quote of its value, and 36 is
        // the length of a UUID.
        const auto id = started.substr(started.find("\"session_id\":\"") + 14, 36);
        std::ofstream(faults) << "full 1\n";  // every write from now on: disk full
        std::this_thread::sleep_for(200ms);
        if (client.request("CRASH_CASHOUT " + id) == "ERROR Failed to update balance") session = id;
    }
    ASSERT_FALSE(session.empty());
    // SIGTERM is the graceful stop. The server must still exit 0 and name on stderr the play it
    // could not settle.
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);

    const auto errors = read_file(err_log);
    EXPECT_NE(errors.find("Unsettled play left reserved: user alice, session " + session +
                          ", game crash, winnings "),
              std::string::npos)
        << errors;
    SQLite::Database db(ledger.string(), SQLite::OPEN_READONLY);
    EXPECT_GE(db.execAndGet("SELECT COUNT(*) FROM pending_plays").getInt(), 1);  // the stake stays reserved
}

// ---------------------------------------------------------------------------
// Parallel play: users spread over several game cores.

namespace ledger = vantor_bet::server::database;

enum class LedgerKind { File, Postgres };

// The ledger of one test, a file or a schema of the shared PostgreSQL
// cluster, with accounts "p0", "p1", ... (password "pw", hashed cheaply so
// that logging in costs no CPU second each).
class EngineParallel : public ::testing::TestWithParam<LedgerKind> {
  protected:
    void SetUp() override {
        if (GetParam() == LedgerKind::Postgres) {
            schema_.emplace();
            VB_REQUIRE_POSTGRES(*schema_);
        }
    }

    // The schema's URI on PostgreSQL, otherwise a file in the test's own directory. Every helper
    // and engine in the suite opens this one location.
    std::string location() const { return schema_ ? schema_->uri() : (dir_.path() / "ledger.db").string(); }
    static std::string name(int i) { return "p" + std::to_string(i); }

    void add_users(int users) {
        auto conn = ledger::Connection::open(location());
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(ledger::init_db(*conn));
        const auto hash = vantor_bet::server::password::hash("pw", 4);
        ASSERT_TRUE(hash) << hash.error();
        for (int i = 0; i < users; ++i) ASSERT_TRUE(ledger::add_user(*conn, name(i), *hash));
    }

    // If the audit cannot run, the test is marked failed and a default-constructed report is
    // returned.
    vantor_bet::bin::server::AuditReport audit() const {
        auto report = vantor_bet::bin::server::audit_ledger_file(location());
        EXPECT_TRUE(report) << report.error();
        return report.value_or(vantor_bet::bin::server::AuditReport{});
    }
    std::int64_t plays_of(const std::string& user) const {
        return count("SELECT COUNT(*) FROM plays WHERE username = ?1", user);
    }
    // Plays tied to a nonce of the user's seed pairs: two plays of one user
    // served at once would draw the same nonce, and one of them stays untied.
    std::int64_t fair_plays_of(const std::string& user) const {
        return count("SELECT COUNT(*) FROM fair_plays JOIN fair_seeds ON fair_seeds.id = fair_plays.seed_id"
                     " WHERE fair_seeds.username = ?1",
                     user);
    }

  private:
    // Returns -1 when the ledger cannot be opened, the query fails, or no integer comes back, so a
    // failure never reads as a count of 0.
    std::int64_t count(const char* sql, const std::string& user) const {
        auto conn = ledger::Connection::open(location());
        if (!conn) return -1;
        const std::vector<ledger::Value> values{user};
        auto rows = conn->backend().run(ledger::Sql{sql}, values);
        return rows ? rows->integer(0, 0).value_or(-1) : -1;
    }

    TempDir dir_;
    std::optional<vantor_bet::server::testing::PgSchema> schema_;
};

INSTANTIATE_TEST_SUITE_P(Ledgers, EngineParallel, ::testing::Values(LedgerKind::File, LedgerKind::Postgres),
                         [](const auto& info) { return info.param == LedgerKind::File ? "File" : "Postgres"; });

// The n-th blank-separated field of a reply, as a number.
std::int64_t field(std::string_view reply, int n) {
    // Each pass drops one field and the blank after it. With no blank left, find gives npos and
    // npos + 1 wraps to 0, so nothing more is dropped. For example, field 2 of "GAME_RESULT x 5 3
    // 992" is 5. If no number starts where the walk stops, -1 is returned.
    for (int i = 0; i < n; ++i) reply.remove_prefix(std::min(reply.size(), reply.find(' ') + 1));
    std::int64_t value = -1;
    std::from_chars(reply.data(), reply.data() + reply.size(), value);
    return value;
}

std::string session_of(const std::string& reply) {
    const auto at = reply.find("\"session_id\":\"");
    // Empty when the reply names no session. 14 and 36 are the same pattern and UUID lengths as in
    // the graceful-stop test.
    return at == std::string::npos ? "" : reply.substr(at + 14, 36);
}

// Game cores for the parallel tests; core_of tells which core serves a given user name.
constexpr std::size_t kCores = 4;

TEST_P(EngineParallel, UsersOnSeveralCoresPlayAtOnceEachSeeingTheirOwnBalanceExactly) {
    constexpr int kUsers = 8;
    constexpr int kPlays = 25;
    add_users(kUsers);
    // Two login workers and four game cores.
    auto engine = Engine::open(location(), {.workers = 2}, {}, {}, kCores);
    ASSERT_TRUE(engine) << engine.error();
    std::set<std::size_t> cores;
    for (int i = 0; i < kUsers; ++i) cores.insert((*engine)->core_of(name(i)));
    // The users must land on more than two cores, so that plays really run on several cores at
    // once.
    ASSERT_GT(cores.size(), 2u) << "the users should spread over the cores";

    std::mutex failures_mutex;
    std::vector<std::string> failures;
    // Each thread writes only its own entry of told_plays, while failures is shared by all threads
    // and guarded by the mutex.
    std::vector<std::int64_t> told_plays(kUsers, 0);
    std::vector<std::thread> players;
    for (int i = 0; i < kUsers; ++i) {
        players.emplace_back([&, i] {
            auto fail = [&](const std::string& what) {
                std::lock_guard lock(failures_mutex);
                failures.push_back(name(i) + ": " + what);
            };
            Login login;
            const auto user = name(i);
            if (auto r = (*engine)->handle(login, "AUTH " + user + " pw"); r != "OK " + user) return fail(r);
            std::int64_t balance = 1000;
            for (int n = 0; n < kPlays; ++n) {
                // Each reply's balance follows from the one before: nothing of
                // another user's play, and nothing out of order, shows in it.
                const auto slots = (*engine)->handle(login, "PLAY_START slots 3");
                if (!slots.starts_with("GAME_RESULT ")) return fail(slots);
                // Slots settles in its reply: field 2 is added and field 3 taken off, and field 4
                // must equal the running balance that results.
                balance += field(slots, 2) - field(slots, 3);
                if (field(slots, 4) != balance) return fail("balance jumped: " + slots);
                ++told_plays[i];
                const auto crash = (*engine)->handle(login, "PLAY_START crash 2");
                if (!crash.starts_with("CRASH_START ")) return fail(crash);
                const auto ended = (*engine)->handle(login, "CRASH_CASHOUT " + session_of(crash));
                if (!ended.starts_with("CRASH_STATE ")) return fail(ended);
                ++told_plays[i];
                // The crash payout is not parsed. The balance that INFO reports in field 3 becomes
                // the base for the next slots check.
                const auto info = (*engine)->handle(login, "INFO");
                const auto now = field(info, 3);
                if (!info.starts_with("INFO " + user + " ") || now < 0) return fail(info);
                balance = now;
            }
            (*engine)->disconnect(login);
        });
    }
    for (auto& player : players) player.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

    const auto report = audit();
    EXPECT_TRUE(report.consistent()) << vantor_bet::bin::server::format_report(report);
    EXPECT_EQ(report.pending_plays, 0u);
    for (int i = 0; i < kUsers; ++i) {
        // The ledger holds exactly as many plays for each user as that user's replies confirmed.
        EXPECT_EQ(plays_of(name(i)), told_plays[i]) << name(i);
    }
}

TEST_P(EngineParallel, OneUsersConnectionsAreServedOneRequestAtATime) {
    // Several connections of one user race for the one crash round and the
    // one blackjack hand a user may have open, beside other users' play.
    constexpr int kConnections = 4;
    constexpr int kTries = 15;
    add_users(3);
    auto engine = Engine::open(location(), {.workers = 2}, {}, {}, kCores);
    ASSERT_TRUE(engine) << engine.error();

    // most_open is shared by rounds and hands. It records the most games of one kind ever seen
    // open at once for p0.
    std::atomic<int> open_rounds{0}, open_hands{0}, most_open{0}, rounds{0};
    std::atomic<int> unexpected{0};
    std::mutex first_mutex;
    std::string first_unexpected;
    // Counts a game of p0 open for a moment while it surely is: after its
    // start reply, before the request that ends it.
    auto hold = [&](std::atomic<int>& open) {
        // The compare-exchange loop raises most_open to now, unless another thread has already
        // stored a larger value.
        const int now = ++open;
        for (int seen = most_open.load(); now > seen && !most_open.compare_exchange_weak(seen, now);) {
        }
        // The pause widens the window in which a second open game of the same kind would be
        // counted.
        std::this_thread::sleep_for(2ms);
        --open;
    };
    auto odd = [&](const std::string& reply) {
        // Only the first odd reply is kept, for the failure message.
        if (unexpected++ == 0) {
            std::lock_guard lock(first_mutex);
            first_unexpected = reply;
        }
    };
    std::vector<std::thread> connections;
    // Connections 0 to 3 are p0. Connections 4 and 5 give name(1) and name(2), that is p1 and p2.
    for (int c = 0; c < kConnections + 2; ++c) {
        // The last two connections are other users, playing all along.
        const std::string user = c < kConnections ? "p0" : name(c - kConnections + 1);
        connections.emplace_back([&, user] {
            Login login;
            if ((*engine)->handle(login, "AUTH " + user + " pw") != "OK " + user) return odd("login");
            for (int t = 0; t < kTries; ++t) {
                const bool mine = user == "p0";
                if (const auto slots = (*engine)->handle(login, "PLAY_START slots 1");
                    !slots.starts_with("GAME_RESULT "))
                    odd(slots);
                const auto crash = (*engine)->handle(login, "PLAY_START crash 1");
                // Only p0's rounds are held open and counted. A refusal because the user's round
                // is already open on another connection is an expected outcome.
                if (crash.starts_with("CRASH_START ")) {
                    ++rounds;
                    if (mine) hold(open_rounds);
                    const auto ended = (*engine)->handle(login, "CRASH_FORFEIT " + session_of(crash));
                    if (!ended.starts_with("CRASH_STATE ")) odd(ended);
                } else if (crash != "ERROR Crash round already in progress") {
                    odd(crash);
                }
                const auto hand = (*engine)->handle(login, "PLAY_START blackjack 1");
                if (!hand.starts_with("BLACKJACK_STATE ")) {
                    if (hand != "ERROR Blackjack hand already in progress") odd(hand);
                } else if (hand.find(R"("phase":"player")") != std::string::npos) {  // not a natural
                    if (mine) hold(open_hands);
                    const auto ended = (*engine)->handle(login, "BLACKJACK_ACTION " + session_of(hand) + " forfeit");
                    if (!ended.starts_with("BLACKJACK_STATE ")) odd(ended);
                }
            }
            // No disconnect here: it would end the games of p0's other connections.
        });
    }
    for (auto& connection : connections) connection.join();
    EXPECT_EQ(unexpected.load(), 0) << first_unexpected;
    EXPECT_EQ(most_open.load(), 1) << "two games of one kind were open at once for one user";
    EXPECT_GE(rounds.load(), kTries);

    // A Login built from the name alone is enough to disconnect p0; afterwards no stake may be
    // left pending.
    Login p0 = std::string("p0");
    (*engine)->disconnect(p0);
    const auto report = audit();
    EXPECT_TRUE(report.consistent()) << vantor_bet::bin::server::format_report(report);
    EXPECT_EQ(report.pending_plays, 0u);
    for (const char* user : {"p0", "p1", "p2"}) {
        // Equal counts show that the racing connections never drew one nonce for two plays.
        EXPECT_EQ(fair_plays_of(user), plays_of(user)) << user;
    }
}

TEST_P(EngineParallel, AUsersPollsAndDisconnectReachTheCoreHoldingTheirGames) {
    // Three users per core, with a single login worker.
    add_users(kCores * 3);
    auto engine = Engine::open(location(), {.workers = 1}, {}, {}, kCores);
    ASSERT_TRUE(engine) << engine.error();
    // Users on every core open a hand, then a second connection of each ends
    // theirs: the stakes come back to the ledger as lost plays.
    std::vector<Login> first, second;
    for (std::size_t i = 0; i < kCores * 3; ++i) {
        const auto user = name(static_cast<int>(i));
        Login a, b;
        ASSERT_EQ((*engine)->handle(a, "AUTH " + user + " pw"), "OK " + user);
        ASSERT_EQ((*engine)->handle(b, "AUTH " + user + " pw"), "OK " + user);
        ASSERT_TRUE((*engine)->handle(a, "PLAY_START crash 5").starts_with("CRASH_START "));
        // A second connection of the same user finds the round already open, whichever core holds
        // it.
        EXPECT_EQ((*engine)->handle(b, "PLAY_START crash 5"), "ERROR Crash round already in progress");
        first.push_back(a);
        second.push_back(b);
    }
    // Disconnecting the second connection ends the round opened by the first, and its stake is
    // booked as one lost play.
    for (auto& b : second) (*engine)->disconnect(b);
    EXPECT_EQ(audit().pending_plays, 0u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(plays_of(*first[i]), 1) << *first[i];
        // The first connection's round is gone, so polling it gives nothing.
        EXPECT_TRUE((*engine)->poll(first[i]).empty());
    }
    EXPECT_TRUE(audit().consistent());
}

TEST_P(EngineParallel, ASessionIdOfAnotherUsersGameIsRefusedOnEveryCore) {
    add_users(kCores * 2);
    auto engine = Engine::open(location(), {.workers = 1}, {}, {}, kCores);
    ASSERT_TRUE(engine) << engine.error();
    // The owner is named directly, with no AUTH request.
    Login owner = std::string("p0");
    const auto started = (*engine)->handle(owner, "PLAY_START crash 5");
    ASSERT_TRUE(started.starts_with("CRASH_START ")) << started;
    // Every other user must be told the session is invalid, whichever core core_of gives it.
    for (std::size_t i = 1; i < kCores * 2; ++i) {
        Login other = name(static_cast<int>(i));
        EXPECT_EQ((*engine)->handle(other, "CRASH_CASHOUT " + session_of(started)), "ERROR Invalid session")
            << *other << " on core " << (*engine)->core_of(other);
    }
}

TEST(EngineCores, AreBounded) {
    TempDir dir;
    // Zero cores and one more than kMaxGameCores are both refused at open.
    for (std::size_t cores : {std::size_t{0}, vantor_bet::bin::server::kMaxGameCores + 1}) {
        EXPECT_FALSE(Engine::open(dir.path() / "ledger.db", {.workers = 1}, {}, {}, cores)) << cores;
    }
}

}  // namespace
}  // namespace vb_test
