// The engine as the network threads drive it: logins on one core, games on
// the other.
#include "bin/server/engine.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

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

    ASSERT_EQ((*engine)->handle(login, "AUTH bob pw"), "OK bob");
    SQLite::Database db(ledger.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM pending_plays").getInt(), 0);

    Login alice;
    ASSERT_EQ((*engine)->handle(alice, "AUTH alice pw"), "OK alice");
    EXPECT_TRUE((*engine)->handle(alice, "PLAY_START blackjack 10").starts_with("BLACKJACK_STATE "));
}

TEST(Engine, TheRealServerEndsTheHandOfAUserWhoseConnectionLogsInAsAnother) {
    TempDir dir;
    const auto ledger = dir.path() / "ledger.db";
    const auto err_log = dir.path() / "stderr.txt";
    ServerProcess server({"serve", "--listen", "127.0.0.1:0", "--db", ledger.string(), "--identity",
                          (dir.path() / "identity").string()},
                         err_log);
    const auto port = server.wait_listening();
    ASSERT_TRUE(port) << read_file(err_log);
    TlsClient client(*port);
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
    for (int round = 0; round < 10 && session.empty(); ++round) {
        std::ofstream(faults) << "off\n";
        std::this_thread::sleep_for(200ms);
        const auto started = client.request("PLAY_START crash 100");
        ASSERT_TRUE(started.starts_with("CRASH_START ")) << started;
        const auto id = started.substr(started.find("\"session_id\":\"") + 14, 36);
        std::ofstream(faults) << "full 1\n";  // every write from now on: disk full
        std::this_thread::sleep_for(200ms);
        if (client.request("CRASH_CASHOUT " + id) == "ERROR Failed to update balance") session = id;
    }
    ASSERT_FALSE(session.empty());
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

}  // namespace
}  // namespace vb_test
