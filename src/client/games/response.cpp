/*
 * Parses the server's single-line replies into typed results. Each parser trims the line, turns a
 * blank or "ERROR" line into an error, and checks the reply word; it then validates every field
 * before building the result. Every failure goes through fail, so error text that quotes server
 * input passes through ui::sanitize_server_text. Slots and roulette replies are
 * whitespace-separated tokens with winnings, bet and balance at positions 2 to 4. Blackjack and
 * crash replies carry a JSON body after a prefix, which the shared models decode.
 */
#include "client/games/response.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <roulette.hpp>  // the shared model

#include "client/games/traits.hpp"
#include "client/ui.hpp"

namespace vantor_bet::client::games {

namespace {

using text::read_signed;
using text::read_unsigned;

// Every error text may quote the server's line, so it is made safe here, once.
std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(ui::sanitize_server_text(message));
}

std::string unexpected_reply(std::string_view line) {
    return fmt::format("Unexpected server response: {}", line);
}

// The checks every reply goes through first: a blank line, or an "ERROR" line
// whose message becomes the error text. nullopt when the line goes on.
std::optional<std::string> common_error(std::string_view line) {
    if (line.empty()) return std::string("No response from server");
    // "ERROR  bad bet" gives "bad bet", and a bare "ERROR" gives "Server error".
    if (line.size() >= 5 && line.starts_with("ERROR")) {
        const auto rest = text::trim(line.substr(5));
        return rest.empty() ? std::string("Server error") : std::string(rest);
    }
    return std::nullopt;
}

// A session id travels back in request lines ("CRASH_CASHOUT {id}"), so one
// holding blanks or control characters would split or inject a request.
bool is_token(std::string_view s) {
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // Rejects space, every control byte below it and DEL. Bytes 0x80 and above pass, so UTF-8
        // text is kept, and an empty id also passes.
        if (b <= 0x20 || b == 0x7F) return false;
    }
    return true;
}

// Winnings, bet and balance: tokens 2, 3 and 4 of both result lines.
struct Amounts {
    std::uint64_t winnings;
    std::uint64_t bet;
    std::int64_t balance;
};

// The caller must already have checked that there are at least five tokens; both callers require
// more. Balance is read as signed, the other two as unsigned.
std::expected<Amounts, std::string> read_amounts(const std::vector<std::string_view>& tokens) {
    const auto winnings = read_unsigned(tokens[2]);
    if (!winnings) return fail(fmt::format("Invalid winnings from server: {}", tokens[2]));
    const auto bet = read_unsigned(tokens[3]);
    if (!bet) return fail(fmt::format("Invalid bet from server: {}", tokens[3]));
    const auto balance = read_signed(tokens[4]);
    if (!balance) return fail(fmt::format("Invalid balance from server: {}", tokens[4]));
    return Amounts{*winnings, *bet, *balance};
}

}  // namespace

// Splits on commas and keeps only the pieces that read as unsigned numbers after trimming: "2, 5"
// gives {2, 5}, "1,x,3" gives {1, 3} and "" gives {}.
std::vector<std::uint64_t> parse_indices(std::string_view text) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const auto piece =
            text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (const auto n = read_unsigned(text::trim(piece))) out.push_back(*n);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::expected<SpinResponse, std::string> parse_spin_response(std::string_view raw) {
    const auto line = text::trim(raw);
    if (auto error = common_error(line)) return fail(*error);

    const auto tokens = text::split_ws(line);
    // Token layout: GAME_RESULT, session id, winnings, bet, balance, reels and win type, then
    // optional win lines and win cells.
    if (tokens.empty() || tokens[0] != "GAME_RESULT") return fail(unexpected_reply(line));
    if (tokens.size() < 7) return fail("Malformed GAME_RESULT from server");
    const auto amounts = read_amounts(tokens);
    if (!amounts) return std::unexpected(amounts.error());
    // Reels are counted in characters, not bytes, so a symbol that takes several bytes counts
    // once. Only 3 or 15 reels are accepted.
    const auto reel_count = text::chars(tokens[5]).size();
    if (reel_count != 3 && reel_count != 15)
        return fail(fmt::format("Invalid reels from server: {}", tokens[5]));

    SpinResponse r;
    r.session_id = tokens[1];
    r.winnings = amounts->winnings;
    r.bet = amounts->bet;
    r.balance = amounts->balance;
    r.reels = tokens[5];
    r.win_type = tokens[6];
    if (tokens.size() >= 8) r.win_lines = parse_indices(tokens[7]);
    if (tokens.size() >= 9) r.win_cells = parse_indices(tokens[8]);
    return r;
}

std::expected<RouletteResponse, std::string> parse_roulette_response(std::string_view raw) {
    const auto line = text::trim(raw);
    if (auto error = common_error(line)) return fail(*error);

    const auto tokens = text::split_ws(line);
    if (tokens.size() < 8 || tokens[0] != "ROULETTE_RESULT") return fail(unexpected_reply(line));
    const auto amounts = read_amounts(tokens);
    if (!amounts) return std::unexpected(amounts.error());

    const auto number = read_unsigned(tokens[5]);
    // There are two checks: a value over 255 quotes the raw token, and a value from 37 to 255
    // quotes the parsed number. Only 0 to 36 pass, which also fit the uint8 cast below.
    if (!number || *number > 255)
        return fail(fmt::format("Invalid roulette number: {}", tokens[5]));
    if (*number > 36) return fail(fmt::format("Invalid roulette number: {}", *number));

    constexpr std::array<std::string_view, 3> colors{"red", "green", "black"};
    if (std::find(colors.begin(), colors.end(), tokens[6]) == colors.end())
        return fail(fmt::format("Invalid roulette color: {}", tokens[6]));

    // The bet list is only validated here; the raw JSON text is what the result keeps.
    if (const auto bets = roulette::Bets::from_json(tokens[7]); !bets)
        return fail(fmt::format("Invalid roulette bets: {}", bets.error()));

    RouletteResponse r;
    r.session_id = tokens[1];
    r.winnings = amounts->winnings;
    r.bet = amounts->bet;
    r.balance = amounts->balance;
    r.number = static_cast<std::uint8_t>(*number);
    r.color = tokens[6];
    r.bets = tokens[7];
    return r;
}

std::expected<blackjack::BlackjackState, std::string> parse_blackjack_response(
    std::string_view raw) {
    const auto line = text::trim(raw);
    if (auto error = common_error(line)) return fail(*error);

    constexpr std::string_view prefix = "BLACKJACK_STATE ";
    if (!line.starts_with(prefix)) return fail(unexpected_reply(line));
    auto state = blackjack::BlackjackState::from_json(line.substr(prefix.size()));
    if (!state) return fail(fmt::format("Invalid blackjack state: {}", state.error()));
    if (!is_token(state->session_id))
        return fail("Invalid blackjack state: key \"session_id\": not a single token");
    return std::move(*state);
}

std::expected<crash::CrashState, std::string> parse_crash_response(std::string_view raw) {
    const auto line = text::trim(raw);
    if (auto error = common_error(line)) return fail(*error);

    std::optional<std::string_view> json;
    // The three prefixes differ from one another, so at most one matches, and its remainder is
    // taken as the JSON body.
    for (const std::string_view prefix : {"CRASH_START ", "CRASH_STATE ", "CRASH_BUSTED "}) {
        if (line.starts_with(prefix)) json = line.substr(prefix.size());
    }
    if (!json) return fail(unexpected_reply(line));
    auto state = crash::CrashState::from_json(*json);
    if (!state) return fail(fmt::format("Invalid crash state: {}", state.error()));
    if (!is_token(state->session_id))
        return fail("Invalid crash state: key \"session_id\": not a single token");
    return std::move(*state);
}

}  // namespace vantor_bet::client::games
