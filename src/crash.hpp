// The crash curve, its inverse, the crash-point draw and the round record the
// server sends, shared by client and server.
//
// The multiplier is e^(GROWTH_RATE x t), doubling about every 5 seconds, held
// within [1.0, 1000.0].
//
// CrashState JSON (compact, keys in this order when written, in any order when
// read, unknown keys ignored; every key but "crash_point" required):
//   {"session_id":str,"phase":str,"bet":u64,"balance":i64,"multiplier":f64,
//    "potential":u64,"crash_point":f64|null,"payout":u64,"result":str}
// Doubles are written in the shortest form that reads back the same, always
// with a decimal point or exponent (1.0, 2.5).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantor_bet::crash {

// Per second; one unit in the last place above the double nearest ln 2 / 5.
// Client and server must agree on it to the bit.
inline constexpr double GROWTH_RATE = 0.13862943611198908;
inline constexpr double MIN_MULTIPLIER = 1.0;
inline constexpr double MAX_MULTIPLIER = 1000.0;

// 1.0 for t <= 0 or not finite; otherwise e^(GROWTH_RATE x t) within
// [1.0, 1000.0].
[[nodiscard]] double multiplier_at_secs(double t);
// multiplier_at_secs of the elapsed time.
[[nodiscard]] double multiplier_at(std::chrono::nanoseconds elapsed);
// When the curve reaches m (brought into [1.0, 1000.0] first), to the nearest
// nanosecond. m must not be NaN.
[[nodiscard]] std::chrono::nanoseconds time_for_multiplier(double m);
// Maps u, uniform in [0, 1), to a crash point 0.99 / (1 - u) within
// [1.0, 1000.0]; P(point >= m) = 0.99 / m. A non-finite u counts as 0.
[[nodiscard]] double crash_point_from_uniform(double u);

// A round as the server reports it.
struct CrashState {
    std::string session_id;
    std::string phase;  // "running", "crashed", "cashed", "forfeit", ...
    std::uint64_t bet = 0;
    std::int64_t balance = 0;
    double multiplier = 1.0;
    std::uint64_t potential = 0;        // what a cash-out now would pay
    std::optional<double> crash_point;  // absent while still secret
    std::uint64_t payout = 0;
    std::string result;

    // The compact JSON text; empty should the writer fail (a non-finite
    // double or a text that is not valid UTF-8).
    [[nodiscard]] std::string to_json() const;
    // The state, or the reader's error text. A missing or null "crash_point"
    // reads as absent.
    [[nodiscard]] static std::expected<CrashState, std::string> from_json(std::string_view text);

    bool operator==(const CrashState&) const = default;
};

}  // namespace vantor_bet::crash
