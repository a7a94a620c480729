// The client game interface: what a game can tell about itself and how it draws
// the active game's state. Implementations hold no data; everything they show
// comes from the record passed to `render`.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace vantor_bet::client::games
