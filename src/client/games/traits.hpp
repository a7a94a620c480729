// The client game interface: what a game can tell about itself and how it draws
// the active game's state. Implementations hold no data; everything they show
// comes from the record passed to `render`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::client::games {

struct ActiveGame;

class Game {
  public:
    virtual ~Game() = default;

    // Display name ("Slots", "Roulette", "Blackjack", "Crash").
    [[nodiscard]] virtual std::string get_name() const = 0;

    // The board for `game`: exactly `render_lines()` lines joined by "\r\n", no
    // trailing line end. Never fails: missing or unreadable state keys take
    // their defaults. Text that came from the server has its control
    // characters replaced, so the result is safe to write to a terminal.
    [[nodiscard]] virtual std::string render(const ActiveGame& game) const = 0;

    [[nodiscard]] virtual std::size_t render_lines() const = 0;

    // Help text, lines separated by "\n", no line feed at the end.
    [[nodiscard]] virtual std::string get_help() const = 0;

  protected:
    Game() = default;
    Game(const Game&) = default;
    Game& operator=(const Game&) = default;
};

// ---- text helpers shared by the games --------------------------------------
namespace text {

// ASCII white space removed at both ends.
[[nodiscard]] std::string_view trim(std::string_view s);

// Pieces between runs of ASCII white space; none for a blank text.
[[nodiscard]] std::vector<std::string_view> split_ws(std::string_view s);

// An unsigned decimal: one optional leading '+', then digits only, fitting
// 64 bits. Anything else (empty, a lone sign, '-', blanks) is nullopt.
[[nodiscard]] std::optional<std::uint64_t> read_unsigned(std::string_view s);
// A signed decimal: one optional '+' or '-', then digits only, fitting 64 bits.
[[nodiscard]] std::optional<std::int64_t> read_signed(std::string_view s);

// The text cut into characters (each one UTF-8 sequence; a stray byte of an
// ill-formed sequence counts as one character).
[[nodiscard]] std::vector<std::string_view> chars(std::string_view s);

// `s` centred in `width` characters, the odd blank on the right; a text at
// least as wide is returned unchanged.
[[nodiscard]] std::string centred(std::string_view s, std::size_t width);

// The board lines joined by "\r\n", each made safe for the terminal: the
// state may hold text from the server, so control characters become U+FFFD.
[[nodiscard]] std::string board(std::span<const std::string> lines);

// A state value, or `fallback` when the key is missing.
template <class Map>
[[nodiscard]] std::string get_or(const Map& state, const std::string& key,
                                 std::string_view fallback) {
    const auto it = state.find(key);
    return it == state.end() ? std::string(fallback) : it->second;
}

}  // namespace text

}  // namespace vantor_bet::client::games
