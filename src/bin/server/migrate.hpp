// `server migrate-ledger --from FILE --to URI`: copies an SQLite ledger into
// an empty PostgreSQL database, exactly.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantor_bet::bin::server {

struct MigrationReport {
    std::size_t users = 0;
    std::size_t plays = 0;
    std::size_t pending_plays = 0;
    std::size_t opening_balances = 0;
    std::size_t seed_pairs = 0;
    std::size_t fair_plays = 0;
};

// Reads the file in one snapshot (a live server may keep writing) and copies
// every row (users with their hashes, account numbers and balances, plays and
// open reservations with their times, the provably fair seed pairs and plays) in one PostgreSQL transaction, which
// commits only when the totals of both ledgers agree. Refuses a target whose
// ledger tables hold any row. Errors never show the URI's password.
[[nodiscard]] std::expected<MigrationReport, std::string> migrate_ledger(const std::filesystem::path& from,
                                                                         std::string_view to);

// The command: prints what was copied, or the error; exit status 0 or 1.
int migrate_ledger_command(const std::string& from, const std::string& to);

}  // namespace vantor_bet::bin::server
