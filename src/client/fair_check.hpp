// Checks the outcomes this client was shown against a revealed seed pair.
//
// What the client records of a play (its outcome text, one per game):
//   roulette   the pocket in decimal                       "17"
//   slots      the 15 reel symbols in cell order           "CLOGDSCLOGDSCLO"
//   blackjack  the cards in the order they were dealt from the shoe: player,
//              dealer, player, dealer, then the player's further cards, then
//              the dealer's; "?" for a card still face down, joined with ","
//   crash      the crash point as the server wrote it      "2.47"
// After a rotation the server lists the plays of the revealed pair (nonce,
// session id, game); each recorded play is recomputed from the revealed seeds
// (fair.hpp) and compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fair.hpp"

namespace vantor_bet::client::fair_check {

struct Recorded {
    std::string session_id;
    std::string game;
    std::string outcome;
    bool operator==(const Recorded&) const = default;
};

struct Listed {
    std::uint64_t nonce = 0;
    std::string session_id;
    std::string game;
    bool operator==(const Listed&) const = default;
};

struct Report {
    std::size_t matched = 0;
    std::vector<std::string> problems;  // one line per play that did not match
};

// The dealt order of a hand as shown: see above.
[[nodiscard]] std::string dealt_order(std::span<const std::string> player,
                                      std::span<const std::string> dealer);

// What the seeds give for a play, in the recorded form; for blackjack as many
// cards as `shown` holds.
[[nodiscard]] std::string expected_outcome(std::string_view game, fair::Stream& draws,
                                           std::string_view shown);

// Compares every recorded play with the listed plays of the revealed pair. A
// recorded play the server does not list is a problem too.
[[nodiscard]] Report verify(const fair::ServerSeed& server_seed, std::string_view client_seed,
                            std::span<const Listed> listed, std::span<const Recorded> recorded);

// The lines printed after a rotation.
[[nodiscard]] std::vector<std::string> report_lines(const Report& report);

// Reads a "FAIR_PLAYS" JSON array; an error text for anything else.
[[nodiscard]] std::expected<std::vector<Listed>, std::string> parse_listed(std::string_view json);

}  // namespace vantor_bet::client::fair_check
