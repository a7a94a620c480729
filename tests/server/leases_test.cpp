// Leases of server instances on a shared PostgreSQL ledger, on a schema of
// the throwaway cluster: renewal and lapse by the database's clock, recovery
// of a lapsed instance's games exactly once among racing survivors, never
// while the holder renews, and start-up recovery of an instance's own games.
#include "server/leases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "server/database/backend.hpp"
#include "server/postgres_support.hpp"
#include "server/test_support.hpp"

namespace vantor_bet::server::leases {
namespace {

using database::Connection;
using namespace std::chrono_literals;

bool took(const std::expected<std::optional<HeldElsewhere>, database::StoreError>& registered) {
  return registered && !*registered;
}

class LeasesPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_POSTGRES(schema_);
    auto c = Connection::open(at());
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(database::init_db(*conn_));
    for (const char* user : {"alice", "bob", "carol", "dave"}) ASSERT_TRUE(database::add_user(*conn_, user, "$2b$h"));
  }
  database::Location at() const { return schema_.uri(); }

  Connection open(std::optional<std::string> holder = std::nullopt) {
    auto c = Connection::open(at());
    EXPECT_TRUE(c) << c.error().message;
    if (holder) c->set_holder(*holder);
    return std::move(*c);
  }
  static Lease lease(std::string id, std::string host = "h1", int seconds = 30) {
    return Lease{id, id + "-incarnation", id + ".example:11525", std::move(host), seconds};
  }
  // Registers `l` and opens a reservation of `bet` for `user` held by it.
  void hold(const Lease& l, const std::string& session, const std::string& user, std::int64_t bet) {
    if (!registered_.contains(l.instance_id)) {
      ASSERT_TRUE(took(register_instance(*conn_, l)));
      registered_.insert(l.instance_id);
    }
    auto mine = open(l.instance_id);
    ASSERT_TRUE(database::reserve_play(mine, session, user, "crash", static_cast<std::uint64_t>(bet), "{}"));
  }
  // Moves `id`'s last renewal `seconds` into the past, by the database's clock.
  void age(const std::string& id, int seconds) {
    view().exec("UPDATE instances SET renewed_at = now() - interval '" + std::to_string(seconds) +
                " seconds' WHERE instance_id = '" + id + "'");
  }
  testing::LedgerView& view() {
    if (!view_) view_.emplace(at());
    return *view_;
  }
  std::int64_t count(const std::string& sql) { return view().integer(sql); }

  testing::PgSchema schema_;
  std::optional<Connection> conn_;
  std::optional<testing::LedgerView> view_;
  std::set<std::string> registered_;
};

TEST_F(LeasesPostgres, ALeaseLapsesBySecondsWithoutRenewalOnTheDatabasesClock) {
  const auto a = lease("a", "h1", 1);
  ASSERT_TRUE(took(register_instance(*conn_, a)));
  auto listed = list(*conn_);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->instances.size(), 1u);
  EXPECT_FALSE(listed->instances[0].lapsed);
  EXPECT_EQ(listed->instances[0].address, "a.example:11525");
  EXPECT_EQ(listed->instances[0].lease_seconds, 1);

  std::this_thread::sleep_for(1300ms);
  EXPECT_TRUE(list(*conn_)->instances[0].lapsed);
  // A holder that was merely slow renews and is live again: nobody claimed it.
  EXPECT_EQ(renew(*conn_, a), true);
  EXPECT_FALSE(list(*conn_)->instances[0].lapsed);
  EXPECT_EQ(list(*conn_)->instances[0].seconds_since_renewal, 0);
}

TEST_F(LeasesPostgres, RacingSurvivorsRecoverALapsedInstanceExactlyOnce) {
  const auto dead = lease("dead");
  hold(dead, "d1", "alice", 100);
  hold(dead, "d2", "bob", 40);
  hold(lease("live"), "l1", "carol", 10);
  age("dead", 31);

  constexpr int kSurvivors = 6;
  std::vector<Connection> conns;
  for (int i = 0; i < kSurvivors; ++i) conns.push_back(open());
  std::barrier start(kSurvivors);
  std::mutex mutex;
  std::vector<Recovery> recovered;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSurvivors; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto sweep = recover_lapsed(conns[i], "survivor" + std::to_string(i));
      std::lock_guard lock(mutex);
      for (auto& r : sweep.recovered) recovered.push_back(std::move(r));
      if (sweep.error) errors.push_back(sweep.error->message);
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].instance_id, "dead");
  EXPECT_EQ(recovered[0].address, "dead.example:11525");
  EXPECT_EQ(recovered[0].plays.size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM instances WHERE instance_id = 'dead'"), 0);
  // Recorded as a restart records them: the stake lost, one play each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM plays WHERE session_id IN ('d1', 'd2') AND winnings = 0"
                  " AND details LIKE '%\"reason\":\"server_restart\"%'"),
            2);
  EXPECT_EQ(view().balance("alice"), 900);
  EXPECT_EQ(view().balance("bob"), 960);
  for (const char* user : {"alice", "bob", "carol"}) EXPECT_TRUE(view().books_balance(user)) << user;
  // The live instance keeps its game.
  EXPECT_EQ(view().pending("carol"), 1);
  EXPECT_TRUE(recover_lapsed(*conn_, "late").recovered.empty());
}

TEST_F(LeasesPostgres, ARenewingHolderKeepsItsGamesAndARenewalRacingAClaimLosesOrWinsWhole) {
  // A holder renewing well within its lease is never recovered.
  const auto holder = lease("holder", "h1", 1);
  hold(holder, "h1", "alice", 10);
  std::atomic<bool> done = false;
  std::thread renewing([&] {
    auto mine = open();
    while (!done) {
      EXPECT_EQ(renew(mine, holder), true);
      std::this_thread::sleep_for(100ms);
    }
  });
  auto survivor = open();
  for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
    EXPECT_TRUE(recover_lapsed(survivor, "survivor").recovered.empty());
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  renewing.join();
  EXPECT_EQ(view().pending("alice"), 1);

  // A renewal that arrives just as its lease lapsed races the claim: either
  // the holder keeps its lease and games, or it learns it lost both.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "racer" + std::to_string(round);
    const auto racer = lease(id);
    hold(racer, "r" + std::to_string(round), "bob", 1);
    age(id, 60);
    auto holder_conn = open();
    std::barrier start(2);
    std::expected<bool, database::StoreError> renewed = false;
    Sweep sweep;
    std::thread claim([&] {
      start.arrive_and_wait();
      sweep = recover_lapsed(survivor, "survivor");
    });
    start.arrive_and_wait();
    renewed = renew(holder_conn, racer);
    claim.join();
    ASSERT_TRUE(renewed) << renewed.error().message;
    ASSERT_FALSE(sweep.error) << sweep.error->message;
    bool claimed = false;
    for (const auto& r : sweep.recovered) claimed |= r.instance_id == id;
    EXPECT_NE(*renewed, claimed);
    EXPECT_EQ(view().pending("bob"), claimed ? 0 : 1);
    if (!claimed) {
      ASSERT_TRUE(database::abandon_pending(*conn_));  // tidy up for the next round
    }
  }
  EXPECT_TRUE(view().books_balance("bob"));
}

TEST_F(LeasesPostgres, AStartingInstanceRecoversItsOwnAndUnheldGamesOnlyAndNothingTwice) {
  hold(lease("a"), "a1", "alice", 10);
  hold(lease("b"), "b1", "bob", 20);
  auto unnamed = open();  // a server that names no holder
  ASSERT_TRUE(database::reserve_play(unnamed, "n1", "carol", "crash", 30, "{}"));

  auto own = recover_own(*conn_, "a");
  ASSERT_TRUE(own) << own.error().message;
  std::set<std::string> ids;
  for (const auto& p : *own) ids.insert(p.session_id);
  EXPECT_EQ(ids, (std::set<std::string>{"a1", "n1"}));
  EXPECT_EQ(view().pending("bob"), 1);
  EXPECT_TRUE(recover_own(*conn_, "a")->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM plays WHERE session_id IN ('a1', 'n1')"), 2);
}

TEST_F(LeasesPostgres, GamesOfAHolderWithoutALeaseAreRecoveredByTheNextSweep) {
  // A holder that gave its lease up while the ledger still owed it a
  // settlement leaves its game without a lease.
  const auto gone = lease("gone");
  hold(gone, "g1", "dave", 25);
  ASSERT_TRUE(release(*conn_, gone));
  auto listed = list(*conn_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->instances.empty());
  EXPECT_EQ(listed->unheld_reservations, 1);
  EXPECT_EQ(listed->unheld_stakes, 25);

  EXPECT_TRUE(recover_lapsed(*conn_, "gone").recovered.empty());  // never its own
  auto sweep = recover_lapsed(*conn_, "survivor");
  ASSERT_EQ(sweep.recovered.size(), 1u);
  EXPECT_EQ(sweep.recovered[0].instance_id, "gone");
  EXPECT_EQ(sweep.recovered[0].address, "");
  EXPECT_EQ(view().pending("dave"), 0);
  EXPECT_TRUE(view().books_balance("dave"));
}

TEST_F(LeasesPostgres, AnIdHeldLiveFromAnotherHostIsRefusedAndARestartOnItsHostTakesItOver) {
  auto first = lease("x", "h1");
  ASSERT_TRUE(took(register_instance(*conn_, first)));

  auto copy = first;
  copy.incarnation = "copy";
  copy.host = "h2";
  auto refused = register_instance(*conn_, copy);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(*refused);
  EXPECT_EQ((*refused)->host, "h1");
  EXPECT_EQ(renew(*conn_, first), true);

  // The same host: the earlier process is known gone (its id lock is free).
  auto restarted = first;
  restarted.incarnation = "restarted";
  ASSERT_TRUE(took(register_instance(*conn_, restarted)));
  EXPECT_EQ(renew(*conn_, first), false);  // the old incarnation learns it lost
  EXPECT_EQ(renew(*conn_, restarted), true);

  // Once lapsed, another host may take the id.
  age("x", 31);
  ASSERT_TRUE(took(register_instance(*conn_, copy)));
  EXPECT_EQ(renew(*conn_, restarted), false);
}

TEST_F(LeasesPostgres, TheLedgerKeepsOneOpenRoundAndHandPerUserWhicheverInstanceHoldsIt) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(database::reserve_play(a, "c1", "alice", "crash", 10, "{}"));
  const auto second = database::reserve_play(b, "c2", "alice", "crash", 10, "{}");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_game_already_open()) << second.error().message;
  EXPECT_TRUE(database::reserve_play(b, "h1", "alice", "blackjack", 10, "{}"));
  EXPECT_TRUE(database::reserve_play(b, "c3", "bob", "crash", 10, "{}"));
  EXPECT_EQ(view().balance("alice"), 980);  // the refused stake was never taken

  ASSERT_TRUE(database::settle_play(a, "c1", "alice", "crash", 10, 0, "{}"));
  EXPECT_TRUE(database::reserve_play(b, "c2", "alice", "crash", 10, "{}"));
  EXPECT_TRUE(view().books_balance("alice"));
}

}  // namespace
}  // namespace vantor_bet::server::leases
