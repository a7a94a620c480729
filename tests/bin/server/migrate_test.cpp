/*
 * Copies a SQLite ledger into a Postgres schema with migrate_ledger and compares both sides. The
 * fixture fills a file ledger with two users, two settled plays, one reserved crash play and an
 * old-style user row, after first passing VB_REQUIRE_POSTGRES on the schema. pg_rows and file_rows
 * turn each row into text joined with '|', so the two databases compare as vectors of strings. The
 * tests check exact copies, refusal on a non-empty target, equal audits and seed pairs after
 * copying, and that any failure leaves the target empty and masks a password.
 */
#include "bin/server/migrate.hpp"

#include <gtest/gtest.h>

#include "bin/server/audit.hpp"
#include "server/database.hpp"
#include "server/seed_ledger.hpp"
#include "server/postgres_support.hpp"
#include "server/test_support.hpp"

namespace vantor_bet::bin::server {
namespace {

namespace db = vantor_bet::server::database;
using vantor_bet::server::testing::LedgerView;
using vantor_bet::server::testing::PgSchema;
using vantor_bet::server::testing::TempDir;

class PostgresMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_POSTGRES(schema_);
    auto conn = db::Connection::open(file_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::init_db(*conn));
    ASSERT_TRUE(db::add_user(*conn, "alice", "$2b$04$alice"));
    ASSERT_TRUE(db::add_user(*conn, "bob", "$2b$04$bob"));
    // Alice wins 40 on a 10 slots bet and bob loses a 25 roulette bet. A reserved 7 crash stake
    // adds the one pending play.
    ASSERT_TRUE(db::apply_play(*conn, "s1", "alice", "slots", 10, 40, R"({"reels":"x"})"));
    ASSERT_TRUE(db::apply_play(*conn, "s2", "bob", "roulette", 25, 0, "{}"));
    ASSERT_TRUE(db::reserve_play(*conn, "c1", "alice", "crash", 7, R"({"phase":"running"})"));
    // LedgerView runs raw SQL, so a row that add_user would not produce can be put in. The doubled
    // quote stores the name old'timer.
    LedgerView file(file_);
    // An account from before hashing: no account number, password in clear.
    file.exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('old''timer', 'pw', NULL, 5)");
  }

  // Every row of a table in a fixed order, as text, from either side.
  std::vector<std::string> pg_rows(const std::string& sql) {
    std::vector<std::string> out;
    auto r = schema_.admin().exec(sql);
    EXPECT_TRUE(r) << r.error().message;
    for (int i = 0; r && i < r->rows(); ++i) {
      std::string row;
      // A NULL column becomes "NULL", and every column is followed by '|'. A one-column COUNT
      // therefore reads "3|".
      for (int c = 0; c < r->columns(); ++c) row += (r->is_null(i, c) ? "NULL" : std::string(r->text(i, c))) + "|";
      out.push_back(row);
    }
    return out;
  }
  std::vector<std::string> file_rows(const std::string& sql) {
    std::vector<std::string> out;
    SQLite::Database f(file_.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(f, sql);
    while (q.executeStep()) {
      std::string row;
      for (int c = 0; c < q.getColumnCount(); ++c) row += (q.isColumnNull(c) ? "NULL" : q.getColumn(c).getString()) + "|";
      out.push_back(row);
    }
    return out;
  }
  std::string in_schema(const std::string& table) { return schema_.name() + "." + table; }

  TempDir dir_;
  // dir_ is declared before file_, so it is built first and file_ can be derived from it.
  std::filesystem::path file_ = dir_ / "ledger.db";
  PgSchema schema_;
};

TEST_F(PostgresMigration, CopiesEveryRowExactlyAndOnlyIntoAnEmptyLedger) {
  const auto report = migrate_ledger(file_, schema_.uri());
  ASSERT_TRUE(report) << report.error();
  // The three users include the row inserted by raw SQL.
  EXPECT_EQ(report->users, 3u);
  EXPECT_EQ(report->plays, 2u);
  EXPECT_EQ(report->pending_plays, 1u);

  const std::string users = "SELECT username, hashed_password, account_id, balance FROM ";
  EXPECT_EQ(pg_rows(users + in_schema("users") + " ORDER BY username"),
            file_rows(users + "users ORDER BY username"));
  const std::string plays =
      "SELECT session_id, username, game_type, bet_amount, winnings, balance_after, details, ";
  // The Postgres timestamp is printed in UTC in the form the file side's created_at is expected to
  // read in, so the two row lists can match exactly.
  EXPECT_EQ(pg_rows(plays + "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM " +
                    in_schema("plays") + " ORDER BY session_id"),
            file_rows(plays + "created_at FROM plays ORDER BY session_id"));
  const std::string pending = "SELECT session_id, username, game_type, bet_amount, details, ";
  EXPECT_EQ(pg_rows(pending + "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM " +
                    in_schema("pending_plays")),
            file_rows(pending + "created_at FROM pending_plays"));

  // The target now holds a ledger: a second copy is refused and changes nothing.
  const auto again = migrate_ledger(file_, schema_.uri());
  // The second run must fail with "not empty", and the user count stays at 3.
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("not empty"), std::string::npos) << again.error();
  EXPECT_EQ(pg_rows("SELECT COUNT(*) FROM " + in_schema("users")), std::vector<std::string>{"3|"});
}

TEST_F(PostgresMigration, AMigratedLedgerAuditsToTheSameFiguresAndKeepsEverySeedPair) {
  namespace seeds = vantor_bet::server::seed_ledger;
  {
    auto conn = db::Connection::open(file_);
    ASSERT_TRUE(conn);
    // One play is drawn and recorded on alice's seed pair, and bob's pair is rotated with a seed
    // of his own, so there is seed state to carry across.
    auto draws = seeds::next_play(*conn, "alice");
    ASSERT_TRUE(draws);
    ASSERT_TRUE(seeds::record_play(*conn, *draws, "s1", "slots"));
    ASSERT_TRUE(seeds::rotate(*conn, "bob", "bobs-own-seed"));
  }
  const auto before = audit_ledger_file(file_);
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(migrate_ledger(file_, schema_.uri()));
  const auto after = audit_ledger_file(schema_.uri());
  ASSERT_TRUE(after) << after.error();
  // The formatted audit reports must match, and so must the total balance and the pending stakes.
  EXPECT_EQ(format_report(*after), format_report(*before));
  EXPECT_EQ(after->total_balance, before->total_balance);
  EXPECT_EQ(after->pending_stakes, before->pending_stakes);

  // Each player's current pair goes on where it was; new pairs get new ids.
  auto file = db::Connection::open(file_);
  auto pg = db::Connection::open(schema_.uri());
  ASSERT_TRUE(file && pg);
  for (const char* user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    const auto here = seeds::current(*file, user);
    const auto there = seeds::current(*pg, user);
    ASSERT_TRUE(here && there);
    // The commitment, the client seed and the next nonce must each carry over for the player.
    EXPECT_EQ(there->commitment, here->commitment);
    EXPECT_EQ(there->client_seed, here->client_seed);
    EXPECT_EQ(there->next_nonce, here->next_nonce);
  }
  // alice's open round is closed first, as the first server on the ledger
  // does at start: no pair is revealed under an open game.
  ASSERT_TRUE(db::abandon_pending(*pg));
  // The rotation reveals alice's old pair, and the one play recorded under it is s1.
  const auto revealed = seeds::rotate(*pg, "alice", "fresh");
  ASSERT_TRUE(revealed) << revealed.error().message;
  EXPECT_EQ(revealed->plays, 1u);
  // The old commitment is read from the file ledger, because the Postgres side has already rotated
  // to a new pair.
  const auto listed = seeds::revealed_plays(*pg, "alice", seeds::current(*file, "alice")->commitment, 0);
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((**listed)[0].session_id, "s1");
}

TEST_F(PostgresMigration, ABadRowOrABadTargetLeavesTheTargetEmptyAndHidesThePassword) {
  // A fractional balance makes the copy fail partway. The target must then hold no users at all.
  LedgerView(file_).exec("UPDATE users SET balance = 12.5 WHERE username = 'bob'");
  const auto bad_row = migrate_ledger(file_, schema_.uri());
  ASSERT_FALSE(bad_row);
  EXPECT_NE(bad_row.error().find("balance is not a whole number"), std::string::npos) << bad_row.error();
  EXPECT_EQ(pg_rows("SELECT COUNT(*) FROM " + in_schema("users")), std::vector<std::string>{"0|"});

  const std::string uri = schema_.uri();
  // The scheme is cut off, and then everything from "&user=" on. The schema's own user and
  // whatever follows are dropped, and a made-up "nobody:hunter2@" is put in their place.
  const std::string rest = uri.substr(std::string("postgresql://").size());
  const std::string wrong = "postgresql://nobody:hunter2@" + rest.substr(0, rest.find("&user="));
  const auto refused = migrate_ledger(file_, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("hunter2"), std::string::npos) << refused.error();
  // The error must show the user with "***" in place of the password.
  EXPECT_NE(refused.error().find("nobody:***@"), std::string::npos) << refused.error();

  EXPECT_FALSE(migrate_ledger(dir_ / "missing.db", uri));
  // Both a source file that does not exist and a target that is a file path instead of a Postgres
  // URI fail.
  EXPECT_FALSE(migrate_ledger(file_, file_.string()));
}

}  // namespace
}  // namespace vantor_bet::bin::server
