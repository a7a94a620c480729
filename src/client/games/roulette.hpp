// The roulette table on the client: the cursor that picks a spot on the felt,
// and the twelve-line board.
//
// Felt geometry: the number grid has 12 columns (c, left to right) and 3 rows
// (r, top to bottom); cell (c, r) holds 3c + 3 - r. The cursor sits on a
// crossing of the grid lines, lattice (x 0..12, y 0..3), touching up to four
// cells: one cell gives a straight, two a split, four a corner. Zero is above
// the grid; the dozens, columns and outside rows are below it.
//
// Text form: "zero" | "lattice:{x}:{y}" | "dozen:{i}" | "column:{i}" |
// "outside:{p}", numbers in decimal (one leading '+' tolerated on reading).
#pragma once

#include <cstdint>
#include <optional>
#include <roulette.hpp>  // the shared model, not this folder's file
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/games/traits.hpp"

namespace vantor_bet::client::games {

enum class Direction : std::uint8_t { Up, Down, Left, Right };

class Cursor {
  public:
    struct Zero {
        bool operator==(const Zero&) const = default;
    };
    struct Lattice {
        std::uint8_t x = 0;  // 0..12
        std::uint8_t y = 3;  // 0..3
        bool operator==(const Lattice&) const = default;
    };
    struct Dozen {
        std::uint8_t index = 0;  // 0..2
        bool operator==(const Dozen&) const = default;
    };
    struct Column {
        std::uint8_t index = 0;  // 0..2
        bool operator==(const Column&) const = default;
    };
    // Position in the outside row as drawn: 1-18, EVEN, RED, BLACK, ODD, 19-36.
    struct Outside {
        std::uint8_t position = 0;  // 0..5
        bool operator==(const Outside&) const = default;
    };
    using Value = std::variant<Zero, Lattice, Dozen, Column, Outside>;

    // The default cursor: lattice (0, 3), the bottom-left crossing (cell 1).
    Cursor() = default;
    // From one alternative: `Cursor(Cursor::Dozen{1})`. Out-of-range fields are
    // the caller's bug; parse() never produces them.
    template <class Alternative>
    requires(std::is_same_v<Alternative, Zero> || std::is_same_v<Alternative, Lattice> ||
             std::is_same_v<Alternative, Dozen> || std::is_same_v<Alternative, Column> ||
             std::is_same_v<Alternative, Outside>) explicit Cursor(Alternative spot)
        : value_(std::in_place_type<Alternative>, spot) {}

    [[nodiscard]] const Value& value() const { return value_; }

    // What a chip placed here would be on; nullopt for a crossing that touches
    // three cells or none.
    [[nodiscard]] std::optional<roulette::BetTarget> target() const;
    // Grid numbers to highlight (those of target()), empty without a target.
    [[nodiscard]] std::vector<std::uint8_t> numbers() const;
    [[nodiscard]] Cursor moved(Direction direction) const;
    [[nodiscard]] std::string encoded() const;
    // Any text that does not parse gives the default cursor.
    [[nodiscard]] static Cursor parse(std::string_view text);

    bool operator==(const Cursor&) const = default;

  private:
    Value value_{Lattice{}};
};

class RouletteGame final : public Game {
  public:
    [[nodiscard]] std::string get_name() const override;
    [[nodiscard]] std::string render(const ActiveGame& game) const override;
    [[nodiscard]] std::size_t render_lines() const override;
    [[nodiscard]] std::string get_help() const override;
};

}  // namespace vantor_bet::client::games
