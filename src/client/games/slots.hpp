// The slots board: five reels of three rows, the paytable and the last result.
// Cells are numbered r + 3c (row r from the top, reel c from the left).
#pragma once

#include "client/games/traits.hpp"

namespace vantor_bet::client::games {

class SlotsGame final : public Game {
  public:
    [[nodiscard]] std::string get_name() const override;
    [[nodiscard]] std::string render(const ActiveGame& game) const override;
    [[nodiscard]] std::size_t render_lines() const override;
    [[nodiscard]] std::string get_help() const override;
};

}  // namespace vantor_bet::client::games
