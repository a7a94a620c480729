// Seed pairs shared by server instances on one PostgreSQL ledger: a play of
// one user on each of two instances never lands on one nonce, and a pair is
// never revealed under an open game, nor played once revealed.
#include "server/seed_ledger.hpp"

#include <gtest/gtest.h>

#include "server/postgres_support.hpp"
#include "server/test_support.hpp"

namespace vantor_bet::server::seed_ledger {
namespace {

using database::Connection;

class SeedLedgerPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_POSTGRES(schema_);
    for (auto* c : {&a_, &b_}) {
      auto opened = Connection::open(schema_.uri());
      ASSERT_TRUE(opened) << opened.error().message;
      c->emplace(std::move(*opened));
    }
    ASSERT_TRUE(database::init_db(a()));
    ASSERT_TRUE(database::add_user(a(), "alice", "$2b$h"));
  }
  Connection& a() { return *a_; }
  Connection& b() { return *b_; }
  // Records the play inside its money operation, as the engine does.
  static database::AlsoInTransaction record(Connection& conn, const PlayDraws& draws, const char* session,
                                            const char* game) {
    return [&conn, &draws, session, game] { return record_play_in(conn, draws, session, game); };
  }
  testing::LedgerView view() { return testing::LedgerView(schema_.uri()); }

  testing::PgSchema schema_;
  std::optional<Connection> a_, b_;
};

TEST_F(SeedLedgerPostgres, PlaysDrawnFromOneNonceOnTwoInstancesNeverBothLand) {
  const auto first = next_play(a(), "alice");
  const auto second = next_play(b(), "alice");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->nonce, second->nonce);
  EXPECT_EQ(database::apply_play(a(), "s1", "alice", "slots", 10, 0, "{}", record(a(), *first, "s1", "slots")), 990);
  const auto late = database::apply_play(b(), "s2", "alice", "slots", 10, 0, "{}", record(b(), *second, "s2", "slots"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_conflict()) << late.error().message;

  auto v = view();
  EXPECT_EQ(v.balance("alice"), 990);
  EXPECT_EQ(v.plays("alice"), 1);
  EXPECT_EQ(v.integer("SELECT COUNT(*) FROM fair_plays"), 1);
  EXPECT_EQ(next_play(b(), "alice")->nonce, first->nonce + 1);
}

TEST_F(SeedLedgerPostgres, APairIsNeverRevealedUnderAnOpenGameNorPlayedOnceRevealed) {
  // Drawn on one instance, revealed on the other before the stake is taken:
  // the round never opens.
  const auto drawn = next_play(a(), "alice");
  ASSERT_TRUE(drawn);
  ASSERT_TRUE(rotate(b(), "alice", "fresh-seed"));
  const auto late = database::reserve_play(a(), "c1", "alice", "crash", 10, "{}", record(a(), *drawn, "c1", "crash"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_conflict()) << late.error().message;
  EXPECT_EQ(view().balance("alice"), 1000);
  EXPECT_EQ(view().pending("alice"), 0);

  // Open on one instance: the other may not reveal the pair it was drawn from.
  const auto open = next_play(a(), "alice");
  ASSERT_TRUE(database::reserve_play(a(), "c2", "alice", "crash", 10, "{}", record(a(), *open, "c2", "crash")));
  const auto refused = rotate(b(), "alice", "other-seed");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict()) << refused.error().message;
  EXPECT_EQ(current(b(), "alice")->client_seed, "fresh-seed");

  ASSERT_TRUE(database::settle_play(a(), "c2", "alice", "crash", 10, 0, "{}"));
  EXPECT_TRUE(rotate(b(), "alice", "other-seed"));
}

}  // namespace
}  // namespace vantor_bet::server::seed_ledger
