/*
 * Totals the ledger's finished plays per game, counts its still-open games, and turns both into
 * the table that `server stats` prints. run_stats picks the ledger, falling back to the data
 * folder's default, and passes it to read_play_stats. That function opens the ledger read-only,
 * reads `plays` and `pending_plays` in one snapshot, and adds each finished play both to its game
 * and to the "all" line. It then puts the known games first. format_stats lays the figures out in
 * aligned columns, passing every text taken from the ledger through printable.
 */
#include "bin/server/stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string_view>
#include <system_error>

#include "bin/server/data_dir.hpp"
#include "protocol.hpp"
#include "server/database/backend.hpp"

namespace vantor_bet::bin::server {

std::optional<double> GamePlays::rtp() const {
    if (staked == 0) return std::nullopt;
    // Both 128-bit sums become long double before the division, e.g. 970 returned over 1000 staked
    // gives 0.97.
    return static_cast<double>(static_cast<long double>(returned) /
                               static_cast<long double>(staked));
}

namespace {

// The games in the order operators know them; any other game_type follows.
constexpr std::array<std::string_view, 4> kGameOrder{"slots", "roulette", "blackjack", "crash"};

void count(GamePlays& game, std::int64_t bet, std::int64_t winnings) {
    // The first play always sets biggest_win, even a loss of 0, so the figure is the largest
    // winnings of any play and not a maximum against 0.
    if (game.rounds == 0 || winnings > game.biggest_win) game.biggest_win = winnings;
    ++game.rounds;
    game.staked += bet;
    game.returned += winnings;
}

// Builds the decimal text of a 128-bit sum one digit at a time, least significant first, then
// reverses it.
std::string signed_text(LedgerSum value) {
    if (value == 0) return "0";
    const bool negative = value < 0;
    std::string digits;
    while (value != 0) {
        // % and / truncate toward zero, so a negative value yields remainders from -9 to 0; using
        // each digit's magnitude means the value itself is never negated. Example: -120 gives
        // digits 0, 2, 1, then '-', and reversed that reads "-120".
        const int digit = static_cast<int>(value % 10);
        digits.push_back(static_cast<char>('0' + (digit < 0 ? -digit : digit)));
        value /= 10;
    }
    if (negative) digits.push_back('-');
    return {digits.rbegin(), digits.rend()};
}

// Control characters (C0, DEL, C1) and ill-formed UTF-8 become U+FFFD.
std::string printable(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto step = protocol::decode_utf8_step(text);
        const char32_t c = step.code_point;
        // C0 is below 0x20; DEL and the C1 range run from 0x7F to 0x9F.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        protocol::append_utf8(out, !step.valid || control ? U'\uFFFD' : c);
        text.remove_prefix(step.length);
    }
    return out;
}

// Characters, not bytes, so names beyond ASCII still line up.
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    while (!text.empty()) {
        // Each decode step counts as one column, whatever its byte length.
        text.remove_prefix(protocol::decode_utf8_step(text).length);
        ++n;
    }
    return n;
}

}  // namespace

std::expected<PlayStats, std::string> read_play_stats(const Location& ledger,
                                                      const std::optional<std::string>& user) {
    namespace db = vantor_bet::server::database;
    // A file ledger must already exist as a regular file, so a missing path is reported here and
    // never opened; a Postgres location skips this check.
    if (!ledger.is_postgres()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(ledger.path(), ec)) {
            return std::unexpected(fmt::format("no ledger at {}", ledger.shown()));
        }
    }
    const auto failed = [&](const std::string& why) {
        return std::unexpected(fmt::format("cannot read the ledger {}: {}", ledger.shown(), why));
    };
    auto backend = db::open_backend(ledger, /*read_only=*/true);
    if (!backend) return failed(backend.error().message);
    db::Backend& reader = **backend;
    // Both reads from one snapshot, so a play settling meanwhile is counted once.
    if (auto began = reader.begin(db::Intent::Snapshot); !began) return failed(began.error().message);
    // Rolls back the snapshot on every return below, error or success; the read never commits
    // anything.
    struct EndRead {
        db::Backend& b;
        ~EndRead() { b.rollback(); }
    } end_read{reader};

    std::vector<db::Value> who;
    // Without a user the parameter list stays empty, which suits the all-users queries because
    // they have no placeholder.
    if (user) who.emplace_back(*user);
    // A cell that is not an integer, such as NULL, counts as 0.
    const auto integer = [](const db::Value& v) {
        const auto* n = std::get_if<std::int64_t>(&v);
        return n ? *n : 0;
    };

    // std::less<> lets find take the string_view names of kGameOrder directly.
    std::map<std::string, GamePlays, std::less<>> by_game;
    PlayStats stats;
    stats.all.game = "all";
    constexpr db::Sql kUserPlays{"SELECT game_type, bet_amount, winnings FROM plays WHERE username = ?1"};
    constexpr db::Sql kAllPlays{"SELECT game_type, bet_amount, winnings FROM plays"};
    auto played = reader.each(user ? kUserPlays : kAllPlays, who, [&](std::span<const db::Value> r) {
        const auto* name = std::get_if<std::string>(&r[0]);
        // A game_type that is not text is grouped under an empty name.
        const std::string game = name ? *name : std::string();
        auto& entry = by_game[game];
        entry.game = game;
        count(entry, integer(r[1]), integer(r[2]));
        // Each row is counted twice: once in its own game and once in the "all" line.
        count(stats.all, integer(r[1]), integer(r[2]));
    });
    if (!played) return failed(played.error().message);

    // Known games go first, in kGameOrder. Each one is erased once moved, so the next loop adds
    // only the remaining games, in the map's name order.
    for (const auto name : kGameOrder) {
        if (const auto it = by_game.find(name); it != by_game.end()) {
            stats.games.push_back(it->second);
            by_game.erase(it);
        }
    }
    for (auto& [name, game] : by_game) stats.games.push_back(std::move(game));

    constexpr db::Sql kUserOpen{"SELECT bet_amount FROM pending_plays WHERE username = ?1"};
    constexpr db::Sql kAllOpen{"SELECT bet_amount FROM pending_plays"};
    // Each pending row is one open game; its stake is added to the reserved total.
    auto open = reader.each(user ? kUserOpen : kAllOpen, who, [&](std::span<const db::Value> r) {
        ++stats.open_games;
        stats.open_stakes += integer(r[0]);
    });
    if (!open) return failed(open.error().message);
    return stats;
}

std::string format_stats(const PlayStats& stats, const StatsOptions& options) {
    const std::string who =
        options.user ? fmt::format("user '{}'", printable(*options.user)) : "all users";
    std::string out = fmt::format("Plays of {} in {}\n", who, printable(options.ledger.shown()));
    // With no finished plays the table is skipped, but the open-games line below can still appear.
    if (stats.all.rounds == 0) {
        out += "No finished plays.\n";
    } else {
        std::vector<std::array<std::string, 7>> rows;
        rows.push_back(
            {"game", "rounds", "staked", "returned", "house net", "return", "biggest win"});
        // The return column shows "-" when nothing was staked.
        const auto row = [](const GamePlays& g) {
            const auto rtp = g.rtp();
            return std::array<std::string, 7>{printable(g.game),
                                              std::to_string(g.rounds),
                                              signed_text(g.staked),
                                              signed_text(g.returned),
                                              signed_text(g.house_net()),
                                              rtp ? fmt::format("{:.4f}", *rtp) : "-",
                                              std::to_string(g.biggest_win)};
        };
        for (const auto& game : stats.games) rows.push_back(row(game));
        // The "all" line comes last, after the header and the games.
        rows.push_back(row(stats.all));

        // Each column's width is the widest cell in it, header included, counted in characters by
        // columns().
        std::array<std::size_t, 7> width{};
        for (const auto& r : rows) {
            for (std::size_t c = 0; c < width.size(); ++c)
                width[c] = std::max(width[c], columns(r[c]));
        }
        for (const auto& r : rows) {
            // The first column is padded on the right (left-aligned). The others get two spaces of
            // gap plus left padding (right-aligned): "1000" in a column 6 wide gets 2 + 2 spaces
            // before it.
            std::string line = r[0] + std::string(width[0] - columns(r[0]), ' ');
            for (std::size_t c = 1; c < width.size(); ++c) {
                line += std::string(2 + width[c] - columns(r[c]), ' ') + r[c];
            }
            out += line + "\n";
        }
        out +=
            "house net = staked - returned; return = returned / staked;\n"
            "biggest win = the most paid back by one play, stake included\n";
    }
    if (stats.open_games > 0) {
        out += fmt::format("Open games, not counted above: {} holding {} Kr in stakes\n",
                           stats.open_games, signed_text(stats.open_stakes));
    }
    return out;
}

int run_stats(const StatsOptions& options) {
    StatsOptions resolved = options;
    // An empty ledger location means the default ledger under the server's data folder.
    if (resolved.ledger.text().empty()) {
        const auto data = data_dir(process_data_environment());
        if (!data) {
            // Error texts go through printable too, since they can contain the ledger's name.
            fmt::print(stderr, "{}\n", printable(data.error()));
            return 1;
        }
        resolved.ledger = default_ledger_path(*data);
    }
    const auto stats = read_play_stats(resolved.ledger, resolved.user);
    if (!stats) {
        fmt::print(stderr, "{}\n", printable(stats.error()));
        return 1;
    }
    fmt::print("{}", format_stats(*stats, resolved));
    // Flushes standard output before returning the exit status.
    std::fflush(stdout);
    return 0;
}

}  // namespace vantor_bet::bin::server
