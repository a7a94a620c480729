// The engine as the network threads drive it: logins on one core, games on
// the other.
#include "bin/server/engine.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vb_test
