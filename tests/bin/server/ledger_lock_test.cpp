// One server per ledger: the lock itself, and a second real server refused
// beside a live one without disturbing its players.
#include "bin/server/ledger_lock.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace vb_test {
namespace {

using vantor_bet::bin::server::LedgerLock;

// One lock is followed through its whole life. It is held inside a scope, refused to a second
// caller, and freed when its holder is destroyed. It is then taken again on a file whose
// permissions were widened, which gives a warning instead of a refusal.
TEST(LedgerLock, IsExclusiveNamesTheHolderAndEndsWithItsOwner) {
    TempDir dir;
    const auto ledger = dir.path() / "ledger.db";
    {
        auto first = LedgerLock::acquire(ledger);
        ASSERT_TRUE(first) << first.error();
        // The lock created the ledger file when it was absent, so stat succeeds and the permission
        // bits it was given can be checked.
        struct stat st{};
        ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // a ledger made here is private
        EXPECT_FALSE(first->exposure_warning());

        // Both attempts come from one process, so the refusal cannot depend on the process id. The
        // message must name the ledger path and "process <this pid>".
        auto second = LedgerLock::acquire(ledger);
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().find(ledger.string()), std::string::npos) << second.error();
        EXPECT_NE(second.error().find("process " + std::to_string(::getpid())), std::string::npos)
            << second.error();
    }
    ::chmod(ledger.c_str(), 0644);
    // The scope above destroyed `first`, which freed the lock. The chmod to 0644 before this call
    // makes the new holder report the mode, shown in octal as "mode 644".
    auto again = LedgerLock::acquire(ledger);  // released with its holder
    ASSERT_TRUE(again);
    const auto warning = again->exposure_warning();
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("mode 644"), std::string::npos) << *warning;

    // If the parent directory does not exist, acquisition fails with "cannot open the ledger".
    auto unreachable = LedgerLock::acquire(dir.path() / "missing" / "ledger.db");
    ASSERT_FALSE(unreachable);
    EXPECT_NE(unreachable.error().find("cannot open the ledger"), std::string::npos);
}

// A live server holds a crash round open. Each pass starts a second server on the same ledger,
// which must exit with 1 and leave the first server's round alone. It then audits the ledger
// beside both servers and cashes out. Only a round that ends "cashed" is compared with the rows in
// the ledger.
TEST(LedgerLock, ASecondServerIsRefusedAndThePlayersOfTheFirstArePaid) {
    TempDir dir;
    const auto ledger = dir.path() / "ledger.db";
    const auto identity = dir.path() / "identity";
    const auto err_log = dir.path() / "stderr.txt";
    // Every server gets the same ledger and identity. It listens on port 0 so the system picks a
    // free port, and its stderr goes to the given log.
    auto serve = [&](const fs::path& log) {
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", "--db", ledger.string(),
                                     "--identity", identity.string()},
            log);
    };
    auto first = serve(err_log);
    auto port = first->wait_listening();
    ASSERT_TRUE(port) << read_file(err_log);

    TlsClient client(*port);
    const auto pw = password_digest("secret");
    ASSERT_EQ(client.request("REGISTER alice " + pw), "REGISTERED alice");
    ASSERT_EQ(client.request("AUTH alice " + pw), "OK alice");

    // An instant crash loses the round before a cash-out can land: play again.
    for (int round = 0; round < 20; ++round) {
        const auto started = client.request("PLAY_START crash 100");
        ASSERT_TRUE(started.starts_with("CRASH_START ")) << started;
        // The 12 characters of "CRASH_START " are cut off, leaving the JSON that carries the
        // session id.
        const std::string session =
            nlohmann::json::parse(started.substr(12))["session_id"].get<std::string>();

        const auto second_log = dir.path() / "second.txt";
        auto second = serve(second_log);
        EXPECT_EQ(second->wait_exit(), 1);
        const auto why = read_file(second_log);
        EXPECT_NE(why.find(ledger.string()), std::string::npos) << why;
        EXPECT_NE(why.find("process " + std::to_string(first->pid())), std::string::npos) << why;
        // An "abandoned" line would mean the refused server had closed the first server's open
        // rounds at start.
        for (const auto& line : second->lines()) EXPECT_EQ(line.find("abandoned"), std::string::npos);
        // Readers take no lock: the audit runs beside the live server.
        const int audit = std::system((server_binary().string() + " audit --db '" + ledger.string() +
                                       "' >/dev/null 2>&1")
                                          .c_str());
        // std::system returns a wait status, so WIFEXITED and WEXITSTATUS decode it into a normal
        // exit with code 0.
        EXPECT_TRUE(WIFEXITED(audit) && WEXITSTATUS(audit) == 0) << audit;

        const auto ended = client.request("CRASH_CASHOUT " + session);
        ASSERT_TRUE(ended.starts_with("CRASH_STATE ")) << ended;
        const auto state = nlohmann::json::parse(ended.substr(12));
        // A crash that came before the cash-out leaves the phase other than "cashed". Such a round
        // has no payout to check, so another round is played.
        if (state["phase"] != "cashed") continue;
        const auto payout = state["payout"].get<std::int64_t>();
        EXPECT_GE(payout, 100);
        // The read-only connection reads what the running server committed. Both the play's
        // winnings and alice's balance must match the reply.
        SQLite::Database db(ledger.string(), SQLite::OPEN_READONLY);
        SQLite::Statement play(db, "SELECT winnings FROM plays WHERE session_id = ?1");
        play.bind(1, session);
        ASSERT_TRUE(play.executeStep());
        EXPECT_EQ(play.getColumn(0).getInt64(), payout);
        EXPECT_EQ(state["balance"].get<std::int64_t>(),
                  db.execAndGet("SELECT balance FROM users WHERE username = 'alice'").getInt64());
        return;
    }
    // This is reached only when all 20 rounds crashed before a cash-out.
    FAIL() << "every round crashed at once";
}

}  // namespace
}  // namespace vb_test
