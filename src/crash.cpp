/*
 * Computes the multiplier curve and its inverse, turns one uniform draw into a crash point, and
 * converts CrashState to JSON text and back through json_util. The curve and the crash point are
 * kept within [MIN_MULTIPLIER, MAX_MULTIPLIER]. multiplier_at splits a nanosecond duration before
 * calling multiplier_at_secs, and time_for_multiplier undoes the curve with a logarithm. from_json
 * reads the fields in declaration order and keeps only the first failure.
 */
#include "crash.hpp"

#include <algorithm>
#include <cmath>

#include "json_util.hpp"

namespace vantor_bet::crash {

namespace {

using json_util::Json;

// Keeps the top of the draw below 1 so the division stays finite.
constexpr double MAX_UNIFORM = 0.999999999;
// With u below 0.01 the quotient 0.99 / (1 - u) is under 1 and is clamped up to 1.0, so about one
// draw in a hundred crashes at the minimum.
constexpr double HOUSE_FACTOR = 0.99;

}  // namespace

double multiplier_at_secs(double t) {
    if (!std::isfinite(t) || t <= 0.0) return MIN_MULTIPLIER;
    return std::clamp(std::exp(GROWTH_RATE * t), MIN_MULTIPLIER, MAX_MULTIPLIER);
}

double multiplier_at(std::chrono::nanoseconds elapsed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto rest = elapsed - whole;
    // Splitting off the whole seconds keeps the fraction exact even when the total nanosecond
    // count is beyond what a double holds exactly.
    return multiplier_at_secs(static_cast<double>(whole.count()) +
                              static_cast<double>(rest.count()) / 1'000'000'000.0);
}

std::chrono::nanoseconds time_for_multiplier(double m) {
    if (std::isnan(m)) return std::chrono::nanoseconds::zero();
    // Clamping first means any m below 1.0 gives zero, and any m above 1000.0 gives the time of
    // the cap, ln 1000 / GROWTH_RATE ≈ 49.8 s.
    m = std::clamp(m, MIN_MULTIPLIER, MAX_MULTIPLIER);
    const double seconds = std::log(m) / GROWTH_RATE;
    return std::chrono::nanoseconds(std::llround(seconds * 1'000'000'000.0));
}

double crash_point_from_uniform(double u) {
    u = std::isfinite(u) ? std::clamp(u, 0.0, MAX_UNIFORM) : 0.0;
    // For example u = 0.5 gives 0.99 / 0.5 = 1.98, while u = MAX_UNIFORM gives about 9.9e8, which
    // is clamped to 1000.0.
    return std::clamp(HOUSE_FACTOR / (1.0 - u), MIN_MULTIPLIER, MAX_MULTIPLIER);
}

// ---- CrashState JSON ------------------------------------------------------------

std::string CrashState::to_json() const {
    // JSON has no NaN or infinity; the writer would put null there, which
    // would read back as a different state (or not at all).
    if (!std::isfinite(multiplier) || (crash_point && !std::isfinite(*crash_point))) return {};
    const Json json{
        {"session_id", session_id},
        {"phase", phase},
        {"bet", bet},
        {"balance", balance},
        {"multiplier", multiplier},
        {"potential", potential},
        {"crash_point", crash_point ? Json(*crash_point) : Json(nullptr)},
        {"payout", payout},
        {"result", result},
    };
    auto text = json_util::dump(json);
    return text ? std::move(*text) : std::string();
}

std::expected<CrashState, std::string> CrashState::from_json(std::string_view text) {
    namespace ju = json_util;
    const auto json = ju::parse_object(text);
    if (!json) return std::unexpected(json.error());
    const Json& o = *json;

    CrashState s;
    std::string error;
    // Reads one field into `out`, keeping the first error.
    const auto read = [&](auto result, auto& out) {
        // Later reads are skipped after a failure, so the error names the first bad key in field
        // order, not in text order.
        if (!error.empty()) return;
        if (result)
            out = std::move(*result);
        else
            error = std::move(result.error());
    };
    read(ju::get_string(o, "session_id"), s.session_id);
    read(ju::get_string(o, "phase"), s.phase);
    read(ju::get_unsigned<std::uint64_t>(o, "bet"), s.bet);
    read(ju::get_signed<std::int64_t>(o, "balance"), s.balance);
    read(ju::get_double(o, "multiplier"), s.multiplier);
    read(ju::get_unsigned<std::uint64_t>(o, "potential"), s.potential);
    read(ju::get_optional_double(o, "crash_point"), s.crash_point);
    read(ju::get_unsigned<std::uint64_t>(o, "payout"), s.payout);
    read(ju::get_string(o, "result"), s.result);
    if (!error.empty()) return std::unexpected(std::move(error));
    return s;
}

}  // namespace vantor_bet::crash
