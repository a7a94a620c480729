// `server stats --db PATH|URI [--user NAME]`: what each game took in and paid
// out, read from the ledger's `plays` table (one row per finished game, an
// abandoned one counting as a loss). Games still open are counted apart: their
// stakes are reserved in `pending_plays` and not yet settled.
//
// The ledger is read in one read-only snapshot, so the figures can be read
// while servers run; a missing file is an error, never created.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/database.hpp"

namespace vantor_bet::bin::server {

using vantor_bet::server::database::Location;

__extension__ typedef __int128 LedgerSum;  // sums of signed 64-bit ledger amounts

struct GamePlays {
    std::string game;  // the ledger's game_type
    std::uint64_t rounds = 0;
    LedgerSum staked = 0;
    LedgerSum returned = 0;
    std::int64_t biggest_win = 0;  // the most paid back by one play

    LedgerSum house_net() const { return staked - returned; }
    // returned / staked; nullopt when nothing was staked.
    std::optional<double> rtp() const;
};

struct PlayStats {
    std::vector<GamePlays> games;  // slots, roulette, blackjack, crash, then others by name
    GamePlays all;                 // every game together, game "all"
    std::uint64_t open_games = 0;
    LedgerSum open_stakes = 0;
};

// Reads the figures of every user, or of `user` alone. Errors name the ledger
// (a URI's password masked) and what went wrong.
std::expected<PlayStats, std::string> read_play_stats(const Location& ledger,
                                                      const std::optional<std::string>& user);

struct StatsOptions {
    Location ledger;  // empty: ledger.db in the server's data folder
    std::optional<std::string> user;
};

// The figures as the command prints them. Names from the ledger are shown with
// control characters replaced, so a stored name cannot drive the terminal.
std::string format_stats(const PlayStats& stats, const StatsOptions& options);

// The command: the figures on standard output; exit status 0, or 1 with a
// message on standard error. Without a ledger path it reads the one `server
// serve` uses by default.
int run_stats(const StatsOptions& options);

}  // namespace vantor_bet::bin::server
