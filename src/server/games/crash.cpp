/*
 * Times crash rounds and prices their cash-outs. A Clock supplies seconds as doubles: RealClock
 * measures from its own construction, and ManualClock keeps one mutex-guarded reading shared by
 * its copies. Crash points come from a queue of preset unit values, used first, and then from fair
 * draws; CrashGame guards its queue with a mutex. A CrashRound starts "running" with its crash
 * point and start time, and cash_out, crash or forfeit sets its final phase. state hides the crash
 * point until the round has stopped, and to_json and from_json carry the round between requests.
 */
#include "server/games/crash.hpp"

#include <cmath>

#include "fair.hpp"
#include "json_util.hpp"
#include "server/random.hpp"

namespace vantor_bet::server::games {

// ---------------------------------------------------------------------------
// Clocks

RealClock::RealClock() : start_(std::chrono::steady_clock::now()) {}

double RealClock::now() const {
  // Whole seconds and the leftover nanoseconds are converted to double separately, so the fraction
  // keeps its precision however long the clock runs. At 2.5 s elapsed: whole = 2 and the remainder
  // is 500000000 ns, giving 2 + 0.5.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

// The reading sits behind a shared_ptr, so a copy handed elsewhere moves whenever the original is
// set or advanced.
ManualClock::ManualClock() : shared_(std::make_shared<Shared>()) {}

void ManualClock::set(double seconds) {
  const std::lock_guard lock(shared_->mutex);
  shared_->seconds = seconds;
}

void ManualClock::advance(double seconds) {
  const std::lock_guard lock(shared_->mutex);
  shared_->seconds += seconds;
}

double ManualClock::seconds() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->seconds;
}

// ---------------------------------------------------------------------------
// Crash points

namespace {
// Requires a non-empty queue; both callers check before calling.
double take_preset(std::deque<double>& preset) {
  const double u = preset.front();
  preset.pop_front();
  return crash::crash_point_from_uniform(u);
}
}  // namespace

// Preset values are used in queue order; only once the queue is empty is a crash point drawn, from
// a fresh one-off stream on each call.
double next_crash_point_from(std::deque<double>& preset) {
  if (!preset.empty()) return take_preset(preset);
  auto draws = random::one_off_stream();
  return fair::crash_point(draws);
}

double next_crash_point_from(std::deque<double>& preset, fair::Stream& draws) {
  if (!preset.empty()) return take_preset(preset);
  return fair::crash_point(draws);
}

// A queue of one, so only the first next_crash_point call uses u.
CrashGame CrashGame::with_uniform(double u) { return CrashGame(std::deque<double>{u}); }

double CrashGame::next_crash_point() const {
  // preset_ is popped inside a const method. The lock makes concurrent callers take turns, so each
  // preset value is used exactly once.
  const std::lock_guard lock(mutex_);
  return next_crash_point_from(preset_);
}

double CrashGame::next_crash_point(fair::Stream& draws) const {
  const std::lock_guard lock(mutex_);
  return next_crash_point_from(preset_, draws);
}

std::string CrashGame::game_type() const { return "crash"; }
std::string CrashGame::get_name() const { return "Crash"; }
std::string CrashGame::get_description() const { return "Crash: cash out before the multiplier crashes."; }

GameState CrashGame::prepare_state(std::string_view, std::uint64_t bet) const {
  return GameState{"", game_type(), {{"status", "ready"}}, bet, GamePhase::Ready};
}

std::expected<GameState, GameError> CrashGame::process_action(const GameState&, std::string_view,
                                                              std::optional<std::string_view>) const {
  return std::unexpected(game_error::InvalidAction{"Crash uses CRASH_CASHOUT and CRASH_FORFEIT"});
}

std::expected<GameResult, GameError> CrashGame::calculate_result(const GameState&) const {
  return std::unexpected(game_error::Internal{"Crash settles through CRASH_CASHOUT"});
}

// ---------------------------------------------------------------------------
// Rounds

std::uint64_t crash_payout(double multiplier, std::uint64_t bet) {
  // Multiplier 2.5 with bet 3 gives floor(7.5) = 7. A multiplier above crash::MAX_MULTIPLIER is
  // clamped to it first.
  if (!std::isfinite(multiplier) || multiplier <= 0.0 || bet == 0) return 0;
  const double amount = std::floor(std::min(multiplier, crash::MAX_MULTIPLIER) * static_cast<double>(bet));
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Converting a double outside uint64_t's range is undefined behaviour, so amounts of 2^64 or
  // more return the largest value instead.
  if (amount >= kTwoTo64) return UINT64_MAX;
  return static_cast<std::uint64_t>(amount);
}

CrashRound::CrashRound(std::uint64_t bet_, double crash_point_, double started_at_)
    : bet(bet_), crash_point(crash_point_), started_at(started_at_) {}

std::uint64_t CrashRound::cash_out(double m) {
  // cash_out, crash and forfeit set phase and result to the same word, and none of them looks at
  // the current phase.
  multiplier = m;
  payout = crash_payout(m, bet);
  phase = "cashed";
  result = "cashed";
  return payout;
}

void CrashRound::crash() {
  // The crash point is stored as the multiplier, so the record shows where the curve stopped.
  multiplier = crash_point;
  payout = 0;
  phase = "crashed";
  result = "crashed";
}

void CrashRound::forfeit() {
  payout = 0;
  phase = "forfeit";
  result = "forfeit";
}

crash::CrashState CrashRound::state(std::string_view session_id, std::int64_t balance) const {
  crash::CrashState s;
  s.session_id = std::string(session_id);
  s.phase = phase;
  s.bet = bet;
  s.balance = balance;
  s.multiplier = multiplier;
  // potential is priced from whatever multiplier the round holds. crash_point is filled only once
  // the round has stopped.
  s.potential = crash_payout(multiplier, bet);
  if (!is_running()) s.crash_point = crash_point;
  s.payout = payout;
  s.result = result;
  return s;
}

std::string CrashRound::to_json() const {
  // JSON numbers cannot hold NaN or infinity, so such a round yields "", the same as a failed
  // dump.
  if (!std::isfinite(crash_point) || !std::isfinite(started_at) || !std::isfinite(multiplier)) return "";
  json_util::Json j;
  j["bet"] = bet;
  j["crash_point"] = crash_point;
  j["started_at"] = started_at;
  j["phase"] = phase;
  j["result"] = result;
  j["multiplier"] = multiplier;
  j["payout"] = payout;
  return json_util::dump(j).value_or("");
}

std::expected<CrashRound, std::string> CrashRound::from_json(std::string_view text) {
  const auto j = json_util::parse_object(text);
  if (!j) return std::unexpected(j.error());
  const auto bet = json_util::get_unsigned<std::uint64_t>(*j, "bet");
  const auto crash_point = json_util::get_double(*j, "crash_point");
  const auto started_at = json_util::get_double(*j, "started_at");
  auto phase = json_util::get_string(*j, "phase");
  auto result = json_util::get_string(*j, "result");
  const auto multiplier = json_util::get_double(*j, "multiplier");
  const auto payout = json_util::get_unsigned<std::uint64_t>(*j, "payout");
  // All fields are parsed first, and the first error in the order bet, crash_point, started_at,
  // phase, result, multiplier, payout is returned.
  if (!bet) return std::unexpected(bet.error());
  if (!crash_point) return std::unexpected(crash_point.error());
  if (!started_at) return std::unexpected(started_at.error());
  if (!phase) return std::unexpected(phase.error());
  if (!result) return std::unexpected(result.error());
  if (!multiplier) return std::unexpected(multiplier.error());
  if (!payout) return std::unexpected(payout.error());
  CrashRound round(*bet, *crash_point, *started_at);
  round.phase = std::move(*phase);
  round.result = std::move(*result);
  round.multiplier = *multiplier;
  round.payout = *payout;
  return round;
}

}  // namespace vantor_bet::server::games
