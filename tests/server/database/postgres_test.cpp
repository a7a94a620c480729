#include "server/database/postgres.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <limits>
#include <thread>

#include "server/postgres_support.hpp"
#include "server/test_support.hpp"

namespace vantor_bet::server::database::postgres {
namespace {

using testing::PgSchema;

TEST(ConnectionStrings, PasswordsAreMaskedAndScrubbedWherever_libpqReadsThem) {
  struct Case {
    const char* given;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://ledger:s3cret@db.example:5432/vb", "postgresql://ledger:***@db.example:5432/vb"},
      {"postgres://ledger:p%40ss@db/vb", "postgres://ledger:***@db/vb"},
      {"postgresql://ledger@db/vb", "postgresql://ledger@db/vb"},
      {"postgresql://db/vb?user=ledger&password=s3cret&sslmode=require",
       "postgresql://db/vb?user=ledger&password=***&sslmode=require"},
      {"postgresql:///vb?host=/run/pg&password=x", "postgresql:///vb?host=/run/pg&password=***"},
      // No '@' before the path: the colon belongs to a host:port.
      {"postgresql://db:5432/vb?application_name=a@b", "postgresql://db:5432/vb?application_name=a@b"},
      {"host=db password=s3cret dbname=vb", "host=db password=*** dbname=vb"},
      {"host=db password = 'it\\'s \\\\ x' dbname=vb", "host=db password = '***' dbname=vb"},
      {"/var/lib/vb/ledger.db", "/var/lib/vb/ledger.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(masked(c.given), c.shown);
    std::string title = c.given;
    scrub_password(title.data());
    EXPECT_EQ(title.size(), std::string(c.given).size());
    EXPECT_EQ(title.find("s3cret"), std::string::npos);
    EXPECT_EQ(masked(title), c.shown);
  }
  EXPECT_TRUE(is_uri("postgresql://x/y"));
  EXPECT_TRUE(is_uri("postgres://x/y"));
  EXPECT_FALSE(is_uri("ledger.db"));
  EXPECT_FALSE(is_uri("postgresql:x"));
}

class PostgresLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_POSTGRES(schema_);
    auto c = Connection::open(schema_.uri());
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn().command("CREATE TABLE t (k TEXT PRIMARY KEY, n BIGINT CHECK (n >= 0), note TEXT)"));
  }
  Connection& conn() { return *conn_; }
  Connection second() {
    auto c = Connection::open(schema_.uri());
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }

  PgSchema schema_;
  std::optional<Connection> conn_;
};

TEST_F(PostgresLayer, ValuesTravelApartFromTheStatementText) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string hostile = "x'); DROP TABLE t; --";
  const char* insert = "INSERT INTO t (k, n, note) VALUES ($1, $2, $3)";
  ASSERT_TRUE(conn().exec(insert, {hostile, kMax, nullptr}));
  ASSERT_TRUE(conn().exec(insert, {"zero", 0, "ünïcode \"quoted\""}));

  auto r = conn().exec("SELECT n, note FROM t WHERE k = $1", {hostile});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rows(), 1);
  EXPECT_EQ(r->integer(0, 0), kMax);
  EXPECT_TRUE(r->is_null(0, 1));
  EXPECT_FALSE(r->integer(0, 1));

  // The same statement again runs from the prepared copy.
  r = conn().exec("SELECT n, note FROM t WHERE k = $1", {"zero"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(0, 1), "ünïcode \"quoted\"");
  EXPECT_EQ(r->integer(0, 0), 0);

  auto changed = conn().exec("UPDATE t SET n = n + $1 WHERE n < $2", {1, kMax});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->affected(), 1);
  EXPECT_FALSE(r->integer(5, 0));  // out of range rows read as none
}

TEST_F(PostgresLayer, ErrorsSayWhetherARetryCanSucceed) {
  ASSERT_TRUE(conn().exec("INSERT INTO t (k, n) VALUES ($1, $2)", {"a", 5}));
  ASSERT_TRUE(conn().exec("INSERT INTO t (k, n) VALUES ($1, $2)", {"b", 5}));

  const auto dup = conn().exec("INSERT INTO t (k, n) VALUES ($1, $2)", {"a", 1});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is_unique_violation());
  EXPECT_FALSE(dup.error().is_retryable());

  const auto negative = conn().exec("UPDATE t SET n = n - $1 WHERE k = $2", {6, "a"});
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().is_check_violation());

  const auto bad = conn().exec("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::Server);
  EXPECT_FALSE(conn().is_lost());

  // Two serializable transactions that each read what the other writes: the
  // second to commit is told to run again.
  Connection other = second();
  for (Connection* c : {&conn(), &other}) ASSERT_TRUE(c->command("BEGIN ISOLATION LEVEL SERIALIZABLE"));
  ASSERT_TRUE(conn().exec("SELECT SUM(n) FROM t"));
  ASSERT_TRUE(other.exec("SELECT SUM(n) FROM t"));
  ASSERT_TRUE(conn().exec("UPDATE t SET n = n + 1 WHERE k = $1", {"a"}));
  ASSERT_TRUE(other.exec("UPDATE t SET n = n + 1 WHERE k = $1", {"b"}));
  ASSERT_TRUE(conn().command("COMMIT"));
  const auto lost = other.command("COMMIT");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is_retryable()) << lost.error().sqlstate;

  // Two transactions that take the same rows in opposite order: one of them
  // is chosen as the deadlock's victim.
  for (Connection* c : {&conn(), &other}) ASSERT_TRUE(c->command("BEGIN"));
  ASSERT_TRUE(conn().exec("UPDATE t SET n = n + 1 WHERE k = $1", {"a"}));
  ASSERT_TRUE(other.exec("UPDATE t SET n = n + 1 WHERE k = $1", {"b"}));
  std::expected<Result, Error> first_second_row = std::unexpected(Error{});
  std::thread t([&] { first_second_row = conn().exec("UPDATE t SET n = n + 1 WHERE k = $1", {"b"}); });
  const auto other_first_row = other.exec("UPDATE t SET n = n + 1 WHERE k = $1", {"a"});
  t.join();
  ASSERT_NE(first_second_row.has_value(), other_first_row.has_value());
  const Error& victim = first_second_row ? other_first_row.error() : first_second_row.error();
  EXPECT_TRUE(victim.is_retryable()) << victim.sqlstate << " " << victim.message;
}

TEST_F(PostgresLayer, ALostSessionIsReportedAndReconnectPreparesAgain) {
  const char* count = "SELECT COUNT(*) FROM t WHERE n >= $1";
  ASSERT_TRUE(conn().exec(count, {0}));
  auto pid = conn().exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(schema_.admin().exec("SELECT pg_terminate_backend($1::int)", {*pid->integer(0, 0)}));

  const auto gone = conn().exec(count, {0});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_connection_lost()) << gone.error().message;
  EXPECT_TRUE(conn().is_lost());
  EXPECT_TRUE(conn().exec(count, {0}).error().is_connection_lost());

  ASSERT_TRUE(conn().reconnect());
  const auto again = conn().exec(count, {0});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->integer(0, 0), 0);
}

TEST_F(PostgresLayer, PasswordsComeFromTheUriTheEnvironmentOrThePasswordFile) {
  // Roles other than the superuser must give a password (the test cluster's
  // rule, as on a real server).
  const std::string role = schema_.name() + "_r";
  ASSERT_TRUE(schema_.admin().command("CREATE ROLE " + role + " LOGIN PASSWORD 'right horse'"));
  struct DropRole {
    Connection& admin;
    std::string role;
    ~DropRole() { (void)admin.command("DROP ROLE " + role); }
  } drop{schema_.admin(), role};

  const std::string base = testing::PgCluster::shared()->uri();
  const std::string as_role = base.substr(0, base.find("&user=")) + "&user=" + role;
  EXPECT_TRUE(Connection::open(as_role + "&password=right%20horse"));

  const auto wrong = Connection::open(as_role + "&password=wrong%20horse");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message.find("wrong"), std::string::npos) << wrong.error().message;

  testing::TempDir dir;
  const auto passfile = dir / "pgpass";
  std::ofstream(passfile) << "*:*:*:" << role << ":right horse\n";
  std::filesystem::permissions(passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Env {
    const char* name;
    Env(const char* n, const std::string& v) : name(n) { ::setenv(n, v.c_str(), 1); }
    ~Env() { ::unsetenv(name); }
  };
  {
    Env file("PGPASSFILE", passfile.string());
    EXPECT_TRUE(Connection::open(as_role));
  }
  {
    Env password("PGPASSWORD", "right horse");
    EXPECT_TRUE(Connection::open(as_role));
  }
  EXPECT_FALSE(Connection::open(as_role));
}

}  // namespace
}  // namespace vantor_bet::server::database::postgres
