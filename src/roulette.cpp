/*
 * Implements the roulette bet model: wheel colours, outside-bet wins, payout multipliers per
 * target, the chip list's arithmetic and validation, and conversion to and from JSON. Each
 * BetTarget operation is a std::visit over its variant, with one lambda per alternative combined
 * by Overloaded. Bets adds and multiplies amounts only through saturating_add and saturating_mul,
 * so an overflowing stake reads as the maximum value. Parsing builds targets and chips through
 * file-local readers that check shape and byte range only. validate() later applies the wheel's
 * limits through is_well_formed().
 */
#include "roulette.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "json_util.hpp"

namespace vantor_bet::roulette {

namespace {

using json_util::Json;
// Every saturated sum or product stops at this value instead of wrapping around.
constexpr std::uint64_t MAX_AMOUNT = std::numeric_limits<std::uint64_t>::max();

// Returns a + b, or MAX_AMOUNT when the true sum needs more than 64 bits; for example (MAX_AMOUNT
// - 1) + 5 gives MAX_AMOUNT.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? MAX_AMOUNT : sum;
}

// Returns a × b, or MAX_AMOUNT on overflow; a stake of 2^60 times a multiplier of 36 saturates
// here.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? MAX_AMOUNT : product;
}

// Indexed by Outside.
struct OutsideInfo {
    std::string_view json;
    std::string_view label;
};
// Rows follow the Outside enumerator order from Low to Black, because info() indexes by the
// enumerator's value; reordering either the rows or the enum would pair kinds with the wrong
// texts.
constexpr std::array<OutsideInfo, 6> OUTSIDE_INFO{{
    {"low", "1-18"},
    {"high", "19-36"},
    {"even", "EVEN"},
    {"odd", "ODD"},
    {"red", "RED"},
    {"black", "BLACK"},
}};

const OutsideInfo& info(Outside kind) {
    // std::array::at throws std::out_of_range for a value outside 0..5 instead of reading past the
    // table.
    return OUTSIDE_INFO.at(static_cast<std::size_t>(kind));
}

bool well_formed_number(std::uint8_t n) {
    // Pockets are 0..MAX_NUMBER; a uint8_t cannot be negative, so only the upper bound needs a
    // check.
    return n <= MAX_NUMBER;
}

// Merges several lambdas into one callable that has all their operator() overloads, so std::visit
// calls the lambda whose parameter matches the active alternative.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

// ---- wheel -------------------------------------------------------------------

bool is_red(std::uint8_t number) {
    // binary_search needs RED_NUMBERS to be in ascending order.
    return std::binary_search(RED_NUMBERS.begin(), RED_NUMBERS.end(), number);
}

bool is_black(std::uint8_t number) {
    // Zero is excluded explicitly because it is not in the red table; any other number missing
    // from the table counts as black, with no 0..36 check here.
    return number != 0 && !is_red(number);
}

std::string_view color(std::uint8_t number) {
    if (number == 0) return "green";
    return is_red(number) ? "red" : "black";
}

// ---- Outside -------------------------------------------------------------------

bool wins(Outside kind, std::uint8_t number) {
    switch (kind) {
        case Outside::Low:
            return number >= 1 && number <= 18;
        case Outside::High:
            return number >= 19 && number <= 36;
        case Outside::Even:
            // Even needs the explicit zero test, since 0 % 2 == 0.
            return number != 0 && number % 2 == 0;
        case Outside::Odd:
            // 0 % 2 is 0, so 0 never counts as odd without a separate test.
            return number % 2 == 1;
        case Outside::Red:
            return is_red(number);
        case Outside::Black:
            return is_black(number);
    }
    // Reached only for a value outside the six enumerators.
    return false;
}

std::string_view label(Outside kind) {
    return info(kind).label;
}

std::string_view json_text(Outside kind) {
    return info(kind).json;
}

std::optional<Outside> outside_from_json_text(std::string_view text) {
    // A linear scan over the six kinds; an unknown or empty text falls through to nullopt.
    for (const Outside kind : ALL_OUTSIDE)
        if (info(kind).json == text) return kind;
    return std::nullopt;
}

// ---- BetTarget -----------------------------------------------------------------

std::uint64_t BetTarget::return_multiplier(std::uint8_t n) const {
    return std::visit(
        Overloaded{
            [&](const Straight& t) -> std::uint64_t { return t.number == n ? 36 : 0; },
            [&](const Split& t) -> std::uint64_t { return (t.a == n || t.b == n) ? 18 : 0; },
            [&](const Corner& t) -> std::uint64_t {
                return std::ranges::find(t.numbers, n) != t.numbers.end() ? 9 : 0;
            },
            [&](const Dozen& t) -> std::uint64_t {
                // The n != 0 test matters: for 0, n - 1 is -1 as an int, and -1 / 12 truncates to
                // 0, which would match the first dozen. For n = 13, (13 - 1) / 12 = 1, the second
                // dozen.
                return (n != 0 && (n - 1) / 12 == t.index) ? 3 : 0;
            },
            [&](const Column& t) -> std::uint64_t {
                // The column is n mod 3: 34 % 3 = 1 gives column 0, 35 gives column 1 and 36 gives
                // column 2. Zero needs excluding only from column 2, because 0 % 3 == 0 and it
                // cannot match the other two.
                switch (t.index) {
                    case 0:
                        return n % 3 == 1 ? 3 : 0;
                    case 1:
                        return n % 3 == 2 ? 3 : 0;
                    case 2:
                        return (n != 0 && n % 3 == 0) ? 3 : 0;
                    default:
                        return 0;
                }
            },
            [&](const Outside& t) -> std::uint64_t { return wins(t.kind, n) ? 2 : 0; },
        },
        value_);
}

std::string BetTarget::label() const {
    return std::visit(
        Overloaded{
            [](const Straight& t) { return fmt::format("{}", t.number); },
            [](const Split& t) { return fmt::format("{}/{}", t.a, t.b); },
            [](const Corner& t) { return fmt::format("{}", fmt::join(t.numbers, "/")); },
            [](const Dozen& t) {
                // Any index other than 0 or 1 is labelled "3rd12"; label() does not check the
                // range.
                return std::string(t.index == 0 ? "1st12" : t.index == 1 ? "2nd12" : "3rd12");
            },
            [](const Column& t) { return fmt::format("col{}", unsigned{t.index} + 1); },
            [](const Outside& t) { return std::string(roulette::label(t.kind)); },
        },
        value_);
}

std::vector<std::uint8_t> BetTarget::numbers() const {
    // The generic lambda catches Dozen, Column and Outside, which cover no individual grid cells.
    return std::visit(Overloaded{
                          [](const Straight& t) { return std::vector<std::uint8_t>{t.number}; },
                          [](const Split& t) {
                              return std::vector<std::uint8_t>{t.a, t.b};
                          },
                          [](const Corner& t) {
                              return std::vector<std::uint8_t>(t.numbers.begin(), t.numbers.end());
                          },
                          [](const auto&) { return std::vector<std::uint8_t>{}; },
                      },
                      value_);
}

bool BetTarget::is_well_formed() const {
    return std::visit(Overloaded{
                          [](const Straight& t) { return well_formed_number(t.number); },
                          [](const Split& t) {
                              return well_formed_number(t.a) && well_formed_number(t.b) &&
                                     t.a != t.b;
                          },
                          [](const Corner& t) {
                              if (!std::ranges::all_of(t.numbers, well_formed_number)) return false;
                              // Duplicates are found on a sorted copy: {1, 2, 1, 4} sorts to {1,
                              // 1, 2, 4}, where adjacent_find stops at the pair of 1s, so the
                              // corner is rejected.
                              auto sorted = t.numbers;
                              std::ranges::sort(sorted);
                              return std::ranges::adjacent_find(sorted) == sorted.end();
                          },
                          [](const Dozen& t) { return t.index <= 2; },
                          [](const Column& t) { return t.index <= 2; },
                          [](const Outside&) { return true; },
                      },
                      value_);
}

// ---- Bets ----------------------------------------------------------------------

void Bets::add(const BetTarget& target, std::uint64_t amount) {
    // Matches by projecting each chip onto its target; as long as add() is the only writer, at
    // most one chip can match.
    const auto it = std::ranges::find(chips, target, &Chip::target);
    if (it != chips.end()) {
        // An existing chip absorbs the amount even when it is 0, and stops at MAX_AMOUNT instead
        // of wrapping.
        it->amount = saturating_add(it->amount, amount);
    } else if (amount > 0) {
        chips.push_back(Chip{target, amount});
    }
}

std::uint64_t Bets::total() const {
    std::uint64_t sum = 0;
    for (const Chip& chip : chips) sum = saturating_add(sum, chip.amount);
    return sum;
}

bool Bets::is_empty() const {
    // True for an empty list and also for a list whose chips all hold 0.
    return std::ranges::none_of(chips, [](const Chip& chip) { return chip.amount > 0; });
}

std::uint64_t Bets::amount_on(const BetTarget& target) const {
    std::uint64_t sum = 0;
    // Adds up every matching chip, so duplicate targets read from JSON are all counted.
    for (const Chip& chip : chips)
        if (chip.target == target) sum = saturating_add(sum, chip.amount);
    return sum;
}

std::uint64_t Bets::winnings(std::uint8_t number) const {
    std::uint64_t sum = 0;
    // Losing targets have multiplier 0 and add nothing. With 10 Kr on straight 17 and 5 Kr on
    // BLACK, drawing 17 returns 10×36 + 5×2 = 370.
    for (const Chip& chip : chips)
        sum =
            saturating_add(sum, saturating_mul(chip.amount, chip.target.return_multiplier(number)));
    return sum;
}

std::expected<void, std::string> Bets::validate(std::uint64_t balance) const {
    // The order fixes which message the player sees: emptiness first, then balance, then for each
    // chip its target before its amount. Because total() saturates, an overflowing list always
    // exceeds any balance.
    if (is_empty()) return std::unexpected(std::string("Place at least one bet"));
    if (total() > balance) return std::unexpected(std::string("Insufficient balance"));
    for (const Chip& chip : chips) {
        if (!chip.target.is_well_formed())
            return std::unexpected(fmt::format("Invalid bet: {}", chip.target.label()));
        // A zero chip placed next to a positive one passes is_empty() and is refused here.
        if (chip.amount == 0) return std::unexpected(std::string("A bet amount must be positive"));
    }
    return {};
}

// ---- JSON ----------------------------------------------------------------------

namespace {

// Builds one object whose "bet" tag names the alternative, matching what target_from_json reads
// back.
Json target_to_json(const BetTarget& target) {
    return std::visit(Overloaded{
                          [](const BetTarget::Straight& t) {
                              return Json{{"bet", "straight"}, {"number", t.number}};
                          },
                          [](const BetTarget::Split& t) {
                              return Json{{"bet", "split"}, {"a", t.a}, {"b", t.b}};
                          },
                          [](const BetTarget::Corner& t) {
                              return Json{{"bet", "corner"}, {"numbers", t.numbers}};
                          },
                          [](const BetTarget::Dozen& t) {
                              return Json{{"bet", "dozen"}, {"index", t.index}};
                          },
                          [](const BetTarget::Column& t) {
                              return Json{{"bet", "column"}, {"index", t.index}};
                          },
                          [](const BetTarget::Outside& t) {
                              return Json{{"bet", "outside"}, {"kind", json_text(t.kind)}};
                          },
                      },
                      target.value());
}

using json_util::Result;

Result<BetTarget> target_from_json(const Json& obj) {
    const auto bet = json_util::get_string(obj, "bet");
    if (!bet) return std::unexpected(bet.error());
    // Reads an unsigned value that must fit a uint8_t; the 0..36 limit is left to validate(), so a
    // straight on 40 parses here and fails later.
    const auto u8 = [&](std::string_view key) {
        return json_util::get_unsigned<std::uint8_t>(obj, key);
    };

    if (*bet == "straight") {
        const auto n = u8("number");
        if (!n) return std::unexpected(n.error());
        return BetTarget::Straight{*n};
    }
    if (*bet == "split") {
        const auto a = u8("a");
        if (!a) return std::unexpected(a.error());
        const auto b = u8("b");
        if (!b) return std::unexpected(b.error());
        return BetTarget::Split{*a, *b};
    }
    if (*bet == "corner") {
        const auto list = json_util::get_array(obj, "numbers");
        if (!list) return std::unexpected(list.error());
        // Exactly four elements are required before any is read, which keeps the indexing over
        // 0..3 below in range.
        if ((*list)->size() != 4)
            return std::unexpected(
                fmt::format("key \"numbers\": expected 4 numbers, got {}", (*list)->size()));
        BetTarget::Corner corner;
        for (std::size_t i = 0; i < 4; ++i) {
            // An element that is not an unsigned byte is reported under the key "numbers".
            const auto n = json_util::as_unsigned<std::uint8_t>((**list)[i], "numbers");
            if (!n) return std::unexpected(n.error());
            corner.numbers[i] = *n;
        }
        return corner;
    }
    // Dozen and column share the index read. The range 0..2 is not checked here, so
    // {"bet":"dozen","index":7} parses and validate() refuses it.
    if (*bet == "dozen" || *bet == "column") {
        const auto index = u8("index");
        if (!index) return std::unexpected(index.error());
        if (*bet == "dozen") return BetTarget::Dozen{*index};
        return BetTarget::Column{*index};
    }
    if (*bet == "outside") {
        const auto text = json_util::get_string(obj, "kind");
        if (!text) return std::unexpected(text.error());
        const auto kind = outside_from_json_text(*text);
        if (!kind) return std::unexpected(fmt::format("unknown outside bet \"{}\"", *text));
        return BetTarget::Outside{*kind};
    }
    return std::unexpected(fmt::format("unknown bet \"{}\"", *bet));
}

Result<Chip> chip_from_json(const Json& obj) {
    const auto target = json_util::get_object(obj, "target");
    if (!target) return std::unexpected(target.error());
    auto parsed = target_from_json(**target);
    // The prefix shows which part failed, e.g. "target: unknown bet \"x\"".
    if (!parsed) return std::unexpected(fmt::format("target: {}", parsed.error()));
    const auto amount = json_util::get_unsigned<std::uint64_t>(obj, "amount");
    if (!amount) return std::unexpected(amount.error());
    return Chip{std::move(*parsed), *amount};
}

}  // namespace

std::string Bets::to_json() const {
    Json list = Json::array();
    for (const Chip& chip : chips)
        list.push_back(Json{{"target", target_to_json(chip.target)}, {"amount", chip.amount}});
    auto text = json_util::dump(Json{{"chips", std::move(list)}});
    // json_util::dump reports failure through its result; the fallback keeps the output parseable
    // as an empty list.
    return text ? std::move(*text) : std::string(R"({"chips":[]})");
}

std::expected<Bets, std::string> Bets::from_json(std::string_view text) {
    const auto json = json_util::parse_object(text);
    if (!json) return std::unexpected(json.error());
    const auto list = json_util::get_array(*json, "chips");
    if (!list) return std::unexpected(list.error());
    Bets bets;
    // Reserving the array's size avoids regrowth. Chips are kept exactly as read, duplicates
    // included, with none of the merging add() would do.
    bets.chips.reserve((*list)->size());
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        auto chip = chip_from_json((**list)[i]);
        // Stops at the first bad chip and names its index, e.g. "chips[2]: ...".
        if (!chip) return std::unexpected(fmt::format("chips[{}]: {}", i, chip.error()));
        bets.chips.push_back(std::move(*chip));
    }
    return bets;
}

}  // namespace vantor_bet::roulette
