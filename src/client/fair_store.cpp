/*
 * Stores outcomes per host and user in an SQLite table so they can be checked later. init creates
 * the table and must run before the other three functions, since none of them creates it. record
 * inserts a play or overwrites an existing one, pending reads back what is still stored, and
 * forget deletes checked plays. Each function runs its work through guarded, so a std::exception
 * thrown by SQLiteCpp comes back as a StoreError.
 */
#include "client/fair_store.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <exception>

namespace vantor_bet::client::fair_store {
namespace {

using database::StoreError;

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS fair_outcomes (\n"
    "            host TEXT NOT NULL,\n"
    "            username TEXT NOT NULL,\n"
    "            session_id TEXT NOT NULL,\n"
    "            game TEXT NOT NULL,\n"
    "            outcome TEXT NOT NULL,\n"
    "            recorded_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "            PRIMARY KEY (host, username, session_id)\n"
    "        )";
// When the same (host, username, session_id) is recorded again, only the outcome changes. Game and
// recorded_at keep their first values, so a hand recorded again keeps its place in the pending
// order.
constexpr const char* kRecord =
    "INSERT INTO fair_outcomes (host, username, session_id, game, outcome)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "         ON CONFLICT (host, username, session_id) DO UPDATE SET outcome = ?5";
// CURRENT_TIMESTAMP has one-second resolution, so rowid breaks ties between plays recorded in the
// same second.
constexpr const char* kPending =
    "SELECT session_id, game, outcome FROM fair_outcomes\n"
    "         WHERE host = ?1 AND username = ?2 ORDER BY recorded_at, rowid";
constexpr const char* kForget =
    "DELETE FROM fair_outcomes WHERE host = ?1 AND username = ?2 AND session_id = ?3";

// Runs body and returns its expected result; a thrown std::exception becomes an unexpected
// StoreError carrying what(). Exceptions not derived from std::exception are not caught here.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(StoreError{e.what()});
    }
}

}  // namespace

std::expected<void, StoreError> init(SQLite::Database& db) {
    return guarded([&]() -> std::expected<void, StoreError> {
        db.exec(kCreate);
        return {};
    });
}

std::expected<void, StoreError> record(SQLite::Database& db, std::string_view host,
                                       std::string_view username,
                                       const fair_check::Recorded& play) {
    return guarded([&]() -> std::expected<void, StoreError> {
        SQLite::Statement s(db, kRecord);
        s.bind(1, std::string(host));
        s.bind(2, std::string(username));
        s.bind(3, play.session_id);
        s.bind(4, play.game);
        s.bind(5, play.outcome);
        s.exec();
        return {};
    });
}

std::expected<std::vector<fair_check::Recorded>, StoreError> pending(SQLite::Database& db,
                                                                     std::string_view host,
                                                                     std::string_view username) {
    return guarded([&]() -> std::expected<std::vector<fair_check::Recorded>, StoreError> {
        SQLite::Statement s(db, kPending);
        s.bind(1, std::string(host));
        s.bind(2, std::string(username));
        std::vector<fair_check::Recorded> out;
        while (s.executeStep()) {
            out.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                           s.getColumn(2).getString()});
        }
        return out;
    });
}

std::expected<void, StoreError> forget(SQLite::Database& db, std::string_view host,
                                       std::string_view username,
                                       std::span<const fair_check::Recorded> plays) {
    return guarded([&]() -> std::expected<void, StoreError> {
        // All deletions share one transaction. If any exec throws before commit, the Transaction
        // is destroyed uncommitted and rolls back, so either every listed play is removed or none
        // is. An empty span commits an empty transaction.
        SQLite::Transaction txn(db);
        SQLite::Statement s(db, kForget);
        for (const auto& play : plays) {
            s.bind(1, std::string(host));
            s.bind(2, std::string(username));
            s.bind(3, play.session_id);
            s.exec();
            // reset lets the same prepared statement run again for the next play; all three values
            // are bound afresh on each pass.
            s.reset();
        }
        txn.commit();
        return {};
    });
}

}  // namespace vantor_bet::client::fair_store
