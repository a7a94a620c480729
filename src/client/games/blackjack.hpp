// The blackjack board: the two hands, their totals and what the player may do.
#pragma once

#include <string>
#include <vector>

#include "client/games/traits.hpp"

namespace vantor_bet::client::games {

class BlackjackGame final : public Game {
  public:
    [[nodiscard]] std::string get_name() const override;
    [[nodiscard]] std::string render(const ActiveGame& game) const override;
    [[nodiscard]] std::size_t render_lines() const override;
    [[nodiscard]] std::string get_help() const override;

    // Cards as shown: "[K♠] [ ? ]"; the face-down card "?" is "[ ? ]".
    [[nodiscard]] static std::string cards(const std::vector<std::string>& hand);
};

}  // namespace vantor_bet::client::games
