// The roulette cursor's text form, read from the game state: any text gives a
// cursor on the felt, its own text reads back as itself, and walking it
// around never leaves the felt or points at a number that is not on it.
//
// Input: the cursor text up to the first LF, then one move per byte.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "client/games/roulette.hpp"
#include "fuzz_check.hpp"

namespace {

using vantor_bet::client::games::Cursor;
using vantor_bet::client::games::Direction;

bool on_the_felt(const Cursor& c) {
    return std::visit(
        [](const auto& spot) {
            using T = std::decay_t<decltype(spot)>;
            if constexpr (std::is_same_v<T, Cursor::Lattice>) return spot.x <= 12 && spot.y <= 3;
            if constexpr (std::is_same_v<T, Cursor::Dozen> || std::is_same_v<T, Cursor::Column>)
                return spot.index <= 2;
            if constexpr (std::is_same_v<T, Cursor::Outside>) return spot.position <= 5;
            return true;
        },
        c.value());
}

void check(const Cursor& c) {
    VB_FUZZ_CHECK(on_the_felt(c), "cursor %s is off the felt", c.encoded().c_str());
    VB_FUZZ_CHECK(Cursor::parse(c.encoded()) == c, "cursor %s does not read back",
                  c.encoded().c_str());
    for (auto n : c.numbers())
        VB_FUZZ_CHECK(n <= 36, "cursor %s highlights %u", c.encoded().c_str(), n);
    if (!c.target())
        VB_FUZZ_CHECK(c.numbers().empty(), "cursor %s highlights without a target",
                      c.encoded().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = vb_fuzz::as_text(data, size);
    auto lf = input.find('\n');
    Cursor cursor = Cursor::parse(input.substr(0, lf));
    check(cursor);
    if (lf == std::string_view::npos) return 0;
    for (char b : input.substr(lf + 1)) {
        cursor = cursor.moved(static_cast<Direction>(static_cast<unsigned char>(b) % 4));
        check(cursor);
    }
    return 0;
}
