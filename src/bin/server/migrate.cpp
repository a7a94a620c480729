/*
 * Copies an SQLite ledger into an empty PostgreSQL database. migrate_ledger opens the file
 * read-only, opens the target and creates its schema, then begins a read transaction on the file
 * and a transaction on the target before copy_all runs. copy_all refuses a target that already
 * holds rows and walks kTables in order, copying each table row by row through copy_table, which
 * checks the whole-number columns and sums chosen columns in 128-bit integers. After each table,
 * PostgreSQL computes the same row count and sums, and they are compared as text with the file's.
 * Any mismatch or error rolls the target back, so only a complete copy is committed.
 */
#include "bin/server/migrate.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "server/database/backend.hpp"
#include "server/database/postgres.hpp"

namespace vantor_bet::bin::server {
namespace {

namespace db = vantor_bet::server::database;

// 128-bit sums cannot overflow while adding 64-bit values: even billions of rows at the 64-bit
// maximum stay far inside its range.
__extension__ using Wide = __int128;

// Decimal text of a 128-bit value, for comparison with PostgreSQL's numeric text. Digits come out
// least significant first and are then reversed. For a negative v each remainder is negative under
// C++ truncation, so its magnitude is taken instead of negating v, which could not represent the
// most negative value. Example: -120 yields remainders 0, -2 and -1, then digits "021-", reversed
// to "-120".
std::string wide_text(Wide v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    std::string digits;
    while (v != 0) {
        const int d = static_cast<int>(v % 10);
        digits.push_back(static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    if (negative) digits.push_back('-');
    return {digits.rbegin(), digits.rend()};
}

// One table to copy: the columns read from the file, the statement that
// writes a row, which columns must hold whole numbers and which are summed
// for the closing comparison.
struct Table {
    const char* name;
    const char* select;
    db::Sql insert;
    std::vector<int> integers;  // columns that must be whole numbers (NULL allowed where noted)
    std::vector<int> nullable;  // of those, the ones that may be NULL
    // Each summed column must also be listed in integers and not in nullable, because copy_table
    // reads it with std::get<std::int64_t>.
    std::vector<int> summed;
    const char* totals;  // the same sums on the PostgreSQL side, as text
};

// The order matters: the first three tables must exist in the file, and copy_all fills the
// report's counts in this order. Column indexes count from 0 in the select; in users, account_id
// (2) may be NULL and balance (3) is summed. Each totals query returns the row count first and
// then the sums, in the order of summed.
const std::array<Table, 6> kTables = {{
    {"users", "SELECT username, hashed_password, account_id, balance FROM users",
     {"INSERT INTO users (username, hashed_password, account_id, balance) VALUES ($1, $2, $3, $4)"},
     {2, 3},
     {2},
     {3},
     "SELECT COUNT(*)::text, COALESCE(SUM(balance::numeric), 0)::text FROM users"},
    {"plays",
     "SELECT session_id, username, game_type, bet_amount, winnings, balance_after, details, created_at FROM plays",
     {"INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, balance_after, details, created_at)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8::timestamp AT TIME ZONE 'UTC')"},
     {3, 4, 5},
     {},
     {3, 4, 5},
     "SELECT COUNT(*)::text, COALESCE(SUM(bet_amount::numeric), 0)::text, COALESCE(SUM(winnings::numeric), 0)::text,"
     " COALESCE(SUM(balance_after::numeric), 0)::text FROM plays"},
    {"pending_plays", "SELECT session_id, username, game_type, bet_amount, details, created_at FROM pending_plays",
     {"INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details, created_at)"
      " VALUES ($1, $2, $3, $4, $5, $6::timestamp AT TIME ZONE 'UTC')"},
     {3},
     {},
     {3},
     "SELECT COUNT(*)::text, COALESCE(SUM(bet_amount::numeric), 0)::text FROM pending_plays"},
    {"opening_balances", "SELECT username, balance, recorded_at FROM opening_balances",
     {"INSERT INTO opening_balances (username, balance, recorded_at)"
      " VALUES ($1, $2, $3::timestamp AT TIME ZONE 'UTC')"},
     {1},
     {},
     {1},
     "SELECT COUNT(*)::text, COALESCE(SUM(balance::numeric), 0)::text FROM opening_balances"},
    // The seed pairs keep their ids (plays point at them) and their secrets:
    // a player's current pair goes on where it was, and revealed ones stay
    // checkable.
    {"fair_seeds",
     "SELECT id, username, server_seed, commitment, client_seed, next_nonce, revealed_at, created_at FROM fair_seeds",
     {"INSERT INTO fair_seeds (id, username, server_seed, commitment, client_seed, next_nonce, revealed_at, created_at)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp AT TIME ZONE 'UTC', $8::timestamp AT TIME ZONE 'UTC')"},
     {0, 5},
     {},
     {0, 5},
     "SELECT COUNT(*)::text, COALESCE(SUM(id::numeric), 0)::text, COALESCE(SUM(next_nonce::numeric), 0)::text"
     " FROM fair_seeds"},
    {"fair_plays", "SELECT session_id, seed_id, nonce, game_type FROM fair_plays",
     {"INSERT INTO fair_plays (session_id, seed_id, nonce, game_type) VALUES ($1, $2, $3, $4)"},
     {1, 2},
     {},
     {1, 2},
     "SELECT COUNT(*)::text, COALESCE(SUM(seed_id::numeric), 0)::text, COALESCE(SUM(nonce::numeric), 0)::text"
     " FROM fair_plays"},
}};

// New seed pairs are numbered after the copied ones.
constexpr db::Sql kContinueSeedIds{
    "SELECT setval(pg_get_serial_sequence('fair_seeds', 'id'), COALESCE(MAX(id), 0) + 1, false) FROM fair_seeds"};

// SQLite's storage class picks the alternative: INTEGER, NULL and FLOAT map directly, while TEXT
// and anything else are read as a string.
db::Value value_of(const SQLite::Column& c) {
    switch (c.getType()) {
        case SQLITE_INTEGER:
            return c.getInt64();
        case SQLITE_NULL:
            return std::monostate{};
        case SQLITE_FLOAT:
            return c.getDouble();
        default:
            return c.getString();
    }
}

// True when sqlite_master lists a table of that name, that is, when the query yields a row.
bool has_table(SQLite::Database& file, const char* name) {
    SQLite::Statement q(file, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    q.bind(1, name);
    return q.executeStep();
}

// Copies one table; returns the rows copied, and the file's totals in `sums`
// (row count first).
std::expected<std::size_t, std::string> copy_table(SQLite::Database& file, db::Backend& target, const Table& t,
                                                   std::vector<std::string>& sums) {
    // One running total per summed column; rows counts from 1, so error messages give the row
    // number as a person would count it.
    std::vector<Wide> totals(t.summed.size(), 0);
    std::size_t rows = 0;
    SQLite::Statement q(file, t.select);
    const int columns = q.getColumnCount();
    std::vector<db::Value> values;
    while (q.executeStep()) {
        ++rows;
        values.clear();
        for (int c = 0; c < columns; ++c) values.push_back(value_of(q.getColumn(c)));
        // Runs before summing and before the insert, so text or a real where a whole number
        // belongs stops the copy, naming the table, the row and the column.
        for (int c : t.integers) {
            const bool null_ok = std::find(t.nullable.begin(), t.nullable.end(), c) != t.nullable.end();
            const auto& v = values[static_cast<std::size_t>(c)];
            if (std::holds_alternative<std::int64_t>(v) || (null_ok && std::holds_alternative<std::monostate>(v))) {
                continue;
            }
            return std::unexpected(fmt::format("{} row {}: {} is not a whole number; repair the file first", t.name,
                                               rows, q.getColumnName(c)));
        }
        for (std::size_t i = 0; i < t.summed.size(); ++i) {
            totals[i] += std::get<std::int64_t>(values[static_cast<std::size_t>(t.summed[i])]);
        }
        if (auto r = target.run(t.insert, values); !r) {
            return std::unexpected(fmt::format("{} row {}: {}", t.name, rows, r.error().message));
        }
    }
    // Row count first, then the sums, matching the column order of the table's totals query.
    sums = {std::to_string(rows)};
    for (Wide w : totals) sums.push_back(wide_text(w));
    return rows;
}

std::expected<MigrationReport, std::string> copy_all(SQLite::Database& file, db::Backend& target) {
    constexpr db::Sql kRowsInTarget{
        "SELECT (SELECT COUNT(*) FROM users) + (SELECT COUNT(*) FROM plays)"
        " + (SELECT COUNT(*) FROM pending_plays) + (SELECT COUNT(*) FROM opening_balances)"
        " + (SELECT COUNT(*) FROM fair_seeds) + (SELECT COUNT(*) FROM fair_plays)"};
    auto present = target.run(kRowsInTarget, {});
    if (!present) return std::unexpected(present.error().message);
    // value_or(1) treats a count that cannot be read as a whole number as a non-empty target.
    if (present->integer(0, 0).value_or(1) != 0) {
        return std::unexpected(fmt::format(
            "the target ledger is not empty ({} rows); migrate only into a new database", present->text(0, 0)));
    }
    MigrationReport report;
    // Pointers into the report in kTables order, so one loop fills whichever count belongs to each
    // table.
    std::size_t* counts[] = {&report.users,           &report.plays,      &report.pending_plays,
                             &report.opening_balances, &report.seed_pairs, &report.fair_plays};
    for (std::size_t i = 0; i < kTables.size(); ++i) {
        const Table& t = kTables[i];
        if (!has_table(file, t.name)) {
            // users, plays and pending_plays are required; if one of the later three tables is
            // missing, it is skipped and its count is left as the report holds it.
            if (i < 3) return std::unexpected(fmt::format("not a ledger: it has no {} table", t.name));
            continue;
        }
        std::vector<std::string> from_file;
        auto copied = copy_table(file, target, t, from_file);
        if (!copied) return std::unexpected(copied.error());
        *counts[i] = *copied;
        auto in_target = target.run(db::Sql{t.totals}, {});
        if (!in_target) return std::unexpected(in_target.error().message);
        for (std::size_t c = 0; c < from_file.size(); ++c) {
            // The comparison is exact text: if the file's bet_amount sums to 1500, PostgreSQL's
            // numeric sum must also read "1500".
            if (in_target->text(0, c) != from_file[c]) {
                return std::unexpected(fmt::format("{}: the copy does not add up ({} in the file, {} copied)", t.name,
                                                   from_file[c], in_target->text(0, c)));
            }
        }
    }
    // setval with false makes the given value the next generated id: with copied ids up to 42 the
    // next pair gets 43, and with no rows it gets 1.
    if (auto ids = target.run(kContinueSeedIds, {}); !ids) return std::unexpected(ids.error().message);
    return report;
}

}  // namespace

std::expected<MigrationReport, std::string> migrate_ledger(const std::filesystem::path& from, std::string_view to) {
    if (!db::postgres::is_uri(to)) return std::unexpected(std::string("--to must be a postgresql:// URI"));
    // Only the masked form of the URI goes into messages.
    const std::string shown = db::postgres::masked(to);
    try {
        std::error_code ec;
        // The error_code overload turns a failure to inspect the path into the same "no ledger
        // file" answer instead of an exception.
        if (!std::filesystem::is_regular_file(from, ec)) {
            return std::unexpected(fmt::format("no ledger file at {}", from.string()));
        }
        SQLite::Database file(from.string(), SQLite::OPEN_READONLY);
        // Waits up to 5000 ms for a lock held by another process before a read fails.
        file.setBusyTimeout(5000);
        auto target = db::open_postgres(to);
        if (!target) return std::unexpected(fmt::format("{}: {}", shown, target.error().message));
        if (auto schema = (*target)->create_schema(); !schema) {
            return std::unexpected(fmt::format("{}: {}", shown, schema.error().message));
        }
        // One read snapshot of the file, one transaction on the target: a
        // failure anywhere leaves the target as it was.
        file.exec("BEGIN");
        if (auto began = (*target)->begin(); !began) return std::unexpected(began.error().message);
        auto report = copy_all(file, **target);
        if (!report) {
            (*target)->rollback();
            return report;
        }
        if (auto committed = (*target)->commit(); !committed) {
            return std::unexpected(fmt::format("{}: {}", shown, committed.error().message));
        }
        return report;
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{}: {}", from.string(), e.what()));
    }
}

// On success, prints a one-line summary with the target masked and returns 0; otherwise prints the
// error on stderr and returns 1.
int migrate_ledger_command(const std::string& from, const std::string& to) {
    const auto report = migrate_ledger(from, to);
    if (!report) {
        fmt::print(stderr, "migrate-ledger: {}\n", report.error());
        return 1;
    }
    fmt::print("Copied {} users, {} plays, {} pending plays, {} opening balances, {} seed pairs and {} fair plays"
               " from {} to {}\n",
               report->users, report->plays, report->pending_plays, report->opening_balances, report->seed_pairs,
               report->fair_plays, from,
               vantor_bet::server::database::postgres::masked(to));
    return 0;
}

}  // namespace vantor_bet::bin::server
