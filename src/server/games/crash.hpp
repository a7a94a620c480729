#pragma once
// Server-side crash: crash points drawn at the start of a round, rounds timed
// by a Clock and kept between requests as compact JSON, keys in this order:
//   {"bet":u64,"crash_point":f64,"started_at":f64,
//    "phase":"running"|"crashed"|"cashed"|"forfeit","result":str,
//    "multiplier":f64,"payout":u64}
//
// Through the Game interface crash only describes itself, checks bets and
// prepares a state; rounds are played through CRASH_CASHOUT / CRASH_FORFEIT.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "../../crash.hpp"  // the shared curve and CrashState
#include "server/games/traits.hpp"

namespace vantor_bet::server::games {

// Seconds on the clock's own time line.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

// Monotonic seconds since construction. Read-only afterwards.
class RealClock final : public Clock {
 public:
  RealClock();
  double now() const override;

 private:
  std::chrono::steady_clock::time_point start_;
};

// A clock that moves only when told to. Copies share one reading.
class ManualClock final : public Clock {
 public:
  ManualClock();
  void set(double seconds);
  void advance(double seconds);
  double seconds() const;
  double now() const override { return seconds(); }

 private:
  struct Shared {
    mutable std::mutex mutex;
    double seconds = 0.0;
  };
  std::shared_ptr<Shared> shared_;
};

// Takes the front of `preset` when there is one, else the unit draw from
// `draws` (a fresh one-off stream without it), and maps it to a crash point.
double next_crash_point_from(std::deque<double>& preset);
double next_crash_point_from(std::deque<double>& preset, fair::Stream& draws);

class CrashGame final : public Game {
 public:
  CrashGame() = default;  // random crash points
  // The first crash point comes from `u`; random ones follow.
  static CrashGame with_uniform(double u);

  // Safe to call from several threads.
  double next_crash_point() const;
  double next_crash_point(fair::Stream& draws) const;

  std::string game_type() const override;
  std::string get_name() const override;
  std::string get_description() const override;
  GameState prepare_state(std::string_view username, std::uint64_t bet) const override;
  std::expected<GameState, GameError> process_action(const GameState& state, std::string_view action,
                                                     std::optional<std::string_view> payload) const override;
  std::expected<GameResult, GameError> calculate_result(const GameState& state) const override;

 private:
  explicit CrashGame(std::deque<double> preset) : preset_(std::move(preset)) {}
  mutable std::mutex mutex_;
  mutable std::deque<double> preset_;
};

struct CrashRound {
  std::uint64_t bet = 0;
  double crash_point = 1.0;
  double started_at = 0.0;
  std::string phase = "running";  // then "crashed", "cashed" or "forfeit"
  std::string result = "playing";  // then the same word as phase
  double multiplier = 1.0;         // the cash-out multiplier, or the crash point after a crash
  std::uint64_t payout = 0;

  CrashRound() = default;
  CrashRound(std::uint64_t bet, double crash_point, double started_at);

  bool is_running() const { return phase == "running"; }

  // Cashes out at `m` and returns the payout: floor(min(m, 1000) x bet), 0 for
  // a multiplier that is not finite and above 0. Whether `m` is still in time
  // is the caller's judgement.
  std::uint64_t cash_out(double m);
  void crash();
  void forfeit();

  // The crash point stays secret while the round runs.
  crash::CrashState state(std::string_view session_id, std::int64_t balance) const;

  // Empty text should writing fail.
  std::string to_json() const;
  static std::expected<CrashRound, std::string> from_json(std::string_view text);

  bool operator==(const CrashRound&) const = default;
};

// floor(min(m, 1000) x bet), saturating; 0 when m is not finite and above 0 or
// the bet is 0.
std::uint64_t crash_payout(double multiplier, std::uint64_t bet);

}  // namespace vantor_bet::server::games
