// The crash board: the rising multiplier, what a cash-out would pay, and the
// outcome of the last round.
#pragma once

#include "client/games/traits.hpp"

namespace vantor_bet::client::games {

class CrashGame final : public Game {
  public:
    [[nodiscard]] std::string get_name() const override;
    [[nodiscard]] std::string render(const ActiveGame& game) const override;
    [[nodiscard]] std::size_t render_lines() const override;
    [[nodiscard]] std::string get_help() const override;
};

}  // namespace vantor_bet::client::games
