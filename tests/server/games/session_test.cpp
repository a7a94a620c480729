/*
 * Checks the session table. create_session hands out distinct ids of the form
 * testing::is_session_id accepts. get_session returns a copy that changes nothing stored until
 * update_session writes it back. Removed ids answer SessionNotFound from every lookup. Copies of a
 * SessionManager share one underlying table.
 */
#include "server/games/session.hpp"

#include <gtest/gtest.h>

#include <set>

#include "server/test_support.hpp"

namespace vantor_bet::server::games {
namespace {

// Leaves the session id empty; the test below shows create_session fills it into the stored state.
GameState state_for(const char* type) { return GameState{"", type, {{"status", "ready"}}, 10, GamePhase::Ready}; }

TEST(SessionManagerTest, SessionsGetFreshVersion4Ids) {
  SessionManager sessions;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const auto id = sessions.create_session("alice", "slots", state_for("slots"));
    EXPECT_TRUE(testing::is_session_id(id)) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so 50 entries means no id repeated in 50 creations.
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(sessions.len(), 50u);
}

TEST(SessionManagerTest, StoresCopiesAndFindsEachUsersSessions) {
  SessionManager sessions;
  EXPECT_TRUE(sessions.is_empty());
  const auto a1 = sessions.create_session("alice", "crash", state_for("crash"));
  const auto b1 = sessions.create_session("bob", "crash", state_for("crash"));
  const auto a2 = sessions.create_session("alice", "blackjack", state_for("blackjack"));

  auto copy = sessions.get_session(a1);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->session_id, a1);
  // The manager copies its id into the state as well as the session record.
  EXPECT_EQ(copy->state.session_id, a1);
  EXPECT_EQ(copy->username, "alice");
  copy->state.data["round"] = "{}";
  EXPECT_FALSE(sessions.get_session(a1)->state.data.contains("round"));  // a copy until written back
  ASSERT_TRUE(sessions.update_session(a1, *copy));
  EXPECT_EQ(sessions.get_session(a1)->state.data.at("round"), "{}");

  const auto alice = sessions.get_user_sessions("alice");
  ASSERT_EQ(alice.size(), 2u);
  // Bob's session b1 sits between them, yet Alice's two come back in creation order.
  EXPECT_EQ(alice[0].session_id, a1);
  EXPECT_EQ(alice[1].session_id, a2);
  EXPECT_TRUE(sessions.get_user_sessions("carol").empty());

  ASSERT_TRUE(sessions.remove_session(a1));
  EXPECT_EQ(sessions.get_session(a1).error(), GameError(game_error::SessionNotFound{}));
  EXPECT_EQ(sessions.remove_session(a1).error(), GameError(game_error::SessionNotFound{}));
  // An update cannot recreate a removed session.
  EXPECT_EQ(sessions.update_session(a1, *copy).error(), GameError(game_error::SessionNotFound{}));
  EXPECT_EQ(sessions.get_user_sessions("alice").size(), 1u);
  // The two left are b1 and a2.
  EXPECT_EQ(sessions.len(), 2u);

  SessionManager shared = sessions;  // copies share one table
  ASSERT_TRUE(shared.remove_session(b1));
  // A removal through the copy is visible through the original.
  EXPECT_EQ(sessions.len(), 1u);
}

}  // namespace
}  // namespace vantor_bet::server::games
