// The outcomes this client was shown, kept in its store until the seed pair
// they were drawn from is revealed and they have been checked:
//
//   fair_outcomes(host, username, session_id, game, outcome, recorded_at,
//                 PRIMARY KEY (host, username, session_id))
//
// A later outcome of the same play (a blackjack hand as more cards show)
// replaces the earlier one. No SQLite exception escapes; every value is bound
// as a parameter.
#pragma once

#include <SQLiteCpp/Database.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/database.hpp"
#include "client/fair_check.hpp"

namespace vantor_bet::client::fair_store {

// Creates the table when missing.
[[nodiscard]] std::expected<void, database::StoreError> init(SQLite::Database& db);

[[nodiscard]] std::expected<void, database::StoreError> record(SQLite::Database& db,
                                                               std::string_view host,
                                                               std::string_view username,
                                                               const fair_check::Recorded& play);

// Every outcome recorded for the user on the host and not yet checked, oldest
// first.
[[nodiscard]] std::expected<std::vector<fair_check::Recorded>, database::StoreError> pending(
    SQLite::Database& db, std::string_view host, std::string_view username);

// Drops checked outcomes.
[[nodiscard]] std::expected<void, database::StoreError> forget(
    SQLite::Database& db, std::string_view host, std::string_view username,
    std::span<const fair_check::Recorded> plays);

}  // namespace vantor_bet::client::fair_store
