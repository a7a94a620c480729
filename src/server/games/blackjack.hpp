#pragma once
// Server-side blackjack: a fresh six-deck shoe per hand, dealer stands on all
// 17s, blackjack pays 3:2, double on the first two cards.
//
// A hand is kept between requests as compact JSON, keys in this order:
//   {"shoe":[card...],"player":[card...],"dealer":[card...],
//    "phase":"player"|"done","base_bet":u64,"bet":u64,
//    "result":"playing"|"blackjack"|"win"|"push"|"lose"|"bust"|"forfeit",
//    "winnings":u64}
// Cards are taken from the front of "shoe".
//
// Through the Game interface blackjack only describes itself, checks bets and
// prepares a state; hands are played through BLACKJACK_ACTION requests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../blackjack.hpp"  // the shared card rules and BlackjackState
#include "server/games/traits.hpp"

namespace vantor_bet::server::games {

struct BlackjackHand {
  std::vector<std::string> shoe;  // undealt cards, front first
  std::vector<std::string> player;
  std::vector<std::string> dealer;
  std::string phase = "player";  // "player" while the player may act, "done" once settled
  std::uint64_t base_bet = 0;    // the stake dealt with
  std::uint64_t bet = 0;         // the stake now (doubled after a double)
  std::string result = "playing";
  std::uint64_t winnings = 0;  // paid back, stake included; 0 until settled

  bool is_done() const { return phase == "done"; }
  std::uint8_t player_total() const;
  std::uint8_t dealer_total() const;

  // One more card; settles on 21 (after the dealer plays) or a bust.
  // Errors: "Hand is over", "No cards left in the shoe".
  std::expected<void, std::string> hit();
  // The dealer plays, then the hand settles. A settled hand does not change.
  void stand();
  // Stake doubled, one card, the dealer plays, the hand settles.
  // Errors: "Hand is over", "Double is only allowed on the first two cards",
  // "No cards left in the shoe" (nothing changed).
  std::expected<void, std::string> double_down();
  // Decides the result and winnings (once) and returns the winnings.
  std::uint64_t settle();
  // Given up: done, "forfeit", no winnings.
  void forfeit();

  // What the player is shown: the dealer's hole card stays hidden until done.
  blackjack::BlackjackState state(std::string_view session_id, std::int64_t balance) const;

  // Empty text should writing fail.
  std::string to_json() const;
  static std::expected<BlackjackHand, std::string> from_json(std::string_view text);

  bool operator==(const BlackjackHand&) const = default;

 private:
  friend class BlackjackGame;
  // Moves the shoe's front card into `hand`; false when the shoe is empty.
  bool draw_to(std::vector<std::string>& hand);
  void dealer_plays();
};

class BlackjackGame final : public Game {
 public:
  BlackjackGame() = default;  // a freshly shuffled shoe for every hand
  // Every hand is dealt from a copy of `shoe` (front first), unshuffled.
  static BlackjackGame with_shoe(std::vector<std::string> shoe);

  // Player, dealer, player, dealer; a natural on either side settles at once.
  // The shoe is the fixed one, else the seeded shuffle from `draws` (a fresh
  // one-off stream without it).
  BlackjackHand deal(std::uint64_t bet) const;
  BlackjackHand deal(std::uint64_t bet, fair::Stream& draws) const;

  std::string game_type() const override;
  std::string get_name() const override;
  std::string get_description() const override;
  GameState prepare_state(std::string_view username, std::uint64_t bet) const override;
  std::expected<GameState, GameError> process_action(const GameState& state, std::string_view action,
                                                     std::optional<std::string_view> payload) const override;
  std::expected<GameResult, GameError> calculate_result(const GameState& state) const override;

 private:
  std::optional<std::vector<std::string>> fixed_shoe_;
};

}  // namespace vantor_bet::server::games
