// Reading the one reply line that answers a game request.
//
//   reply     = error | result
//   error     = "ERROR" [ SP message ]
//   slots     = "GAME_RESULT" SP session SP winnings SP bet SP balance SP reels
//               SP win_type [ SP win_lines [ SP win_cells ] ]
//   roulette  = "ROULETTE_RESULT" SP session SP winnings SP bet SP balance SP
//               number SP color SP bets-json
//   blackjack = "BLACKJACK_STATE" SP state-json
//   crash     = ( "CRASH_START" | "CRASH_STATE" | "CRASH_BUSTED" ) SP state-json
//
// Every parser returns its record or an error text for the board. Error texts
// are safe to print: control characters taken from the server's line are
// replaced.
#pragma once

#include <blackjack.hpp>  // the shared model, not this folder's file
#include <crash.hpp>      // the shared model, not this folder's file
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::client::games {

struct SpinResponse {
    std::string session_id;
    std::uint64_t winnings = 0;
    std::uint64_t bet = 0;
    std::int64_t balance = 0;
    std::string reels;  // 3 or 15 characters
    std::string win_type;
    std::vector<std::uint64_t> win_lines;  // payline numbers
    std::vector<std::uint64_t> win_cells;  // cell numbers, r + 3c
};

struct RouletteResponse {
    std::string session_id;
    std::uint64_t winnings = 0;
    std::uint64_t bet = 0;
    std::int64_t balance = 0;
    std::uint8_t number = 0;  // 0..36
    std::string color;        // "red", "green" or "black"
    std::string bets;         // the bet list JSON exactly as received
};

[[nodiscard]] std::expected<SpinResponse, std::string> parse_spin_response(std::string_view line);
[[nodiscard]] std::expected<RouletteResponse, std::string> parse_roulette_response(
    std::string_view line);
[[nodiscard]] std::expected<blackjack::BlackjackState, std::string> parse_blackjack_response(
    std::string_view line);
// Also reads the "CRASH_BUSTED" lines the server pushes on its own.
[[nodiscard]] std::expected<crash::CrashState, std::string> parse_crash_response(
    std::string_view line);

// "1, 3,x,,+4" -> {1, 3, 4}: comma-separated unsigned decimals (one leading
// '+' allowed), pieces that do not read are skipped.
[[nodiscard]] std::vector<std::uint64_t> parse_indices(std::string_view text);

}  // namespace vantor_bet::client::games
