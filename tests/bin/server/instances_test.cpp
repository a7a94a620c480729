// Several server instances on one PostgreSQL ledger (a schema of the shared
// throwaway cluster): the per-user rules across engines, the real server's
// instance id, start-up recovery, recovery by a survivor, a lost lease, and
// `server instances`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "bin/server/audit.hpp"
#include "bin/server/engine.hpp"
#include "bin/server/instance_id.hpp"
#include "bin/server/serve.hpp"
#include "server/database.hpp"
#include "server/leases.hpp"
#include "server/password.hpp"
#include "server/postgres_support.hpp"
#include "server/test_support.hpp"
#include "test_support.hpp"

namespace vb_test {
namespace {

namespace db = vantor_bet::server::database;
namespace leases = vantor_bet::server::leases;
using vantor_bet::bin::server::Engine;
using vantor_bet::bin::server::Login;
using vantor_bet::server::testing::LedgerView;
using vantor_bet::server::testing::PgSchema;

// Finds the session id by text search. The key with its quotes and colon is 14 characters, and the
// id is the 36 characters after it. Returns an empty string when the key is absent.
std::string session_in(const std::string& reply) {
    const auto at = reply.find("\"session_id\":\"");
    return at == std::string::npos ? "" : reply.substr(at + 14, 36);
}

class InstancesPostgres : public ::testing::Test {
  protected:
    // VB_REQUIRE_POSTGRES may skip the test, which is why subclasses check IsSkipped before going
    // on.
    void SetUp() override { VB_REQUIRE_POSTGRES(schema_); }

    std::string uri() const { return schema_.uri(); }

    // init_db runs first so add_user has its tables. The password "pw" is hashed once, and the
    // hash is shared by every user added.
    void add_users(std::initializer_list<const char*> users) {
        auto conn = db::Connection::open(uri());
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(db::init_db(*conn));
        const auto hash = vantor_bet::server::password::hash("pw", 4);
        ASSERT_TRUE(hash);
        for (const char* user : users) ASSERT_TRUE(db::add_user(*conn, user, *hash));
    }

    // Audits the whole ledger at the end of a test and prints the formatted report when it is not
    // consistent.
    void expect_audit_clean() {
        auto report = vantor_bet::bin::server::audit_ledger_file(uri());
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->consistent()) << vantor_bet::bin::server::format_report(*report);
    }

    // The view is opened on first use and kept for the rest of the test.
    LedgerView& view() {
        if (!view_) view_.emplace(uri());
        return *view_;
    }

    PgSchema schema_;
    TempDir dir_;
    std::optional<LedgerView> view_;
};

// An open blackjack hand's reply (a natural settles at once: deal again).
template <typename Play>
std::string open_hand(Play&& play) {
    // Up to 30 deals: a natural settles at once and is dealt again. A reply that is not a
    // blackjack state, such as an error, is returned as is, so the caller's check prints it.
    for (int i = 0; i < 30; ++i) {
        const auto reply = play("PLAY_START blackjack 10");
        if (!reply.starts_with("BLACKJACK_STATE ")) return reply;
        if (reply.find(R"("phase":"player")") != std::string::npos) return reply;
    }
    // This text fails the caller's starts_with check and names the cause.
    return "no open hand in 30 deals";
}

TEST_F(InstancesPostgres, TheLedgerKeepsOneRoundAndOneHandPerUserAcrossEnginesAndEachSettlesItsOwn) {
    add_users({"alice"});
    // Two engines share one ledger under instance ids "a" and "b", one worker each.
    auto a = Engine::open(uri(), {.workers = 1}, {}, {}, 2, std::string("a"));
    auto b = Engine::open(uri(), {.workers = 1}, {}, {}, 2, std::string("b"));
    ASSERT_TRUE(a && b);
    Login on_a, on_b;
    ASSERT_EQ((*a)->handle(on_a, "AUTH alice pw"), "OK alice");
    ASSERT_EQ((*b)->handle(on_b, "AUTH alice pw"), "OK alice");

    ASSERT_TRUE((*a)->handle(on_a, "PLAY_START crash 10").starts_with("CRASH_START "));
    // The one-round-per-user rule holds across engines: b sees a's open round through the shared
    // ledger.
    EXPECT_EQ((*b)->handle(on_b, "PLAY_START crash 10"), "ERROR Crash round already in progress");
    const auto hand = open_hand([&](const char* line) { return (*a)->handle(on_a, line); });
    ASSERT_TRUE(hand.starts_with("BLACKJACK_STATE ")) << hand;
    EXPECT_EQ((*b)->handle(on_b, "PLAY_START blackjack 10"), "ERROR Blackjack hand already in progress");
    // Their outcomes are drawn from alice's seed pair: b may not reveal it.
    EXPECT_EQ((*b)->handle(on_b, "FAIR_ROTATE fresh-seed"),
              "ERROR Finish the open blackjack hand or crash round before rotating seeds");
    // Both open games, the crash round and the hand, are reserved under a's instance id.
    EXPECT_EQ(view().integer("SELECT COUNT(*) FROM pending_plays WHERE instance_id = 'a'"), 2);

    // The user's connection to b ends: a's games are a's to settle.
    (*b)->disconnect(on_b);
    // b's disconnect leaves a's two reservations open; only a's own disconnect settles them.
    EXPECT_EQ(view().pending("alice"), 2);
    (*a)->disconnect(on_a);
    EXPECT_EQ(view().pending("alice"), 0);
    Login again;
    ASSERT_EQ((*b)->handle(again, "AUTH alice pw"), "OK alice");
    // With a's games settled, b can start a round for alice, and it is reserved under 'b'.
    EXPECT_TRUE((*b)->handle(again, "PLAY_START crash 10").starts_with("CRASH_START "));
    EXPECT_EQ(view().integer("SELECT COUNT(*) FROM pending_plays WHERE instance_id = 'b'"), 1);
    (*b)->disconnect(again);
    // The audit runs once both engines have let alice go.
    expect_audit_clean();
}

TEST_F(InstancesPostgres, TheCommandListsEachInstanceWithItsAddressRenewalAndOpenReservations) {
    add_users({"alice", "bob"});
    auto conn = db::Connection::open(uri());
    ASSERT_TRUE(conn);
    // Two leases of 30 s each with distinct ids and addresses; only web-2 is later made to look
    // stale.
    const leases::Lease live{"web-1", "i1", "10.0.0.1:11525", "h1", 30};
    const leases::Lease dead{"web-2", "i2", "10.0.0.2:11525", "h2", 30};
    for (const auto& l : {live, dead}) ASSERT_TRUE(leases::register_instance(*conn, l));
    // Reservations made while the connection holds web-1 are counted under web-1: two plays of 15
    // and 5 Kr, the "2 20 Kr" of its row.
    conn->set_holder("web-1");
    ASSERT_TRUE(db::reserve_play(*conn, "s1", "alice", "crash", 15, "{}"));
    ASSERT_TRUE(db::reserve_play(*conn, "s2", "bob", "blackjack", 5, "{}"));
    // web-9 has no lease, so this 7 Kr reservation is the uncovered one the command reports at the
    // end.
    conn->set_holder("web-9");  // no lease
    ASSERT_TRUE(db::reserve_play(*conn, "s3", "bob", "crash", 7, "{}"));
    // Renewed 45 s ago against a 30 s lease, so web-2 shows as LAPSED. The regex allows up to 49 s
    // for the time the command takes.
    view().exec("UPDATE instances SET renewed_at = now() - interval '45 seconds' WHERE instance_id = 'web-2'");

    // The password of the URI never shows (the test cluster does not ask for one).
    const std::string with_password = uri() + "&password=s3cret";
    // The URI is quoted for the shell. The appended password must come out masked.
    const auto out = run_capture("'" + server_binary().string() + "' instances --db '" + with_password + "'");
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find("password=***"), std::string::npos) << out;
    std::istringstream lines(out);
    std::string line;
    std::map<std::string, std::string> row;
    // Keeps, for each instance id, the last line that starts with it, plus the header line, which
    // starts with "instance".
    while (std::getline(lines, line)) {
        for (const char* id : {"web-1", "web-2", "instance"})
            if (line.starts_with(id)) row[id] = line;
    }
    EXPECT_NE(row["instance"].find("last renewal"), std::string::npos) << out;
    EXPECT_NE(row["instance"].find("open reservations"), std::string::npos) << out;
    // web-1's row: its address, two UTC timestamps, a renewal a few seconds old, its 30 s lease
    // still live, and two reservations worth 20 Kr.
    const std::regex live_row(R"(^web-1 +10\.0\.0\.1:11525 +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC +)"
                              R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(\d s ago\) +30 s, live +2 +20 Kr$)");
    EXPECT_TRUE(std::regex_search(row["web-1"], live_row)) << out;
    const std::regex dead_row(R"(^web-2 +10\.0\.0\.2:11525 .*\(4[5-9] s ago\) +30 s, LAPSED +0 +0 Kr$)");
    EXPECT_TRUE(std::regex_search(row["web-2"], dead_row)) << out;
    EXPECT_NE(out.find("Open reservations no lease covers: 1 (7 Kr)"), std::string::npos) << out;
}

TEST(InstancesCommand, AFileLedgerKeepsNoInstances) {
    TempDir dir;
    // A plain path is taken as a ledger file. Stderr is merged and the exit status echoed, so both
    // can be checked in one capture.
    const auto out = run_capture("'" + server_binary().string() + "' instances --db '" +
                                 (dir.path() / "ledger.db").string() + "' 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("is a ledger file: it has one server"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=2"), std::string::npos) << out;
    // The command refuses without creating the file.
    EXPECT_FALSE(fs::exists(dir.path() / "ledger.db"));
}

TEST(InstanceIdFile, AnOperatorsNameIsKeptAndOneIdServesALedgerOnce) {
    using vantor_bet::bin::server::InstanceId;
    TempDir dir;
    const auto file = dir.path() / "instance-id";
    {
        // The operator's name is written into the id file before the first acquire.
        std::ofstream(file) << "web-1\n";
        auto first = InstanceId::acquire(dir.path(), "postgresql://db/vb");
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->id(), "web-1");
        // A second acquire in the same folder for the same ledger is refused while first holds it.
        // A different ledger URI is accepted.
        const auto twin = InstanceId::acquire(dir.path(), "postgresql://db/vb");
        ASSERT_FALSE(twin);
        EXPECT_NE(twin.error().find("instance web-1 (id in " + file.string() + ") already serves this ledger"),
                  std::string::npos)
            << twin.error();
        EXPECT_TRUE(InstanceId::acquire(dir.path(), "postgresql://db/other"));
    }
    // first and twin went out of scope at the closing brace, which released the ledger.
    EXPECT_TRUE(InstanceId::acquire(dir.path(), "postgresql://db/vb"));  // free again once released

    // A name with a space and an escape sequence is refused, and the error shows it escaped rather
    // than raw.
    std::ofstream(file) << "web 1\x1b[2J\n";
    const auto damaged = InstanceId::acquire(dir.path(), "postgresql://db/vb");
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().find("\"web 1\\x1b[2J\", not an id"), std::string::npos) << damaged.error();
}

// ---------------------------------------------------------------------------
// The real server: instances with data folders of their own, one identity.

class ServeInstancesPostgres : public InstancesPostgres {
  protected:
    // Returns early when the base SetUp skipped. Otherwise every instance shares the one identity
    // made here.
    void SetUp() override {
        InstancesPostgres::SetUp();
        if (IsSkipped()) return;
        make_identity(dir_.path() / "identity");
    }

    fs::path data(const std::string& name) const { return dir_.path() / name; }
    fs::path err_log(const std::string& name) const { return dir_.path() / (name + ".err"); }

    // `server serve` as instance `name` (its data folder), on a free port.
    std::unique_ptr<ServerProcess> start(const std::string& name, int lease_seconds, int* port = nullptr) {
        // XDG_DATA_HOME gives each named instance its own data folder, and so its own instance-id
        // file. Listening on port 0 picks a free port.
        auto server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", "--db", uri(), "--identity",
                                     (dir_.path() / "identity").string(), "--lease-seconds",
                                     std::to_string(lease_seconds), "--ledger-connections", "2",
                                     "--login-workers", "1"},
            err_log(name), std::vector<std::string>{"XDG_DATA_HOME=" + data(name).string()});
        // wait_listening yields the chosen port. The error log is printed if the server never
        // listens.
        auto listening = server->wait_listening();
        EXPECT_TRUE(listening) << read_file(err_log(name));
        if (port) *port = listening.value_or(0);
        return server;
    }

    std::string instance_id(const std::string& name) const {
        auto text = read_file(data(name) / "vantor-bet" / "instance-id");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    void login(TlsClient& client, const std::string& user) {
        // register_and_login returns an empty string on success and the failure text otherwise.
        ASSERT_EQ(register_and_login(client, user), "");
    }

    // Opens a blackjack hand on `client`; its session id.
    std::string hand_on(TlsClient& client) {
        const auto reply = open_hand([&](const char* line) { return client.request(line); });
        EXPECT_TRUE(reply.starts_with("BLACKJACK_STATE ")) << reply;
        return session_in(reply);
    }

    // The one play recorded for `session`, "<winnings> <reason>".
    std::string recorded(const std::string& session) {
        // One row per session is expected. "1 0 server_restart" reads as one play, zero winnings,
        // reason server_restart; "-" stands for a missing reason.
        return view().text(
            "SELECT COUNT(*) || ' ' || MAX(winnings) || ' ' || COALESCE(MAX(details::json->>'reason'), '-')"
            " FROM plays WHERE session_id = ?1",
            session);
    }

    static bool printed(const ServerProcess& server, const std::string& text) {
        // Searches every line the server has printed so far.
        for (const auto& line : server.lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ServeInstancesPostgres, ARestartedInstanceRecoversOnlyItsOwnGamesAndNothingTwice) {
    int port_a = 0, port_b = 0;
    // 30 s leases are long enough that b does not step in before a comes back.
    auto a = start("a", 30, &port_a);
    auto b = start("b", 30, &port_b);
    const auto id_a = instance_id("a");
    ASSERT_TRUE(vantor_bet::server::testing::is_session_id(id_a)) << id_a;
    ASSERT_NE(id_a, instance_id("b"));
    struct stat st{};
    ASSERT_EQ(::stat((data("a") / "vantor-bet" / "instance-id").c_str(), &st), 0);
    // The instance-id file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(printed(*a, "instance " + id_a + " at 127.0.0.1:" + std::to_string(port_a)));

    std::string on_a, on_b;
    TlsClient bob(port_b);
    login(bob, "bob");
    on_b = hand_on(bob);
    {
        TlsClient alice(port_a);
        login(alice, "alice");
        on_a = hand_on(alice);
        // a is killed while alice's hand is open, so nothing settles the hand on the way out.
        a->signal(SIGKILL);
        ASSERT_EQ(a->wait_exit(), -2);
    }

    // Back at once, well within its lease: its own hand is closed as a
    // restart closes it; b's hand is b's.
    a = start("a", 30, &port_a);
    // The restarted a reads its old id from its data folder and closes its own hand with the stake
    // kept. It never mentions b's hand, and bob can still act on that hand.
    EXPECT_EQ(instance_id("a"), id_a);
    EXPECT_TRUE(printed(*a, "abandoned blackjack play " + on_a + " of alice: stake of 10 Kr not returned"));
    EXPECT_FALSE(printed(*a, on_b));
    EXPECT_EQ(recorded(on_a), "1 0 server_restart");
    EXPECT_TRUE(bob.request("BLACKJACK_ACTION " + on_b + " stand").starts_with("BLACKJACK_STATE "));

    // A clean stop and a third start: nothing abandoned is printed, and the play is still recorded
    // once.
    a->signal(SIGTERM);
    EXPECT_EQ(a->wait_exit(), 0);
    a = start("a", 30);
    EXPECT_FALSE(printed(*a, "abandoned"));
    EXPECT_EQ(recorded(on_a), "1 0 server_restart");
    expect_audit_clean();
}

TEST_F(ServeInstancesPostgres, ASurvivorRecoversAKilledInstancesGamesOnceItsLeaseLapses) {
    int port_a = 0, port_b = 0;
    // One-second leases let the survivor notice the killed instance quickly.
    auto a = start("a", 1, &port_a);
    auto b = start("b", 1, &port_b);
    const auto id_a = instance_id("a");
    TlsClient bob(port_b);
    login(bob, "bob");
    const auto on_b = hand_on(bob);
    std::string on_a;
    {
        TlsClient alice(port_a);
        login(alice, "alice");
        on_a = hand_on(alice);
        a->signal(SIGKILL);
        ASSERT_EQ(a->wait_exit(), -2);
    }
    // b reports that a stopped renewing, then closes alice's hand as a restart would. The 10 s
    // wait covers the lease running out.
    ASSERT_TRUE(b->wait_for("instance " + id_a + " at 127.0.0.1:" + std::to_string(port_a) +
                            " stopped renewing its lease", 10s))
        << read_file(err_log("b"));
    ASSERT_TRUE(b->wait_for("abandoned blackjack play " + on_a + " of alice: stake of 10 Kr not returned", 5s));
    EXPECT_EQ(recorded(on_a), "1 0 server_restart");
    EXPECT_TRUE(bob.request("BLACKJACK_ACTION " + on_b + " stand").starts_with("BLACKJACK_STATE "));

    // alice reconnects (through the balancer, to b) and plays on; a rejoins
    // and finds nothing of its own left to recover.
    TlsClient alice(port_b);
    login(alice, "alice");
    EXPECT_FALSE(hand_on(alice).empty());
    // a rejoins under the same id from its data folder and renews its lease. The listing shows it,
    // and no instance as lapsed.
    a = start("a", 1);
    EXPECT_FALSE(printed(*a, "abandoned"));
    const auto listed = run_capture("'" + server_binary().string() + "' instances --db '" + uri() + "'");
    EXPECT_NE(listed.find(id_a), std::string::npos) << listed;
    EXPECT_EQ(listed.find("LAPSED"), std::string::npos) << listed;
    EXPECT_EQ(recorded(on_a), "1 0 server_restart");
    expect_audit_clean();
}

TEST_F(ServeInstancesPostgres, AnInstanceWhoseLeaseWasTakenStopsAtOnceAndSettlesNothing) {
    int port_a = 0;
    auto a = start("a", 1, &port_a);
    auto b = start("b", 1);
    const auto id_a = instance_id("a");
    TlsClient alice(port_a);
    login(alice, "alice");
    const auto hand = hand_on(alice);

    // a stalls past its lease; b recovers its hand meanwhile.
    a->signal(SIGSTOP);
    ASSERT_TRUE(b->wait_for("abandoned blackjack play " + hand + " of alice", 10s)) << read_file(err_log("b"));
    a->signal(SIGCONT);
    // After SIGCONT, a finds its lease gone. alice's action gets no reply, a failed write or a
    // failed balance update, depending on how far a gets before it stops.
    const auto reply = alice.request("BLACKJACK_ACTION " + hand + " stand");
    EXPECT_TRUE(reply == "<no reply>" || reply == "<write failed>" || reply == "ERROR Failed to update balance")
        << reply;
    EXPECT_EQ(a->wait_exit(), vantor_bet::bin::server::kExitLeaseLost);
    EXPECT_TRUE(a->wait_for("lost the lease of instance " + id_a, 2s));
    // The hand is recorded once, from b's recovery, and alice has nothing pending: a settled
    // nothing itself.
    EXPECT_EQ(recorded(hand), "1 0 server_restart");
    EXPECT_EQ(view().pending("alice"), 0);
    expect_audit_clean();
}

TEST_F(ServeInstancesPostgres, TwoServersFromOneDataFolderOnOneLedgerAreRefused) {
    int port = 0;
    auto a = start("a", 30, &port);
    // A second server given a's data folder reads a's instance id, which already serves this
    // ledger. It exits with 1 and names that id.
    ServerProcess twin({"serve", "--listen", "127.0.0.1:0", "--db", uri(), "--identity",
                        (dir_.path() / "identity").string()},
                       err_log("twin"), {"XDG_DATA_HOME=" + data("a").string()});
    EXPECT_EQ(twin.wait_exit(), 1);
    EXPECT_NE(read_file(err_log("twin")).find("instance " + instance_id("a") + " (id in "), std::string::npos)
        << read_file(err_log("twin"));
    TlsClient still(port);  // a serves on
    EXPECT_EQ(still.request("PING"), "PONG");
}

}  // namespace
}  // namespace vb_test
