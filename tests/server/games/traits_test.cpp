/*
 * Checks what every game shares. error_reply turns each GameError into "ERROR " plus its text. The
 * default validate_bet refuses zero and uncovered bets. GameRegistry::with_defaults registers four
 * games, while an empty registry has none. Only the one-step games keep the username in their
 * prepared state. Blackjack and crash refuse process_action and calculate_result and point to
 * their own commands.
 */
#include "server/games/traits.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "server/games/blackjack.hpp"
#include "server/games/crash.hpp"
#include "server/games/registry.hpp"
#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"

namespace vantor_bet::server::games {
namespace {

TEST(GameErrorTest, EveryErrorRendersAsItsReplyLine) {
  const std::pair<GameError, std::string> cases[] = {
      {game_error::InvalidAction{"Unknown action: bet"}, "ERROR Unknown action: bet"},
      {game_error::InsufficientBalance{}, "ERROR Insufficient balance"},
      {game_error::InvalidBet{}, "ERROR Invalid bet amount"},
      {game_error::GameOver{}, "ERROR Game over"},
      {game_error::SessionNotFound{}, "ERROR Session not found"},
      {game_error::Internal{"Game not finished"}, "ERROR Game not finished"},
  };
  // InvalidAction and Internal carry their text verbatim; the other variants render fixed text.
  for (const auto& [error, line] : cases) EXPECT_EQ(error_reply(error), line);
}

TEST(GameTest, DefaultBetCheckRefusesZeroAndUncoveredBets) {
  const SlotsGame game;
  EXPECT_EQ(game.validate_bet(0, 100).error(), GameError(game_error::InvalidBet{}));
  // Zero is refused as InvalidBet even with a zero balance, so the amount is checked before the
  // balance.
  EXPECT_EQ(game.validate_bet(0, 0).error(), GameError(game_error::InvalidBet{}));
  EXPECT_EQ(game.validate_bet(10, 9).error(), GameError(game_error::InsufficientBalance{}));
  // A balance equal to the bet covers it.
  EXPECT_TRUE(game.validate_bet(10, 10));
}

TEST(GameRegistryTest, DefaultsDescribeTheFourGames) {
  const auto registry = GameRegistry::with_defaults();
  struct Row {
    const char* type;
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {"slots", "Slots", "5 reels x 3 rows, 5 paylines. Match 3, 4 or 5 symbols from the left."},
      {"roulette", "Roulette", "European roulette. Straights, splits, corners, dozens, columns and outside bets."},
      {"blackjack", "Blackjack", "Blackjack: hit, stand or double. Dealer stands on all 17s."},
      {"crash", "Crash", "Crash: cash out before the multiplier crashes."},
  };
  EXPECT_EQ(registry.list_games().size(), 4u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    ASSERT_TRUE(registry.game_exists(row.type));
    const auto game = registry.get_game(row.type);
    // Unknown types come back as nullptr, as the poker check below confirms.
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game->game_type(), row.type);
    EXPECT_EQ(game->get_name(), row.name);
    EXPECT_EQ(game->get_description(), row.description);
  }
  EXPECT_FALSE(registry.game_exists("poker"));
  EXPECT_EQ(registry.get_game("poker"), nullptr);
  // A registry built without with_defaults lists nothing.
  EXPECT_TRUE(GameRegistry().list_games().empty());
}

TEST(GameTest, PreparedStatesKeepTheUserOnlyForOneStepGames) {
  const auto registry = GameRegistry::with_defaults();
  for (const auto* type : {"slots", "roulette"}) {
    const auto state = registry.get_game(type)->prepare_state("alice", 25);
    // The session id is empty and the status ready. Slots and roulette also keep the username
    // their spin later records.
    EXPECT_EQ(state, (GameState{"", type, {{"username", "alice"}, {"status", "ready"}}, 25, GamePhase::Ready}));
  }
  for (const auto* type : {"blackjack", "crash"}) {
    const auto state = registry.get_game(type)->prepare_state("alice", 25);
    // Blackjack and crash keep only the status.
    EXPECT_EQ(state, (GameState{"", type, {{"status", "ready"}}, 25, GamePhase::Ready}));
  }
}

TEST(GameTest, BlackjackAndCrashRefuseToPlayThroughTheInterface) {
  const BlackjackGame blackjack;
  const CrashGame crash;
  const auto bj_state = blackjack.prepare_state("alice", 10);
  const auto cr_state = crash.prepare_state("alice", 10);
  // Each error names the command that game is played through instead.
  EXPECT_EQ(error_reply(blackjack.process_action(bj_state, "spin", std::nullopt).error()),
            "ERROR Blackjack uses BLACKJACK_ACTION");
  EXPECT_EQ(error_reply(blackjack.calculate_result(bj_state).error()),
            "ERROR Blackjack settles through BLACKJACK_ACTION");
  EXPECT_EQ(error_reply(crash.process_action(cr_state, "spin", std::nullopt).error()),
            "ERROR Crash uses CRASH_CASHOUT and CRASH_FORFEIT");
  EXPECT_EQ(error_reply(crash.calculate_result(cr_state).error()), "ERROR Crash settles through CRASH_CASHOUT");
}

}  // namespace
}  // namespace vantor_bet::server::games
