/*
 * Plays one slots round through the Game interface: prepare_state makes a Ready state,
 * process_action("spin") stores a grid under "reels" and marks the state Finished, and
 * calculate_result scores that grid with calculate_payout. The pay table is built once in the
 * constructor and is only read afterwards. A grid comes from a seeded stream, from a fresh one-off
 * stream, or, for a game made by with_grid, is the same fixed text on every spin.
 */
#include "server/games/slots.hpp"

#include <algorithm>
#include <limits>

#include "../../slots.hpp"  // the shared symbol, shape and payline tables
#include "fair.hpp"
#include "server/games/util.hpp"
#include "server/random.hpp"

namespace vantor_bet::server::games {
namespace {

// Formats win_lines and win_cells: {2, 5} gives "2,5", and an empty list gives "-", so the field
// is never empty.
std::string join_numbers(const std::vector<std::uint64_t>& numbers) {
  if (numbers.empty()) return "-";
  std::string out;
  for (const auto n : numbers) {
    if (!out.empty()) out += ',';
    out += std::to_string(n);
  }
  return out;
}

// The thresholds are multiples of the bet: with a bet of 10, a total of 500 or more is "mega", 100
// to 499 is "big" and 1 to 99 is "win". A zero bet returns before the comparisons, because
// sat_mul(0, 50) is 0 and any positive total would otherwise count as "mega".
std::string_view win_type(std::uint64_t total, std::uint64_t bet) {
  if (total == 0) return "none";
  if (bet == 0) return "win";
  if (total >= util::sat_mul(bet, 50)) return "mega";
  if (total >= util::sat_mul(bet, 10)) return "big";
  return "win";
}

}  // namespace

SlotsGame::SlotsGame() {
  // Each symbol's multiplier times the shape multipliers for 3, 4 and 5.
  for (const auto& [symbol, multiplier] : slots::SYMBOLS) {
    payouts_[symbol] = Payout{multiplier * *slots::shape_multiplier(3), multiplier * *slots::shape_multiplier(4),
                              multiplier * *slots::shape_multiplier(5)};
  }
}

SlotsGame SlotsGame::with_grid(std::string_view grid) {
  SlotsGame game;
  // A longer grid is cut to CELLS characters. A shorter one is kept as it is, and calculate_result
  // then rejects it with an Internal error that gives its length.
  game.fixed_grid_ = std::string(grid.substr(0, slots::CELLS));
  return game;
}

double SlotsGame::theoretical_rtp() {
  // Per line: P(3, 4, 5 of a kind) weighted by the shape pays, averaged over
  // the symbols (26/6 per unit), is 59/1296; five lines.
  return 7670.0 / 7776.0;
}

std::string SlotsGame::spin_grid() const {
  auto draws = random::one_off_stream();
  return spin_grid(draws);
}

std::string SlotsGame::spin_grid(fair::Stream& draws) const { return fair::slots_reels(draws); }

std::pair<std::uint64_t, std::vector<LineWin>> SlotsGame::calculate_payout(std::string_view grid,
                                                                           std::uint64_t bet) const {
  std::uint64_t total = 0;
  std::vector<LineWin> wins;
  for (const auto& payline : slots::PAYLINES) {
    // The line's cell on the first reel decides which symbol the line can pay for. If that cell
    // lies past a short grid, the whole line is skipped.
    const std::size_t first = slots::cell_index(payline.rows[0], 0);
    if (first >= grid.size()) continue;
    const char symbol = grid[first];
    LineWin win{{}, payline.number};
    // Only an unbroken run from reel 1 counts: a line reading A A B A A stops at the third reel
    // with 2 cells and pays nothing, while A A A A B keeps 4 cells.
    for (std::size_t reel = 0; reel < slots::REELS; ++reel) {
      const std::size_t cell = slots::cell_index(payline.rows[reel], reel);
      if (cell >= grid.size() || grid[cell] != symbol) break;
      win.cells.push_back(static_cast<std::uint8_t>(cell));
    }
    if (win.cells.size() < 3) continue;
    const auto pay = payouts_.find(symbol);
    // A letter with no entry in the pay table pays nothing, even with five in a row.
    if (pay == payouts_.end()) continue;
    const std::uint64_t per_unit = win.cells.size() == 3   ? pay->second.three
                                   : win.cells.size() == 4 ? pay->second.four
                                                           : pay->second.five;
    // Saturating arithmetic: a huge bet times a multiplier pins the total at the uint64 maximum
    // instead of wrapping round to a small payout.
    total = util::sat_add(total, util::sat_mul(bet, per_unit));
    wins.push_back(std::move(win));
  }
  return {total, std::move(wins)};
}

std::string SlotsGame::game_type() const { return "slots"; }
std::string SlotsGame::get_name() const { return "Slots"; }
std::string SlotsGame::get_description() const {
  return "5 reels x 3 rows, 5 paylines. Match 3, 4 or 5 symbols from the left.";
}

GameState SlotsGame::prepare_state(std::string_view username, std::uint64_t bet) const {
  return GameState{"", game_type(), {{"username", std::string(username)}, {"status", "ready"}}, bet,
                   GamePhase::Ready};
}

std::expected<GameState, GameError> SlotsGame::process_action(const GameState& state, std::string_view action,
                                                              std::optional<std::string_view> payload) const {
  auto draws = random::one_off_stream();
  return process_action(state, action, payload, draws);
}

std::expected<GameState, GameError> SlotsGame::process_action(const GameState& state, std::string_view action,
                                                              std::optional<std::string_view>,
                                                              fair::Stream& draws) const {
  using namespace game_error;
  // A state that has already been played cannot be spun again, so a round produces at most one
  // grid.
  if (state.phase == GamePhase::Finished) return std::unexpected(GameOver{});
  if (action != "spin") return std::unexpected(InvalidAction{"Unknown action: " + std::string(action)});
  GameState next = state;
  next.phase = GamePhase::Finished;
  // A game with a fixed grid never reads draws.
  next.data["reels"] = fixed_grid_ ? *fixed_grid_ : spin_grid(draws);
  next.data["status"] = "spun";
  return next;
}

std::expected<GameResult, GameError> SlotsGame::calculate_result(const GameState& state) const {
  using game_error::Internal;
  if (state.phase != GamePhase::Finished) return std::unexpected(Internal{"Game not finished"});
  const auto reels = state.data.find("reels");
  if (reels == state.data.end()) return std::unexpected(Internal{"No reels found"});
  const std::string& grid = reels->second;
  if (grid.size() != slots::CELLS) {
    return std::unexpected(
        Internal{"Expected " + std::to_string(slots::CELLS) + " symbols, got " + std::to_string(grid.size())});
  }

  const auto [total, wins] = calculate_payout(grid, state.bet);
  std::vector<std::uint64_t> lines;
  std::vector<std::uint64_t> cells;
  for (const auto& win : wins) {
    lines.push_back(win.line);
    cells.insert(cells.end(), win.cells.begin(), win.cells.end());
  }
  // A cell that lies on two winning lines is reported once in win_cells, which is sorted
  // ascending; win_lines keeps payline order.
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());

  return GameResult{state.session_id,
                    state.game_type,
                    {{"reels", grid},
                     {"win_type", std::string(win_type(total, state.bet))},
                     {"win_lines", join_numbers(lines)},
                     {"win_cells", join_numbers(cells)}},
                    state.bet,
                    total};
}

}  // namespace vantor_bet::server::games
