#pragma once
// Server-side slots: 5 reels x 3 rows, 5 paylines, wins of 3, 4 or 5 matching
// symbols counted from reel 1.
//
// A grid is a text of symbols (single ASCII letters) in cell order: the cell
// at row r of reel c is character r + 3c, so the text runs down reel 1, then
// down reel 2, and so on.
//
// Round data: "username", "status" ("ready", then "spun"), after the spin
// "reels". Result data: exactly "reels", "win_type" ("none", "win", "big",
// "mega"), "win_lines" and "win_cells" (comma-separated, "-" for none).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/games/traits.hpp"

namespace vantor_bet::server::games {

// What 3, 4 and 5 matching symbols pay per unit of bet.
struct Payout {
  std::uint64_t three = 0;
  std::uint64_t four = 0;
  std::uint64_t five = 0;
  bool operator==(const Payout&) const = default;
};

// One winning payline: the matched cells (reel 1 first) and its number 1..5.
struct LineWin {
  std::vector<std::uint8_t> cells;
  std::uint8_t line = 0;
  bool operator==(const LineWin&) const = default;
};

class SlotsGame final : public Game {
 public:
  SlotsGame();  // random reels
  // Reels fixed to the first 15 characters of `grid` (fewer if shorter).
  static SlotsGame with_grid(std::string_view grid);

  // Expected return per unit bet of a random spin: 7670 / 7776.
  static double theoretical_rtp();

  const std::map<char, Payout>& payouts() const { return payouts_; }

  // 15 symbols drawn independently and uniformly from C, L, O, G, D, S: the
  // seeded draw from `draws` (a fresh one-off stream without it).
  std::string spin_grid() const;
  std::string spin_grid(fair::Stream& draws) const;
  // Total payout (saturating) and the winning lines, in payline order.
  std::pair<std::uint64_t, std::vector<LineWin>> calculate_payout(std::string_view grid, std::uint64_t bet) const;

  std::string game_type() const override;
  std::string get_name() const override;
  std::string get_description() const override;
  GameState prepare_state(std::string_view username, std::uint64_t bet) const override;
  // The action "spin"; the payload is ignored.
  std::expected<GameState, GameError> process_action(const GameState& state, std::string_view action,
                                                     std::optional<std::string_view> payload) const override;
  std::expected<GameState, GameError> process_action(const GameState& state, std::string_view action,
                                                     std::optional<std::string_view> payload,
                                                     fair::Stream& draws) const override;
  std::expected<GameResult, GameError> calculate_result(const GameState& state) const override;

 private:
  std::optional<std::string> fixed_grid_;
  std::map<char, Payout> payouts_;
};

}  // namespace vantor_bet::server::games
