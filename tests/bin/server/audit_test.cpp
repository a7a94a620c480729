// The ledger audit against real ledger files: books written by the engine's
// own money operations audit clean; each kind of tampering is found and named.
#include "bin/server/audit.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/server/test_support.hpp"
#include "server/database.hpp"
#include "server/ledger_backends.hpp"

namespace {

namespace db = vantor_bet::server::database;
using vantor_bet::bin::server::audit_command;
using vantor_bet::bin::server::audit_ledger_file;
using vantor_bet::bin::server::format_report;
using vantor_bet::bin::server::is_session_id;

// Stored as the password hash of every account these tests create or upgrade.
constexpr const char* kHash = "$2b$04$abcdefghijklmnopqrstuuJ4R6cPAtVIRy3PvgTRFGkmhLzwEVtq";

// Real session ids, as the engine makes them (lower-case version 4).
constexpr const char* kS1 = "0f8e6d4c-2b1a-4c3d-8e5f-6a7b8c9d0e1f";
constexpr const char* kS2 = "1a2b3c4d-5e6f-4a7b-9c8d-7e6f5a4b3c2d";
constexpr const char* kS3 = "2b3c4d5e-6f7a-4b8c-a9d0-e1f2a3b4c5d6";
constexpr const char* kS4 = "3c4d5e6f-7a8b-4c9d-b0e1-f2a3b4c5d6e7";

namespace support = vantor_bet::server::testing;

// On a ledger file; AuditLedgers runs a test on every ledger backend.
class AuditTest : public ::testing::Test {
  protected:
    // alice: a slots loss and a crash round won; bob: a blackjack hand still
    // open after a double; carol: a stake abandoned by a restart.
    void SetUp() override {
        // backend() is virtual, and SetUp runs after the fixture is fully constructed, so the
        // overrides in AuditLedgers and AuditPostgres pick the ledger here.
        VB_USE_LEDGER(ledger_, backend());
        build_books();
    }
    virtual const support::LedgerBackend& backend() const { return support::kSqliteLedger; }
    bool postgres() const { return ledger_.is_postgres(); }

    // Worked balances: alice 1000 - 10 + (250 - 100) = 1140. bob has 40 reserved, then 40 more
    // from the double, 80 in all. carol has 30 reserved. After abandon_pending, the clean-books
    // test counts both open stakes among the plays and none as pending.
    void build_books() {
        auto conn = db::Connection::open(at());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::init_db(*conn));
        for (const char* user : {"alice", "bob", "carol"})
            ASSERT_TRUE(db::add_user(*conn, user, kHash));
        ASSERT_TRUE(db::apply_play(*conn, kS1, "alice", "slots", 10, 0, "{}"));
        ASSERT_TRUE(db::reserve_play(*conn, kS2, "alice", "crash", 100, "{}"));
        ASSERT_TRUE(db::settle_play(*conn, kS2, "alice", "crash", 100, 250, "{}"));
        ASSERT_TRUE(db::reserve_play(*conn, kS3, "bob", "blackjack", 40, "{}"));
        ASSERT_TRUE(db::extend_reservation(*conn, kS3, 40));
        ASSERT_TRUE(db::reserve_play(*conn, kS4, "carol", "crash", 30, "{}"));
        ASSERT_TRUE(db::abandon_pending(*conn));
    }

    // Every tampering case starts from freshly built books, so one case's change never carries
    // into the next.
    void rebuild_books() {
        if (postgres()) {
            sql("DELETE FROM fair_plays; DELETE FROM fair_seeds; DELETE FROM plays;"
                " DELETE FROM pending_plays; DELETE FROM opening_balances; DELETE FROM users");
        } else {
            // The WAL and shared-memory files are removed with the main file, so the next open
            // starts an empty database with no leftover log.
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(file().string() + suffix);
        }
        build_books();
    }

    const db::Location& at() const { return ledger_.location(); }
    std::filesystem::path file() const { return at().path(); }

    // Runs raw SQL, several statements in one string if needed, beside the engine's own
    // operations. This is how the tests tamper with the books.
    void sql(const std::string& statement) { support::LedgerView(at()).exec(statement); }

    support::TestLedger ledger_;
    vb_test::TempDir dir_;
};

class AuditLedgers : public AuditTest, public ::testing::WithParamInterface<support::LedgerBackend> {
  protected:
    // Each instantiation's backend comes from the test parameter.
    const support::LedgerBackend& backend() const override { return GetParam(); }
};

TEST_P(AuditLedgers, BooksKeptByTheEngineAuditClean) {
    // bob's open hand is reopened after the restart so a pending stake is in
    // the books too.
    auto conn = db::Connection::open(at());
    ASSERT_TRUE(conn);
    // This reserve comes after abandon_pending. The books therefore hold one pending stake of 25
    // beside the settled and abandoned plays, and bob's balance is 1000 - 80 - 25 = 895.
    ASSERT_TRUE(db::reserve_play(*conn, "4d5e6f7a-8b9c-4d0e-8f1a-2b3c4d5e6f7a", "bob", "blackjack",
                                 25, "{}"));

    auto report = audit_ledger_file(at());
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->consistent()) << format_report(*report);
    EXPECT_EQ(report->users, 3U);
    EXPECT_EQ(report->plays, 4U);  // slots, crash, and the two abandoned stakes
    EXPECT_EQ(report->pending_plays, 1U);
    EXPECT_EQ(report->pending_stakes, 25);
    // alice 1140, bob 1000 - 80 - 25, carol 970
    EXPECT_EQ(report->total_balance, 1140 + 895 + 970);
    EXPECT_NE(format_report(*report).find("ledger consistent"), std::string::npos);
}

TEST_P(AuditLedgers, EveryKindOfTamperingIsFoundAndNamed) {
    struct Case {
        const char* what;
        std::string sql;
        std::string expected;  // a piece of the discrepancy line
        bool file_only = false;  // what PostgreSQL's column types and checks keep out
    };
    // Worked cases: deleting the slots play, which lost 10, raises alice's expected balance to
    // 1150 while the stored one stays 1140. The negative-balance case adds a play losing 975 from
    // 970, and the negative-stake case credits bob the 10. In both, the sums still agree and the
    // sign is the only fault left.
    const std::vector<Case> cases = {
        {"Kr created", "UPDATE users SET balance = balance + 5 WHERE username = 'alice'",
         "user \"alice\": balance 1145, expected 1140"},
        {"a play removed", std::string("DELETE FROM plays WHERE session_id = '") + kS1 + "'",
         "user \"alice\": balance 1140, expected 1150"},
        {"negative balance",
         "UPDATE users SET balance = -5 WHERE username = 'carol';"
         "INSERT INTO plays VALUES "
         "('5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9','carol','slots',975,0,-5,'{}',NULL)",
         "user \"carol\": negative balance -5", true},
        {"pending and settled",
         std::string("INSERT INTO pending_plays VALUES ('") + kS1 +
             "','alice','slots',0,'{}',NULL)",
         "is both pending and settled"},
        {"upper-case id",
         std::string("UPDATE plays SET session_id = upper(session_id) WHERE session_id = '") + kS1 +
             "'",
         "session id \"0F8E6D4C-2B1A-4C3D-8E5F-6A7B8C9D0E1F\" is not a lower-case version 4 UUID"},
        {"version 1 id",
         std::string("UPDATE plays SET session_id = '0f8e6d4c-2b1a-1c3d-8e5f-6a7b8c9d0e1f' WHERE "
                     "session_id = '") +
             kS1 + "'",
         "is not a lower-case version 4 UUID"},
        {"play of nobody", "UPDATE plays SET username = 'mallory' WHERE game_type = 'slots'",
         "unknown user \"mallory\": 1 play and 0 pending plays"},
        {"negative stake",
         "INSERT INTO pending_plays VALUES "
         "('6f7a8b9c-0d1e-4f2a-b3c4-d5e6f7a8b9c0','bob','crash',-10,'{}',NULL);"
         "UPDATE users SET balance = balance + 10 WHERE username = 'bob'",
         "negative bet_amount -10"},
        {"balance as text", "UPDATE users SET balance = 'lots' WHERE username = 'bob'",
         "user \"bob\": balance is not a whole number", true},
        {"control characters in a name",
         "UPDATE plays SET username = char(27) || '[2J' WHERE game_type = 'slots'",
         "unknown user \"\\x1b[2J\"", true},
    };
    for (const auto& c : cases) {
        // Cases whose SQL PostgreSQL's column types or checks keep out run on the file ledger
        // alone.
        if (c.file_only && postgres()) continue;
        SCOPED_TRACE(c.what);
        rebuild_books();
        sql(c.sql);
        auto report = audit_ledger_file(at());
        ASSERT_TRUE(report) << report.error();
        EXPECT_FALSE(report->consistent());
        std::string text = format_report(*report);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        // No raw escape byte may reach the report, whatever the tampered rows hold. The
        // control-character case expects it shown as the text \x1b instead.
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << "escape reached the report";
        EXPECT_NE(text.find("ledger inconsistent"), std::string::npos);
    }
}

TEST_P(AuditLedgers, LegacyAccountsAreReportedWithTheirStartBalanceNotAsFaults) {
    // Rows of an earlier version: no account number, the password in clear,
    // another start balance. One of them has since logged in (bcrypt now).
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('dave', "
        "'secret', NULL, 500)");
    // Both rows have no account number. dave's password is in clear text, and erin's is already a
    // hash.
    sql(std::string("INSERT INTO users (username, hashed_password, account_id, balance) VALUES "
                    "('erin', '") +
        kHash + "', NULL, 1990)");
    sql("INSERT INTO plays VALUES "
        "('7a8b9c0d-1e2f-4a3b-84d5-e6f7a8b9c0d1','erin','slots',10,0,1990,'{}',NULL)");

    auto report = audit_ledger_file(at());
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->consistent()) << format_report(*report);
    // dave has no plays, so his stored 500 is his start. erin's 1990 follows a lost stake of 10,
    // so the audit infers a start of 1990 + 10 = 2000. Neither counts as a discrepancy.
    ASSERT_EQ(report->legacy.size(), 2U);
    EXPECT_EQ(report->legacy[0].username, "dave");
    EXPECT_EQ(report->legacy[0].implied_start, 500);
    EXPECT_EQ(report->legacy[1].username, "erin");
    EXPECT_EQ(report->legacy[1].implied_start, 2000);
    EXPECT_NE(format_report(*report).find("legacy account \"dave\": start balance 500"),
              std::string::npos);

    // A legacy account may still not go below zero (on PostgreSQL its CHECK
    // keeps a negative balance out in the first place).
    if (postgres()) return;
    // A balance of -1 makes the books inconsistent even for a legacy account.
    sql("UPDATE users SET balance = -1 WHERE username = 'dave'");
    report = audit_ledger_file(at());
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->consistent());
}

TEST_P(AuditLedgers, AnAccountFromElsewhereIsAuditedExactlyOnceItsPasswordIsHashed) {
    // frank: made elsewhere with 700 and an account number, password in clear.
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('frank', "
        "'secret', 77, 690)");
    sql("INSERT INTO plays VALUES "
        "('8b9c0d1e-2f3a-4b4c-95d6-f7a8b9c0d1e2','frank','slots',10,0,690,'{}',NULL)");
    {
        auto conn = db::Connection::open(at());
        ASSERT_TRUE(conn);
        // Before this call the row has 690 after a lost stake of 10, which implies a start of 700.
        ASSERT_TRUE(db::set_hashed_password(*conn, "frank", kHash));  // the first login
        // Stake 20 and winnings 50 give a net of +30, so the books should now hold 690 + 30 = 720.
        ASSERT_TRUE(db::apply_play(*conn, "9c0d1e2f-3a4b-4c5d-a6e7-a8b9c0d1e2f3", "frank", "slots", 20, 50, "{}"));
        ASSERT_TRUE(db::set_hashed_password(*conn, "frank", kHash));  // a later change records nothing
    }
    auto report = audit_ledger_file(at());
    ASSERT_TRUE(report) << report.error();
    // Once hashed, the account is no longer listed as legacy. It is checked against a start of 700
    // with a net of 20, which is -10 from the first play plus +30 from this one.
    EXPECT_TRUE(report->consistent()) << format_report(*report);
    EXPECT_TRUE(report->legacy.empty()) << format_report(*report);

    struct Case {
        const char* what;
        const char* sql;
        const char* expected;
    };
    // The second case puts alice's row into the legacy shape: a password in clear text and no
    // account number. The audit still expects 1140 and lists no legacy account, so that shape
    // alone does not hide the 5 created.
    const Case cases[] = {
        {"Kr created for the upgraded account",
         "UPDATE users SET balance = balance + 5 WHERE username = 'frank'",
         "user \"frank\": balance 725, expected 720 (700 + net 20"},
        // An account made here, made to look like one from elsewhere.
        {"Kr created behind a password put in clear",
         "UPDATE users SET balance = balance + 5, hashed_password = 'pw', account_id = NULL "
         "WHERE username = 'alice'",
         "user \"alice\": balance 1145, expected 1140"},
    };
    // The books are not rebuilt between these cases; each case checks only the line of the account
    // it changed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sql(c.sql);
        report = audit_ledger_file(at());
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->legacy.empty()) << format_report(*report);
        EXPECT_NE(format_report(*report).find(c.expected), std::string::npos)
            << format_report(*report);
    }
}

// Worked numbers: 1000 + 2 × 9223372036854775807, taken modulo 2^64, is 998, which is the stored
// balance. The exact expectation is 1000 + 18446744073709551614 = 18446744073709552614.
TEST_P(AuditLedgers, SumsBeyondSixtyFourBitsAreExactNotWrapped) {
    // Two huge wins whose sum leaves the 64-bit range, and a balance that
    // matches the wrapped sum: a 64-bit audit would call this consistent.
    sql("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('whale', '" +
        std::string(kHash) + "', 7, 998)");
    sql("INSERT INTO plays VALUES "
        "('8b9c0d1e-2f3a-4b4c-95e6-f7a8b9c0d1e2','whale','slots',0,9223372036854775807,0,'{}',"
        "NULL)");
    sql("INSERT INTO plays VALUES "
        "('9c0d1e2f-3a4b-4c5d-a6f7-a8b9c0d1e2f3','whale','slots',0,9223372036854775807,0,'{}',"
        "NULL)");
    auto report = audit_ledger_file(at());
    ASSERT_TRUE(report);
    std::string text = format_report(*report);
    EXPECT_NE(text.find("expected 18446744073709552614"), std::string::npos) << text;
}

class AuditPostgres : public AuditTest {
  protected:
    const support::LedgerBackend& backend() const override { return support::kPostgresLedger; }
    std::string schema() const {
        // 14 is the length of "search_path%3D", so everything after it in the URI is taken as the
        // schema name.
        const std::string& uri = at().text();
        return uri.substr(uri.find("search_path%3D") + 14);
    }
};

TEST_F(AuditTest, NeverWritesAndNeverCreates) {
    // The files a killed server leaves: the last commits still in the WAL,
    // no shared-memory index. Copied while the writer is open.
    auto crashed = dir_.path() / "crashed";
    std::filesystem::create_directories(crashed);
    {
        auto conn = db::Connection::open(file());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::reserve_play(*conn, "4d5e6f7a-8b9c-4d0e-8f1a-2b3c4d5e6f7a", "bob", "crash",
                                     25, "{}"));
        // The database and its WAL are copied while the connection is still open. The last commit
        // is then only in the copied WAL, and no -shm file goes with it.
        for (const char* suffix : {"", "-wal"})
            std::filesystem::copy_file(file().string() + suffix,
                                       (crashed / "ledger.db").string() + suffix);
    }
    auto copy = crashed / "ledger.db";
    std::string db_before = vb_test::read_file(copy);
    std::string wal_before = vb_test::read_file(copy.string() + "-wal");
    // A non-empty WAL shows the copy really holds commits not yet in the main file.
    ASSERT_FALSE(wal_before.empty());

    auto report = audit_ledger_file(copy);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->pending_plays, 1U) << "the commit in the WAL was not seen";
    EXPECT_TRUE(report->consistent()) << format_report(*report);
    // Byte-identical files afterwards show the audit neither wrote the database nor folded the WAL
    // into it.
    EXPECT_EQ(vb_test::read_file(copy), db_before);
    EXPECT_EQ(vb_test::read_file(copy.string() + "-wal"), wal_before);

    auto missing = dir_.path() / "nothing-here.db";
    // A missing path is an error, and no empty database is created in its place.
    EXPECT_FALSE(audit_ledger_file(missing));
    EXPECT_FALSE(std::filesystem::exists(missing));

    auto not_ledger = dir_.path() / "other.db";
    {
        // A valid SQLite file without the ledger's tables: the error is expected to name the users
        // table.
        SQLite::Database d(not_ledger.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        d.exec("CREATE TABLE t (x)");
    }
    auto error = audit_ledger_file(not_ledger);
    ASSERT_FALSE(error);
    EXPECT_NE(error.error().find("users"), std::string::npos) << error.error();
}

// Exit codes are 0 for consistent books, 1 for discrepancies (reported on stdout), and 2 when the
// ledger cannot be audited (reported on stderr).
TEST_P(AuditLedgers, CommandExitsZeroOnlyForConsistentBooks) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(audit_command(at()), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ledger consistent"), std::string::npos);

    // Taking 1 from carol leaves her balance at 969, one below the 970 her stake implies.
    sql("UPDATE users SET balance = balance - 1 WHERE username = 'carol'");
    testing::internal::CaptureStdout();
    EXPECT_EQ(audit_command(at()), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("DISCREPANCY user \"carol\""),
              std::string::npos);

    testing::internal::CaptureStderr();
    EXPECT_EQ(audit_command(dir_.path() / "missing.db"), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot audit"), std::string::npos);
}

TEST_F(AuditPostgres, AUriAuditsLikeAFileAndItsPasswordIsNeverShown) {
    // A role that must log in with a password, reading the test's schema.
    support::LedgerView(at()).exec(
        "DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vb_auditor') THEN"
        " CREATE ROLE vb_auditor LOGIN PASSWORD 'sesame-7f3k'; END IF; END$$;"
        " GRANT USAGE ON SCHEMA " + schema() + " TO vb_auditor;"
        " GRANT SELECT ON ALL TABLES IN SCHEMA " + schema() + " TO vb_auditor");
    // The test's URI is rewritten to log in as the new role. 13 is the length of "user=postgres",
    // and everything up to and including "://" is replaced by a prefix that carries the role's
    // name and password.
    std::string uri = at().text();
    uri.replace(uri.find("user=postgres"), 13, "user=vb_auditor");
    uri.replace(0, uri.find("://") + 3, "postgresql://vb_auditor:sesame-7f3k@");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(audit_command(uri), 0);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("ledger consistent"), std::string::npos) << out;
    // Neither output stream may show any part of the password, whether the audit succeeds or is
    // refused.
    EXPECT_EQ(out.find("sesame"), std::string::npos) << out;

    // 11 is the length of the password text. With a wrong password the command must exit 2 and
    // still not show it.
    uri.replace(uri.find("sesame-7f3k"), 11, "sesame-WRONG");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(audit_command(uri), 2);
    const std::string refused = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find("cannot audit"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("sesame"), std::string::npos) << refused;
}

// Runs every AuditLedgers test once for each backend that ledger_backends() yields, named by
// ledger_backend_name.
INSTANTIATE_TEST_SUITE_P(Ledgers, AuditLedgers, support::ledger_backends(), support::ledger_backend_name);

TEST(SessionIdTest, OnlyLowerCaseVersion4Uuids) {
    EXPECT_TRUE(is_session_id(kS1));
    EXPECT_TRUE(is_session_id("00000000-0000-4000-b000-000000000000"));
    // Rejected: the form without hyphens, one character short or long, version 5, variant
    // characters 7 and c, an upper-case hex digit, an underscore for a hyphen, and a non-hex g.
    // The accepted ids show 8 and b at the variant place.
    for (const char* bad :
         {"", "0f8e6d4c2b1a4c3d8e5f6a7b8c9d0e1f",
          "0f8e6d4c-2b1a-4c3d-8e5f-6a7b8c9d0e1",    // short
          "0f8e6d4c-2b1a-4c3d-8e5f-6a7b8c9d0e1f0",  // long
          "0f8e6d4c-2b1a-5c3d-8e5f-6a7b8c9d0e1f",   // version 5
          "0f8e6d4c-2b1a-4c3d-7e5f-6a7b8c9d0e1f",   // variant 0
          "0f8e6d4c-2b1a-4c3d-ce5f-6a7b8c9d0e1f",   // variant 110
          "0f8e6d4c-2b1a-4c3d-8e5f-6a7b8c9d0e1F",   // upper case
          "0f8e6d4c_2b1a-4c3d-8e5f-6a7b8c9d0e1f", "0f8e6d4c-2b1a-4c3d-8e5f-6a7b8c9d0e1g"})
        EXPECT_FALSE(is_session_id(bad)) << bad;
}

}  // namespace
