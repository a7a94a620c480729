/*
 * Recomputes each play the client recorded from a revealed seed pair and compares it with what was
 * shown. verify indexes the server's listed plays by session id and builds a fair::Stream from the
 * seeds and each listed nonce. expected_outcome gives the game's outcome in recorded form, and
 * same_outcome compares it per game. report_lines turns the tally into printed lines, dealt_order
 * builds the blackjack record at play time, and parse_listed reads the server's list.
 */
#include "client/fair_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <map>
#include <optional>

#include "json_util.hpp"

namespace vantor_bet::client::fair_check {

namespace {

// The result always holds at least one piece: "" gives {""}, and "a,,b" gives {"a","","b"}.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto comma = text.find(',');
        out.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

std::optional<double> parse_double(std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed, so "2.47x" gives none rather than 2.47.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

bool same_outcome(std::string_view game, std::string_view shown, std::string_view expected) {
    // Crash points are compared as numbers, so "2.5" and "2.50" match. Text that does not parse
    // matches nothing.
    if (game == "crash") {
        const auto a = parse_double(shown);
        const auto b = parse_double(expected);
        return a && b && *a == *b;
    }
    if (game == "blackjack") {
        const auto mine = split_commas(shown);
        const auto theirs = split_commas(expected);
        if (mine.size() != theirs.size()) return false;
        for (std::size_t i = 0; i < mine.size(); ++i) {
            // For example, shown "a,?,c" matches expected "a,b,c", but "a,?" does not match
            // "a,b,c" because the lengths differ.
            if (mine[i] != "?" && mine[i] != theirs[i]) return false;  // "?" was never shown
        }
        return true;
    }
    return shown == expected;
}

}  // namespace

std::string dealt_order(std::span<const std::string> player, std::span<const std::string> dealer) {
    // The deal alternates for the first four cards; afterwards the player acts
    // before the dealer draws.
    std::vector<std::string_view> order;
    // For example, player p1,p2,p3 and dealer d1,d2,d3 give "p1,d1,p2,d2,p3,d3". A short side is
    // skipped in the first loop.
    for (std::size_t i = 0; i < 2; ++i) {
        if (i < player.size()) order.push_back(player[i]);
        if (i < dealer.size()) order.push_back(dealer[i]);
    }
    for (std::size_t i = 2; i < player.size(); ++i) order.push_back(player[i]);
    for (std::size_t i = 2; i < dealer.size(); ++i) order.push_back(dealer[i]);
    return fmt::format("{}", fmt::join(order, ","));
}

std::string expected_outcome(std::string_view game, fair::Stream& draws, std::string_view shown) {
    if (game == "roulette") return std::to_string(fair::roulette_pocket(draws));
    if (game == "slots") return fair::slots_reels(draws);
    if (game == "crash") return fmt::format("{}", fair::crash_point(draws));
    if (game == "blackjack") {
        const auto shoe = fair::blackjack_shoe(draws);
        // The shoe is cut to as many cards as were shown. A hand of five recorded cards is thus
        // compared with the first five cards of the shoe.
        const std::size_t count = std::min(split_commas(shown).size(), shoe.size());
        return fmt::format("{}", fmt::join(shoe.begin(), shoe.begin() + static_cast<long>(count), ","));
    }
    // An unknown game gives an empty string, which matches only an empty shown outcome.
    return {};
}

Report verify(const fair::ServerSeed& server_seed, std::string_view client_seed,
              std::span<const Listed> listed, std::span<const Recorded> recorded) {
    // The map holds views into `listed`, which must outlive the loop. emplace keeps the first
    // entry when a session id repeats.
    std::map<std::string_view, const Listed*> by_session;
    for (const auto& play : listed) by_session.emplace(play.session_id, &play);
    Report report;
    for (const auto& play : recorded) {
        const auto found = by_session.find(play.session_id);
        if (found == by_session.end()) {
            report.problems.push_back(fmt::format("{} {}: not listed under the revealed seeds",
                                                  play.game, play.session_id));
            continue;
        }
        const Listed& entry = *found->second;
        // Each play gets a fresh stream from its own listed nonce, so the plays do not depend on
        // each other.
        fair::Stream draws(server_seed, client_seed, entry.nonce);
        const std::string expected = expected_outcome(play.game, draws, play.outcome);
        // The listed game must also agree with the recorded one. A matching outcome under another
        // game name is reported as a mismatch.
        if (entry.game == play.game && same_outcome(play.game, play.outcome, expected)) {
            ++report.matched;
            continue;
        }
        report.problems.push_back(fmt::format("{} {} (nonce {}): shown {}, the seeds give {}",
                                              play.game, play.session_id, entry.nonce,
                                              play.outcome, expected));
    }
    return report;
}

std::vector<std::string> report_lines(const Report& report) {
    const std::size_t total = report.matched + report.problems.size();
    std::vector<std::string> lines{
        fmt::format("Verified {} play{}: {} matched, {} did not.", total, total == 1 ? "" : "s",
                    report.matched, report.problems.size())};
    for (const auto& problem : report.problems) lines.push_back("MISMATCH " + problem);
    return lines;
}

std::expected<std::vector<Listed>, std::string> parse_listed(std::string_view json) {
    const auto doc = json_util::parse(json);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return std::unexpected(std::string("expected a JSON array"));
    std::vector<Listed> out;
    for (const auto& item : *doc) {
        // The first bad item rejects the whole list; no partial list is returned.
        if (!item.is_object()) return std::unexpected(std::string("expected JSON objects"));
        auto nonce = json_util::get_unsigned<std::uint64_t>(item, "nonce");
        auto session = json_util::get_string(item, "session_id");
        auto game = json_util::get_string(item, "game");
        // All three fields are read first, then errors are reported in order: nonce, then session
        // id, then game.
        if (!nonce) return std::unexpected(nonce.error());
        if (!session) return std::unexpected(session.error());
        if (!game) return std::unexpected(game.error());
        out.push_back(Listed{*nonce, std::move(*session), std::move(*game)});
    }
    return out;
}

}  // namespace vantor_bet::client::fair_check
