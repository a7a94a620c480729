#include "server/database/backend.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "server/database/postgres.hpp"
#include "server/postgres_support.hpp"
#include "server/test_support.hpp"

namespace vantor_bet::server::database {
namespace {

using testing::PgSchema;
using testing::TempDir;

// Every ledger backend, each with a fresh empty store per test.
struct BackendCase {
  std::string name;
  bool postgres;
};
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class BackendTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    if (GetParam().postgres) {
      VB_REQUIRE_POSTGRES(schema_);
      location_ = schema_.uri();
    } else {
      location_ = (dir_ / "ledger.db").string();
    }
    backend_ = open();
    ASSERT_TRUE(backend_);
    ASSERT_TRUE(backend_->create_schema());
  }
  std::unique_ptr<Backend> open() {
    auto b = GetParam().postgres ? open_postgres(location_) : open_sqlite(location_);
    EXPECT_TRUE(b) << b.error().message;
    return b ? std::move(*b) : nullptr;
  }
  Rows run(const Sql& sql, std::vector<Value> values = {}) {
    auto r = backend_->run(sql, values);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Rows{};
  }

  TempDir dir_;
  PgSchema schema_;
  std::string location_;
  std::unique_ptr<Backend> backend_;
};

constexpr Sql kAddUser{"INSERT INTO users (username, hashed_password, account_id, balance) VALUES ($1, $2, $3, $4)"};
constexpr Sql kUser{"SELECT username, account_id, balance, hashed_password FROM users WHERE username = $1"};
constexpr Sql kDebit{"UPDATE users SET balance = balance - $1 WHERE username = $2 AND balance >= $1"};
constexpr Sql kPlays{"SELECT COUNT(*) FROM plays"};

TEST_P(BackendTest, SchemaIsIdempotentAndValuesRoundTrip) {
  ASSERT_TRUE(backend_->create_schema());
  ASSERT_TRUE(open()->create_schema());  // a second server starting on the same ledger
  constexpr std::int64_t kBig = std::numeric_limits<std::int64_t>::max();
  run(kAddUser, {"o'brien; --", "$2b$04$h", kBig, 1000});
  run(kAddUser, {"nobody", "x", std::monostate{}, 0});

  const Rows user = run(kUser, {"o'brien; --"});
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user.text(0, 0), "o'brien; --");
  EXPECT_EQ(user.integer(0, 1), kBig);
  EXPECT_EQ(user.integer(0, 2), 1000);
  EXPECT_FALSE(user.integer(0, 3));  // text is not a number
  EXPECT_TRUE(std::holds_alternative<std::monostate>(run(kUser, {"nobody"}).values[0][1]));

  // A debit that must leave the balance covered changes one row or none.
  EXPECT_EQ(run(kDebit, {600, "o'brien; --"}).changed, 1);
  EXPECT_EQ(run(kDebit, {600, "o'brien; --"}).changed, 0);
  EXPECT_EQ(run(kUser, {"o'brien; --"}).integer(0, 2), 400);
  EXPECT_EQ(run(kPlays).integer(0, 0), 0);
}

TEST_P(BackendTest, OnlyACommittedTransactionIsKept) {
  run(kAddUser, {"alice", "h", 1, 1000});
  ASSERT_TRUE(backend_->begin());
  run(kDebit, {100, "alice"});
  backend_->rollback();
  EXPECT_EQ(run(kUser, {"alice"}).integer(0, 2), 1000);

  ASSERT_TRUE(backend_->begin());
  run(kDebit, {100, "alice"});
  ASSERT_TRUE(backend_->commit());
  EXPECT_EQ(open()->run(kUser, std::vector<Value>{"alice"})->integer(0, 2), 900);

  // A refused statement is no reason to run the transaction again.
  const auto dup = backend_->run(kAddUser, std::vector<Value>{"alice", "h", 2, 0});
  ASSERT_FALSE(dup);
  EXPECT_FALSE(backend_->may_retry(dup.error()));
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest,
                         ::testing::Values(BackendCase{"Sqlite", false}, BackendCase{"Postgres", true}),
                         [](const auto& info) { return info.param.name; });

// PostgreSQL only: what a server sees from a cluster that other servers share.
class PostgresBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_POSTGRES(schema_);
    for (auto* b : {&a_, &b_}) {
      auto opened = open_postgres(schema_.uri());
      ASSERT_TRUE(opened) << opened.error().message;
      *b = std::move(*opened);
    }
    ASSERT_TRUE(a_->create_schema());
    for (const char* user : {"alice", "bob"}) {
      ASSERT_TRUE(a_->run(kAddUser, std::vector<Value>{user, "h", static_cast<std::int64_t>(user[0]), 1000}));
    }
  }
  PgSchema schema_;
  std::unique_ptr<Backend> a_, b_;
};

TEST_F(PostgresBackend, TablesKeepBalancesWholeAndNeverNegative) {
  const auto negative = a_->run(Sql{"UPDATE users SET balance = balance - $1 WHERE username = $2"},
                                std::vector<Value>{1001, "alice"});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().code, postgres::sqlstate_code("23514"));

  const auto overflow = a_->run(Sql{"UPDATE users SET balance = balance + $1 WHERE username = $2"},
                                std::vector<Value>{std::numeric_limits<std::int64_t>::max(), "alice"});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, StoreError::Kind::OutOfRange);

  auto version = a_->run(Sql{"SELECT version FROM schema_version"}, {});
  ASSERT_TRUE(version);
  ASSERT_EQ(version->size(), 1u);
  EXPECT_EQ(version->integer(0, 0), 2);
  // A ledger from a newer server is not touched.
  ASSERT_TRUE(a_->run(Sql{"UPDATE schema_version SET version = 99"}, {}));
  const auto newer = b_->create_schema();
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message.find("99"), std::string::npos);
}

TEST_F(PostgresBackend, ALedgerOfTheFirstLayoutIsBroughtToTheSecondWithItsOpenGamesKept) {
  // What a server of the first layout left behind: no leases, and reservations
  // that name no holder.
  for (const char* sql : {"DROP TABLE instances", "DROP INDEX pending_plays_one_open",
                          "ALTER TABLE pending_plays DROP COLUMN instance_id", "UPDATE schema_version SET version = 1",
                          "INSERT INTO pending_plays (session_id, username, game_type, bet_amount) "
                          "VALUES ('s1', 'alice', 'crash', 10), ('s2', 'alice', 'crash', 20)"}) {
    ASSERT_TRUE(a_->run(Sql{sql}, {})) << sql;
  }
  ASSERT_TRUE(b_->create_schema());
  EXPECT_EQ(a_->run(Sql{"SELECT version FROM schema_version"}, {})->integer(0, 0), 2);
  const auto kept = a_->run(Sql{"SELECT COUNT(*) FROM pending_plays WHERE instance_id IS NULL"}, {});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->integer(0, 0), 2);
  EXPECT_TRUE(a_->run(Sql{"SELECT COUNT(*) FROM instances"}, {}));
  // Opening it again changes nothing.
  ASSERT_TRUE(a_->create_schema());
  EXPECT_EQ(a_->run(Sql{"SELECT COUNT(*) FROM schema_version"}, {})->integer(0, 0), 1);
}

TEST_F(PostgresBackend, ConflictsAndLostConnectionsAreWorthAnotherRun) {
  // Two transactions that read the sum of balances and each change a row:
  // no serial order explains both, so one of them must run again.
  constexpr Sql kSum{"SELECT SUM(balance) FROM users"};
  for (auto* b : {&a_, &b_}) ASSERT_TRUE((*b)->begin());
  ASSERT_TRUE(a_->run(kSum, {}));
  ASSERT_TRUE(b_->run(kSum, {}));
  ASSERT_TRUE(a_->run(kDebit, std::vector<Value>{1, "alice"}));
  ASSERT_TRUE(b_->run(kDebit, std::vector<Value>{1, "bob"}));
  ASSERT_TRUE(a_->commit());
  const auto conflict = b_->commit();
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(b_->may_retry(conflict.error())) << conflict.error().message;

  // The server ends the session (a restart, an operator): the transaction
  // never committed, so it is run again on a new connection.
  auto pid = b_->run(Sql{"SELECT pg_backend_pid()"}, {});
  ASSERT_TRUE(pid);
  ASSERT_TRUE(b_->begin());
  ASSERT_TRUE(schema_.admin().exec("SELECT pg_terminate_backend($1::int)", {*pid->integer(0, 0)}));
  const auto lost = b_->run(kDebit, std::vector<Value>{1, "bob"});
  ASSERT_FALSE(lost);
  b_->rollback();
  EXPECT_TRUE(b_->may_retry(lost.error())) << lost.error().message;
  ASSERT_TRUE(b_->begin());
  EXPECT_EQ(b_->run(kDebit, std::vector<Value>{1, "bob"})->changed, 1);
  ASSERT_TRUE(b_->commit());
  EXPECT_EQ(a_->run(kUser, std::vector<Value>{"bob"})->integer(0, 2), 999);
}

}  // namespace
}  // namespace vantor_bet::server::database
