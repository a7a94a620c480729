#include "server/database.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <thread>

#include "server/database/backend.hpp"
#include "server/ledger_faults.hpp"

#include "server/ledger_backends.hpp"
#include "server/test_support.hpp"

namespace vantor_bet::server::database {
namespace {

using testing::LedgerBackend;
using testing::LedgerView;
using testing::TempDir;

// A fresh ledger with the user alice on it.
class LedgerFixture : public ::testing::Test {
 protected:
  void open_ledger(const LedgerBackend& backend) {
    VB_USE_LEDGER(ledger_, backend);
    auto opened = Connection::open(at());
    ASSERT_TRUE(opened) << opened.error().message;
    conn_.emplace(std::move(*opened));
    ASSERT_TRUE(init_db(*conn_));
    ASSERT_TRUE(add_user(*conn_, "alice", "$2b$04$hash"));
  }
  Connection& conn() { return *conn_; }
  const Location& at() const { return ledger_.location(); }

  testing::TestLedger ledger_;
  std::optional<Connection> conn_;
};

// On every backend.
class LedgerTest : public LedgerFixture, public ::testing::WithParamInterface<LedgerBackend> {
 protected:
  void SetUp() override { open_ledger(GetParam()); }
};

// What only a ledger file has: its journal, its file modes, its disk.
class LedgerFileTest : public LedgerFixture {
 protected:
  void SetUp() override { open_ledger(testing::kSqliteLedger); }
  std::filesystem::path file() const { return at().path(); }
};

TEST_F(LedgerFileTest, OpensInWalModeWithFullSyncAndIdempotentSchema) {
  LedgerView view(at());
  EXPECT_EQ(view.text("PRAGMA journal_mode"), "wal");
  SQLite::Statement sync(*conn().backend().sqlite(), "PRAGMA synchronous");
  ASSERT_TRUE(sync.executeStep());
  EXPECT_EQ(sync.getColumn(0).getInt(), 2);  // FULL
  EXPECT_TRUE(init_db(conn()));
  EXPECT_EQ(view.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master"
                      " WHERE type = 'table' ORDER BY name)"),
            "fair_plays,fair_seeds,opening_balances,pending_plays,plays,users");
}

TEST(LedgerFile, ANewLedgerAndItsWalAndShmAreTheOwnersOnlyWhateverTheUmask) {
  TempDir dir;
  const auto through_connection = dir / "connection.db";
  const auto through_backend = dir / "backend.db";
  const mode_t old_umask = ::umask(0);
  auto conn = Connection::open(through_connection);
  auto backend = open_sqlite(through_backend);
  ::umask(old_umask);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(backend) << backend.error().message;
  ASSERT_TRUE(init_db(*conn));
  ASSERT_TRUE(add_user(*conn, "alice", "$2b$04$hash"));
  ASSERT_TRUE((*backend)->create_schema());
  for (const auto& file : {through_connection, through_backend}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((file.string() + suffix).c_str(), &st), 0) << file << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file << suffix;
    }
  }
}

TEST_F(LedgerFileTest, AWriteTheDiskRefusesRollsBackAndTheNextAttemptLands) {
  ledger_faults::select();
  auto faulty = Connection::open(file());  // through the fault-injecting layer
  ASSERT_TRUE(faulty);
  ASSERT_EQ(reserve_play(*faulty, "c1", "alice", "crash", 100, "{}"), 900);
  LedgerView view(at());
  const auto injected_before = ledger_faults::faults_injected();
  const std::pair<ledger_faults::Fault, int> faults[] = {{ledger_faults::Fault::IoError, SQLITE_IOERR},
                                                         {ledger_faults::Fault::DiskFull, SQLITE_FULL}};
  for (const auto& [fault, code] : faults) {
    SCOPED_TRACE(code);
    ledger_faults::fail_writes(1, fault);
    const auto settled = settle_play(*faulty, "c1", "alice", "crash", 100, 250, "{}");
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().code & 0xff, code);
    EXPECT_EQ(view.balance("alice"), 900);
    EXPECT_EQ(view.pending("alice"), 1);
    EXPECT_EQ(view.plays("alice"), 0);
  }
  EXPECT_EQ(ledger_faults::faults_injected() - injected_before, 2u);
  EXPECT_EQ(settle_play(*faulty, "c1", "alice", "crash", 100, 250, "{}"), 1150);
  EXPECT_TRUE(view.books_balance("alice"));
}

TEST_P(LedgerTest, NewAccountsStartWithThousandAndA32BitAccountNumber) {
  EXPECT_EQ(get_balance(conn(), "alice"), 1000);
  const auto account = get_account_id(conn(), "alice");
  ASSERT_TRUE(account);
  EXPECT_GE(*account, 0);
  EXPECT_LE(*account, 4294967295LL);
  EXPECT_EQ(get_hashed_password(conn(), "alice"), "$2b$04$hash");

  const auto again = add_user(conn(), "alice", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "user already exists");
  EXPECT_EQ(get_hashed_password(conn(), "alice"), "$2b$04$hash");

  EXPECT_FALSE(get_balance(conn(), "nobody"));
  EXPECT_FALSE(get_account_id(conn(), "nobody"));
  EXPECT_EQ(count_plays(conn(), "nobody"), 0u);

  ASSERT_TRUE(set_hashed_password(conn(), "alice", "$2b$04$new"));
  EXPECT_EQ(get_hashed_password(conn(), "alice"), "$2b$04$new");
}

TEST_P(LedgerTest, ApplyPlayDebitsCreditsAndRecordsInOneStep) {
  struct Case {
    std::uint64_t bet, winnings;
    std::int64_t after;
  };
  LedgerView view(at());
  std::int64_t expected = 1000;
  int n = 0;
  for (const Case c : {Case{10, 0, 990}, Case{10, 40, 1020}}) {
    SCOPED_TRACE(n);
    const std::string id = "s" + std::to_string(n++);
    const auto balance = apply_play(conn(), id, "alice", "slots", c.bet, c.winnings, R"({"reels":"x"})");
    ASSERT_TRUE(balance) << balance.error().message;
    EXPECT_EQ(*balance, c.after);
    EXPECT_EQ(view.integer("SELECT balance_after FROM plays WHERE session_id = ?1", id), c.after);
    EXPECT_EQ(view.text("SELECT details FROM plays WHERE session_id = ?1", id), R"({"reels":"x"})");
    expected = c.after;
  }
  EXPECT_EQ(view.balance("alice"), expected);
  EXPECT_EQ(count_plays(conn(), "alice"), 2u);
  EXPECT_TRUE(view.books_balance("alice"));
}

TEST_P(LedgerTest, UncoveredOrUnknownDebitsChangeNothing) {
  ASSERT_TRUE(apply_play(conn(), "s0", "alice", "slots", 950, 0, "{}"));  // leaves 50
  LedgerView view(at());
  for (const auto* user : {"alice", "nobody"}) {
    SCOPED_TRACE(user);
    const auto r = apply_play(conn(), "s1", user, "slots", 100, 500, "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_no_rows());
    const auto reserved = reserve_play(conn(), "s2", user, "crash", 100, "{}");
    ASSERT_FALSE(reserved);
    EXPECT_TRUE(reserved.error().is_no_rows());
  }
  EXPECT_EQ(view.balance("alice"), 50);
  EXPECT_EQ(view.plays("alice"), 1);
  EXPECT_EQ(view.pending("alice"), 0);
}

TEST_P(LedgerTest, ReservationLifecycleKeepsTheBooks) {
  LedgerView view(at());
  ASSERT_EQ(reserve_play(conn(), "c1", "alice", "blackjack", 100, R"({"hand":1})"), 900);
  EXPECT_EQ(view.pending_stakes("alice"), 100);
  EXPECT_TRUE(view.books_balance("alice"));

  // Doubling takes more; undoing it gives exactly that back.
  EXPECT_EQ(extend_reservation(conn(), "c1", 100), 800);
  EXPECT_EQ(view.pending_stakes("alice"), 200);
  EXPECT_EQ(refund_reservation(conn(), "c1", 100), 900);
  EXPECT_EQ(view.pending_stakes("alice"), 100);
  EXPECT_TRUE(view.books_balance("alice"));

  // More than the balance covers, or no such reservation: nothing moves.
  EXPECT_TRUE(extend_reservation(conn(), "c1", 901).error().is_no_rows());
  EXPECT_TRUE(extend_reservation(conn(), "missing", 1).error().is_no_rows());
  EXPECT_EQ(view.balance("alice"), 900);
  EXPECT_EQ(view.pending_stakes("alice"), 100);

  ASSERT_EQ(settle_play(conn(), "c1", "alice", "blackjack", 100, 250, R"({"done":1})"), 1150);
  EXPECT_EQ(view.pending("alice"), 0);
  EXPECT_EQ(view.integer("SELECT winnings FROM plays WHERE session_id = 'c1'"), 250);
  EXPECT_TRUE(view.books_balance("alice"));

  // A second settlement of the same session is refused and pays nothing.
  EXPECT_FALSE(settle_play(conn(), "c1", "alice", "blackjack", 100, 250, "{}"));
  EXPECT_EQ(view.balance("alice"), 1150);
}

TEST_P(LedgerTest, RefundBeyondTheStakeStopsAtZero) {
  ASSERT_EQ(reserve_play(conn(), "c1", "alice", "crash", 100, "{}"), 900);
  EXPECT_EQ(refund_reservation(conn(), "c1", 150), 1050);
  LedgerView view(at());
  EXPECT_EQ(view.pending_stakes("alice"), 0);
}

TEST_P(LedgerTest, AFailingStatementRollsTheWholeOperationBack) {
  LedgerView view(at());
  view.refuse_plays("disk says no");
  ASSERT_EQ(reserve_play(conn(), "c1", "alice", "crash", 100, "{}"), 900);

  const auto played = apply_play(conn(), "s1", "alice", "slots", 10, 500, "{}");
  ASSERT_FALSE(played);
  EXPECT_NE(played.error().message.find("disk says no"), std::string::npos);
  const auto settled = settle_play(conn(), "c1", "alice", "crash", 100, 300, "{}");
  ASSERT_FALSE(settled);

  EXPECT_EQ(view.balance("alice"), 900);
  EXPECT_EQ(view.pending("alice"), 1);
  EXPECT_EQ(view.plays("alice"), 0);
  // The connection is usable again afterwards (no transaction left open).
  view.allow_plays();
  EXPECT_EQ(settle_play(conn(), "c1", "alice", "crash", 100, 300, "{}"), 1200);
}

TEST_P(LedgerTest, AmountsBeyondSigned64BitsNeverReachTheFile) {
  const std::uint64_t huge = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  EXPECT_EQ(apply_play(conn(), "s1", "alice", "slots", 10, huge, "{}").error().kind, StoreError::Kind::OutOfRange);
  ASSERT_EQ(reserve_play(conn(), "c1", "alice", "crash", 10, "{}"), 990);
  EXPECT_EQ(settle_play(conn(), "c1", "alice", "crash", 10, huge, "{}").error().kind,
            StoreError::Kind::OutOfRange);

  // A credit that would overflow the balance is refused, not stored as a float.
  LedgerView view(at());
  view.exec("UPDATE users SET balance = 9223372036854775000 WHERE username = 'alice'");
  const auto settled = settle_play(conn(), "c1", "alice", "crash", 10, 1000, "{}");
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind, StoreError::Kind::OutOfRange);
  if (!view.is_postgres()) EXPECT_EQ(view.text("SELECT typeof(balance) FROM users WHERE username = 'alice'"), "integer");
  EXPECT_EQ(view.balance("alice"), 9223372036854775000);
  EXPECT_EQ(view.pending("alice"), 1);
}

TEST_P(LedgerTest, AbandonPendingRecordsLostStakes) {
  ASSERT_TRUE(add_user(conn(), "bob", "h"));
  ASSERT_TRUE(add_user(conn(), "carol", "h"));
  ASSERT_EQ(reserve_play(conn(), "a1", "alice", "crash", 100, R"({"phase":"running","bet":100})"), 900);
  ASSERT_EQ(reserve_play(conn(), "b1", "bob", "blackjack", 50, "not json"), 950);
  ASSERT_EQ(reserve_play(conn(), "c1", "carol", "crash", 5, "[1,2]"), 995);

  const auto abandoned = abandon_pending(conn());
  ASSERT_TRUE(abandoned) << abandoned.error().message;
  ASSERT_EQ(abandoned->size(), 3u);

  LedgerView view(at());
  const auto details = [&](const char* id) {
    return view.text(std::string("SELECT details FROM plays WHERE session_id = '") + id + "'");
  };
  EXPECT_EQ(details("a1"), R"({"bet":100,"phase":"abandoned","reason":"server_restart","result":"abandoned"})");
  EXPECT_EQ(details("b1"), R"({"phase":"abandoned","reason":"server_restart","result":"abandoned"})");
  EXPECT_EQ(details("c1"), "[1,2]");
  for (const auto* user : {"alice", "bob", "carol"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(view.pending(user), 0);
    EXPECT_EQ(view.plays(user), 1);
    EXPECT_TRUE(view.books_balance(user));
  }
  EXPECT_EQ(view.balance("alice"), 900);  // the stake stays lost
  EXPECT_EQ(view.integer("SELECT winnings FROM plays WHERE session_id = 'a1'"), 0);
  EXPECT_EQ(view.integer("SELECT balance_after FROM plays WHERE session_id = 'a1'"), 900);
  EXPECT_TRUE(abandon_pending(conn())->empty());
}

TEST_P(LedgerTest, ASecondConnectionSeesEveryCommitAtOnce) {
  auto other = Connection::open(at());
  ASSERT_TRUE(other);
  ASSERT_EQ(get_balance(*other, "alice"), 1000);  // leaves a cached statement behind
  ASSERT_TRUE(add_user(*other, "bob", "h"));
  ASSERT_TRUE(apply_play(conn(), "s1", "alice", "slots", 10, 0, "{}"));
  EXPECT_EQ(get_balance(*other, "alice"), 990);
  EXPECT_EQ(get_balance(conn(), "bob"), 1000);
}

TEST_P(LedgerTest, ConnectionsPlayingAtOnceKeepTheBooksExactAndNeverSeeAConflict) {
  // Several servers' connections move the same account's money at once: on
  // PostgreSQL most of these transactions conflict and are run again inside
  // the ledger; none may fail or count twice.
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  ASSERT_TRUE(add_user(conn(), "bob", "h"));
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto mine = Connection::open(at());
      if (!mine) return;
      const auto fail = [&](const std::string& what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(what);
      };
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (auto r = apply_play(*mine, "s" + id, "alice", "slots", 3, 1, "{}"); !r) fail(r.error().message);
        if (auto r = reserve_play(*mine, "c" + id, "alice", "crash", 5, "{}"); !r) fail(r.error().message);
        if (auto r = extend_reservation(*mine, "c" + id, 2); !r) fail(r.error().message);
        if (auto r = settle_play(*mine, "c" + id, "alice", "crash", 7, 10, "{}"); !r) fail(r.error().message);
        if (auto r = apply_play(*mine, "b" + id, "bob", "roulette", 1, 0, "{}"); !r) fail(r.error().message);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  LedgerView view(at());
  EXPECT_EQ(view.balance("alice"), 1000 + kThreads * kRounds * (-2 + 3));
  EXPECT_EQ(view.plays("alice"), 2 * kThreads * kRounds);
  EXPECT_EQ(view.pending("alice"), 0);
  EXPECT_EQ(view.balance("bob"), 1000 - kThreads * kRounds);
  EXPECT_TRUE(view.books_balance("alice"));
  EXPECT_TRUE(view.books_balance("bob"));
}

INSTANTIATE_TEST_SUITE_P(Ledgers, LedgerTest, testing::ledger_backends(), testing::ledger_backend_name);

}  // namespace
}  // namespace vantor_bet::server::database
