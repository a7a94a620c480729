// The roulette bet list shared by client and server: targets, chips, the
// single-zero wheel's colour rule, payouts, validation and the JSON form.
//
// Amounts are whole Kr (unsigned 64-bit). Every sum and product of amounts
// saturates at the largest value instead of wrapping, so an oversized bet list
// can only ever look larger than it is, never smaller.
//
// JSON grammar (compact, no white space anywhere, keys in this order when
// written, in any order when read, unknown keys ignored):
//   bets   = {"chips":[chip,...]}
//   chip   = {"target":target,"amount":u64}
//   target = {"bet":"straight","number":u8}
//          | {"bet":"split","a":u8,"b":u8}
//          | {"bet":"corner","numbers":[u8,u8,u8,u8]}
//          | {"bet":"dozen","index":u8}
//          | {"bet":"column","index":u8}
//          | {"bet":"outside","kind":"low"|"high"|"even"|"odd"|"red"|"black"}
// Reading checks shapes and ranges only; the game rules are validate()'s job.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vantor_bet::roulette {

// Highest pocket on the wheel; pockets are 0..36.
inline constexpr std::uint8_t MAX_NUMBER = 36;

// The 18 red pockets, ascending.
inline constexpr std::array<std::uint8_t, 18> RED_NUMBERS{1,  3,  5,  7,  9,  12, 14, 16, 18,
                                                          19, 21, 23, 25, 27, 30, 32, 34, 36};

// "green" for 0, "red" for a red pocket, "black" otherwise.
[[nodiscard]] std::string_view color(std::uint8_t number);
[[nodiscard]] bool is_red(std::uint8_t number);
// Not 0 and not red.
[[nodiscard]] bool is_black(std::uint8_t number);

// The even-money bets; the enumerator order is the kind's index 0..5.
enum class Outside : std::uint8_t { Low, High, Even, Odd, Red, Black };

inline constexpr std::array<Outside, 6> ALL_OUTSIDE{Outside::Low, Outside::High, Outside::Even,
                                                    Outside::Odd, Outside::Red,  Outside::Black};

// Whether the outside bet of this kind wins on the number; 0 wins none.
[[nodiscard]] bool wins(Outside kind, std::uint8_t number);
// "1-18", "19-36", "EVEN", "ODD", "RED", "BLACK".
[[nodiscard]] std::string_view label(Outside kind);
// "low", "high", "even", "odd", "red", "black".
[[nodiscard]] std::string_view json_text(Outside kind);
// The kind with that JSON text; nullopt for any other text.
[[nodiscard]] std::optional<Outside> outside_from_json_text(std::string_view text);

// What a chip is placed on. Two targets are equal when the alternative and
// every field match, numbers compared in stored order (Split 1/2 != Split 2/1).
class BetTarget {
  public:
    struct Straight {
        std::uint8_t number = 0;
        bool operator==(const Straight&) const = default;
    };
    struct Split {
        std::uint8_t a = 0;
        std::uint8_t b = 0;
        bool operator==(const Split&) const = default;
    };
    struct Corner {
        std::array<std::uint8_t, 4> numbers{};
        bool operator==(const Corner&) const = default;
    };
    // index 0 = 1-12, 1 = 13-24, 2 = 25-36.
    struct Dozen {
        std::uint8_t index = 0;
        bool operator==(const Dozen&) const = default;
    };
    // index 0 = 1, 4, ... 34; 1 = 2, 5, ... 35; 2 = 3, 6, ... 36.
    struct Column {
        std::uint8_t index = 0;
        bool operator==(const Column&) const = default;
    };
    struct Outside {
        roulette::Outside kind = roulette::Outside::Low;
        bool operator==(const Outside&) const = default;
    };
    using Value = std::variant<Straight, Split, Corner, Dozen, Column, Outside>;

    BetTarget() = default;  // Straight on 0
    // Implicit from any alternative: `BetTarget t = BetTarget::Straight{17};`
    template <class Alternative>
    requires(!std::is_same_v<std::remove_cvref_t<Alternative>, BetTarget> &&
             std::is_constructible_v<Value, Alternative>) BetTarget(Alternative alternative)
        : value_(std::move(alternative)) {}

    [[nodiscard]] const Value& value() const { return value_; }

    // How many times the stake comes back (stake included) when `number` is
    // drawn: 36 straight, 18 split, 9 corner, 3 dozen/column, 2 outside;
    // 0 when the target loses. A column index above 2 never wins.
    [[nodiscard]] std::uint64_t return_multiplier(std::uint8_t number) const;
    // Short name for messages and the bet line: "17", "1/2", "1/2/4/5",
    // "1st12", "col3", "RED".
    [[nodiscard]] std::string label() const;
    // The grid numbers covered (straight, split, corner); empty for the rest.
    // For highlighting only, not for settling.
    [[nodiscard]] std::vector<std::uint8_t> numbers() const;
    // Whether validate() accepts this target: numbers 0..36 and distinct,
    // dozen/column index 0..2.
    [[nodiscard]] bool is_well_formed() const;

    bool operator==(const BetTarget&) const = default;

  private:
    Value value_{Straight{}};
};

// One stake.
struct Chip {
    BetTarget target;
    std::uint64_t amount = 0;
    bool operator==(const Chip&) const = default;
};

// The bet list, chips in insertion order. Built through add() it never holds
// two chips with equal targets; one read from JSON may.
struct Bets {
    std::vector<Chip> chips;

    // Adds to the chip on an equal target (saturating), else appends a new chip
    // when amount > 0. Adding 0 to an absent target changes nothing.
    void add(const BetTarget& target, std::uint64_t amount);
    // Saturating sum of all amounts.
    [[nodiscard]] std::uint64_t total() const;
    // True when no chip has an amount above 0.
    [[nodiscard]] bool is_empty() const;
    // Saturating sum over the chips whose target equals `target`.
    [[nodiscard]] std::uint64_t amount_on(const BetTarget& target) const;
    // Saturating sum of amount x return_multiplier over every chip.
    [[nodiscard]] std::uint64_t winnings(std::uint8_t number) const;
    // Checks, stopping at the first failure: something staked ("Place at least
    // one bet"), total within balance ("Insufficient balance"), then each chip
    // in order, target ("Invalid bet: {label}") before amount ("A bet amount
    // must be positive").
    [[nodiscard]] std::expected<void, std::string> validate(std::uint64_t balance) const;

    // The compact JSON text; {"chips":[]} should the writer ever fail.
    [[nodiscard]] std::string to_json() const;
    // The list, or the reader's error text.
    [[nodiscard]] static std::expected<Bets, std::string> from_json(std::string_view text);

    bool operator==(const Bets&) const = default;
};

}  // namespace vantor_bet::roulette
