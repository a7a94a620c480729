// The ledger audit: proves from the ledger file alone that no Kr was created
// or lost.
//
// For every user, with S = the opening balance recorded for the account (1000
// when none is recorded):
//   balance = S + sum(winnings - bet_amount) over the user's plays
//               - sum(bet_amount) over the user's pending plays
// and the balance is not negative. Every session id, settled or pending, is
// the lower-case text of a version 4 UUID and is never both pending and
// settled; amounts are never negative; no play belongs to an unknown user.
//
// Accounts from elsewhere (no account number, or a password still kept in
// clear) with no recorded opening balance may have started with another
// balance: their offset from the formula is reported as the start balance it
// implies, not as a fault. Once such an account's password is hashed, the
// opening balance its books implied is recorded and it is audited exactly;
// an account made here always has one recorded, so its faults are never
// taken for a legacy start.
//
// The audit reads one consistent snapshot and never writes: a file is opened
// read-only and a PostgreSQL ledger read in a read-only transaction, so it may
// run beside live servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/database.hpp"

namespace vantor_bet::server::database {
class Backend;
}  // namespace vantor_bet::server::database

namespace vantor_bet::bin::server {

// An account that predates account numbers or bcrypt, with the start balance
// its books imply.
struct LegacyAccount {
    std::string username;
    std::int64_t implied_start = 0;
};

struct AuditReport {
    std::size_t users = 0;
    std::size_t plays = 0;
    std::size_t pending_plays = 0;
    std::int64_t total_balance = 0;   // saturating: a report, not a check
    std::int64_t pending_stakes = 0;  // saturating
    std::vector<LegacyAccount> legacy;
    // One line per fault found, in a stable order (by check, then by name).
    std::vector<std::string> discrepancies;

    [[nodiscard]] bool consistent() const { return discrepancies.empty(); }
};

// Audits an open ledger inside one read-only snapshot. Errors: the store's
// message, e.g. for a file that is not a ledger.
[[nodiscard]] std::expected<AuditReport, std::string> audit_ledger(
    vantor_bet::server::database::Backend& ledger);

// Opens the ledger read-only (a file is never created) and audits it.
[[nodiscard]] std::expected<AuditReport, std::string> audit_ledger_file(
    const vantor_bet::server::database::Location& ledger);

// What was checked, every legacy account and every discrepancy, one line each,
// ending with the verdict line. Names from the file are printed with control
// characters escaped, so a user name can never drive the operator's terminal.
[[nodiscard]] std::string format_report(const AuditReport& report);

// `server audit --db PATH|URI`: prints the report to standard output (errors
// to standard error; a URI's password never) and returns the exit status:
// 0 consistent, 1 discrepancies found, 2 the ledger could not be read.
int audit_command(const vantor_bet::server::database::Location& ledger);

// 36 characters, lower-case hex in 8-4-4-4-12 groups, version nibble 4 and
// variant bits 10.
[[nodiscard]] bool is_session_id(std::string_view text);

}  // namespace vantor_bet::bin::server
