/*
 * Checks that the ledger balances. It reads opening balances, users, plays and pending plays into
 * one `Books` entry per user name, all inside one read snapshot. It then checks each user's
 * balance against opening + net − pending stakes, and checks session ids for overlap and format.
 * Openings are read before users because an account is only legacy when it has no recorded
 * opening. Faults go into per-check lists and are joined at the end. Any store error is thrown and
 * becomes the error string returned by `audit_ledger`.
 */
#include "bin/server/audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <stdexcept>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "protocol.hpp"
#include "server/database.hpp"
#include "server/database/backend.hpp"

namespace vantor_bet::bin::server {
namespace {

// Sums of 64-bit amounts over many plays can leave the 64-bit range; the
// books are kept in 128 bits and only the report saturates.
__extension__ using Wide = __int128;

namespace db = vantor_bet::server::database;
using Row = std::span<const db::Value>;
constexpr std::int64_t kStart = vantor_bet::server::database::kStartingBalance;

// A total above the 64-bit maximum is reported as that maximum, and one below the minimum as the
// minimum.
std::int64_t saturate(Wide v) {
    constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
    constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

std::string wide_text(Wide v) {
    if (v == 0) return "0";
    bool negative = v < 0;
    std::string digits;
    // Digits are built least significant first. Each remainder's absolute value is taken instead
    // of negating `v`, so the most negative 128-bit value never overflows. For example, -42 gives
    // remainders -2 and -4, the string "24-", reversed to "-42".
    while (v != 0) {
        int d = static_cast<int>(v % 10);
        digits.push_back(static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    if (negative) digits.push_back('-');
    return {digits.rbegin(), digits.rend()};
}

// Text from the file, safe on a terminal: lenient UTF-8, with C0, DEL, C1 and
// the backslash escaped.
std::string printable(std::string_view raw) {
    std::string text = protocol::decode_lossy(raw);
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        auto step = protocol::decode_utf8_step(std::string_view(text).substr(i));
        char32_t cp = step.code_point;
        if (cp == U'\\' || cp == U'"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
            out.append(text, i, step.length);
        }
        i += step.length;
    }
    out.push_back('"');
    return out;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// A column that must hold a whole number; none for NULL, text, real or blob.
std::optional<std::int64_t> integer(const db::Value& v) {
    // Only the integer alternative counts; a real 5.0 gives none.
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    return std::nullopt;
}

std::string text(const db::Value& v) {
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    // NULL, real and blob all give the same empty text, so rows keyed by such values share one
    // `Books` entry.
    return {};
}

bool is_null(const db::Value& v) { return std::holds_alternative<std::monostate>(v); }

// Runs a read and hands each row on; a failure ends the audit with its message.
void each(db::Backend& ledger, const db::Sql& sql, const std::function<void(Row)>& visit) {
    auto done = ledger.each(sql, {}, visit);
    if (!done) throw std::runtime_error(done.error().message);
}

struct Books {
    bool known = false;  // has a row in users
    bool legacy = false;
    // Outer none: no opening recorded. Inner none: a row is recorded but its value is not a whole
    // number.
    std::optional<std::optional<std::int64_t>> opening;  // recorded; inner none: not a whole number
    std::optional<std::int64_t> balance;
    Wide net = 0;      // winnings - bets over settled plays
    Wide pending = 0;  // stakes of open plays
    std::size_t plays = 0;
    std::size_t pending_plays = 0;
};

// Faults by check, each list in name order; joined at the end so the report
// reads check by check.
struct Faults {
    std::vector<std::string> balance;
    std::vector<std::string> negative;
    std::vector<std::string> owner;
    std::vector<std::string> amount;
    std::vector<std::string> both;
    std::vector<std::string> format;
};

// A read transaction over the whole audit: one snapshot, even beside live
// servers. Ended by rollback; nothing was written.
class ReadSnapshot {
  public:
    explicit ReadSnapshot(db::Backend& ledger) : ledger_(ledger) {
        // If `begin` fails, the constructor throws and the destructor never runs, so no rollback
        // is issued.
        if (auto began = ledger_.begin(db::Intent::Snapshot); !began)
            throw std::runtime_error(began.error().message);
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    // Rolling back on destruction ends the read transaction both on normal return and when a check
    // throws.
    ~ReadSnapshot() { ledger_.rollback(); }

  private:
    db::Backend& ledger_;
};

// Opening balances are recorded for accounts made or first hashed since the
// table exists; older ledger files have none.
void read_openings(db::Backend& ledger, std::map<std::string, Books>& books) {
    // The first statement uses SQLite's catalogue and the second PostgreSQL's `to_regclass`.
    // Either one returns a row only when the table exists.
    constexpr db::Sql kHasTable{
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'opening_balances'",
        "SELECT 1 WHERE to_regclass('opening_balances') IS NOT NULL"};
    auto present = ledger.run(kHasTable, {});
    if (!present) throw std::runtime_error(present.error().message);
    // With no such table, every account is audited from `kStart` or treated as legacy.
    if (present->empty()) return;
    each(ledger, db::Sql{"SELECT username, balance FROM opening_balances"},
         [&](Row r) { books[text(r[0])].opening = integer(r[1]); });
}

void read_users(db::Backend& ledger, std::map<std::string, Books>& books) {
    each(ledger, db::Sql{"SELECT username, hashed_password, account_id, balance FROM users"}, [&](Row r) {
        Books& b = books[text(r[0])];
        b.known = true;
        const std::string stored = text(r[1]);
        // Only an account with no recorded opening may be from elsewhere.
        b.legacy = !b.opening && (is_null(r[2]) || !stored.starts_with("$2"));
        b.balance = integer(r[3]);
    });
}

void check_amount(Faults& faults, std::string_view table, const std::string& session,
                  std::string_view column, std::optional<std::int64_t> value) {
    if (!value)
        faults.amount.push_back(
            fmt::format("{} {}: {} is not a whole number", table, printable(session), column));
    else if (*value < 0)
        faults.amount.push_back(
            fmt::format("{} {}: negative {} {}", table, printable(session), column, *value));
}

void read_plays(db::Backend& ledger, std::map<std::string, Books>& books,
                std::vector<std::string>& ids, Faults& faults, AuditReport& report) {
    each(ledger, db::Sql{"SELECT session_id, username, bet_amount, winnings FROM plays"}, [&](Row r) {
        std::string session = text(r[0]);
        Books& b = books[text(r[1])];
        auto bet = integer(r[2]);
        auto won = integer(r[3]);
        check_amount(faults, "play", session, "bet_amount", bet);
        check_amount(faults, "play", session, "winnings", won);
        // A non-integer amount is reported by `check_amount` and counted as 0 here. The 128-bit
        // sum cannot overflow over many plays.
        b.net += Wide{won.value_or(0)} - Wide{bet.value_or(0)};
        ++b.plays;
        ++report.plays;
        ids.push_back(std::move(session));
    });
}

void read_pending(db::Backend& ledger, std::map<std::string, Books>& books,
                  std::vector<std::string>& ids, Faults& faults, AuditReport& report) {
    Wide stakes = 0;
    each(ledger, db::Sql{"SELECT session_id, username, bet_amount FROM pending_plays"}, [&](Row r) {
        std::string session = text(r[0]);
        Books& b = books[text(r[1])];
        auto bet = integer(r[2]);
        check_amount(faults, "pending play", session, "bet_amount", bet);
        b.pending += bet.value_or(0);
        stakes += bet.value_or(0);
        ++b.pending_plays;
        ++report.pending_plays;
        ids.push_back(std::move(session));
    });
    // Only the report's total saturates; the per-user `pending` stays wide for the balance check.
    report.pending_stakes = saturate(stakes);
}

void check_users(const std::map<std::string, Books>& books, Faults& faults, AuditReport& report) {
    Wide total = 0;
    for (const auto& [name, b] : books) {
        // Rows whose user has no `users` row are reported once per name, with counts, and skipped.
        if (!b.known) {
            faults.owner.push_back(
                fmt::format("unknown user {}: {} and {} belong to no account", printable(name),
                            plural(b.plays, "play", "plays"),
                            plural(b.pending_plays, "pending play", "pending plays")));
            continue;
        }
        ++report.users;
        if (!b.balance) {
            faults.balance.push_back(
                fmt::format("user {}: balance is not a whole number", printable(name)));
            // A balance that is not a whole number is left out of `total` and out of the formula
            // check.
            continue;
        }
        total += *b.balance;
        // A negative balance is reported, yet still checked against the formula below, so one user
        // can appear under both checks.
        if (*b.balance < 0)
            faults.negative.push_back(
                fmt::format("user {}: negative balance {}", printable(name), *b.balance));
        if (b.opening && !*b.opening) {
            faults.balance.push_back(
                fmt::format("user {}: opening balance is not a whole number", printable(name)));
            continue;
        }
        const std::int64_t start = b.opening ? **b.opening : kStart;
        // With opening 1000, one play betting 100 and winning 250 (net 150), and one pending stake
        // of 50, the expected balance is 1000 + 150 − 50 = 1100.
        Wide expected = Wide{start} + b.net - b.pending;
        if (*b.balance == expected) continue;
        if (b.legacy) {
            // The implied start solves the formula for S. Balance 600, net 150 and pending 50 give
            // 600 − 150 + 50 = 500.
            report.legacy.push_back({name, saturate(Wide{*b.balance} - b.net + b.pending)});
            continue;
        }
        faults.balance.push_back(fmt::format(
            "user {}: balance {}, expected {} ({} + net {} over {} - {} staked in {}), off by {}",
            printable(name), *b.balance, wide_text(expected), start, wide_text(b.net),
            plural(b.plays, "play", "plays"), wide_text(b.pending),
            plural(b.pending_plays, "pending play", "pending plays"),
            wide_text(Wide{*b.balance} - expected)));
    }
    report.total_balance = saturate(total);
}

void check_sessions(db::Backend& ledger, std::vector<std::string>& ids, Faults& faults) {
    // The query finds sessions present in both tables; ORDER BY keeps these faults in a stable
    // order.
    each(ledger,
         db::Sql{"SELECT session_id FROM pending_plays"
                 " WHERE session_id IN (SELECT session_id FROM plays) ORDER BY session_id"},
         [&](Row r) {
             faults.both.push_back(
                 fmt::format("session {} is both pending and settled", printable(text(r[0]))));
         });
    // The ids from plays and pending plays are sorted and de-duplicated, so a repeated session id
    // is reported once, in order, under the format check.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const auto& id : ids)
        if (!is_session_id(id))
            faults.format.push_back(
                fmt::format("session id {} is not a lower-case version 4 UUID", printable(id)));
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool is_session_id(std::string_view text) {
    // Positions 8, 13, 18 and 23 must be dashes and the rest lower-case hex. Position 14 holds the
    // version nibble and position 19 the variant. For example, "…-4…-a…" passes, while an
    // upper-case "A" or a "c" at 19 fails.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

std::expected<AuditReport, std::string> audit_ledger(db::Backend& db) {
    try {
        ReadSnapshot snapshot(db);
        AuditReport report;
        Faults faults;
        std::map<std::string, Books> books;
        std::vector<std::string> ids;
        read_openings(db, books);
        read_users(db, books);
        read_plays(db, books, ids, faults, report);
        read_pending(db, books, ids, faults, report);
        check_users(books, faults, report);
        check_sessions(db, ids, faults);
        // The joining order fixes the report's order: balance, negative, owner, amount, both,
        // format.
        for (auto* list : {&faults.balance, &faults.negative, &faults.owner, &faults.amount,
                           &faults.both, &faults.format})
            for (auto& line : *list) report.discrepancies.push_back(std::move(line));
        return report;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<AuditReport, std::string> audit_ledger_file(const db::Location& ledger) {
    // The ledger is opened read-only, so a missing file is reported as an error rather than
    // created.
    auto backend = db::open_backend(ledger, /*read_only=*/true);
    if (!backend) return std::unexpected(backend.error().message);
    return audit_ledger(**backend);
}

std::string format_report(const AuditReport& r) {
    // The list of checks is printed in full whatever the outcome; legacy accounts, discrepancies
    // and the verdict follow.
    std::string out = fmt::format("checked {}, {} and {}\n", plural(r.users, "user", "users"),
                                  plural(r.plays, "play", "plays"),
                                  plural(r.pending_plays, "pending play", "pending plays"));
    out += fmt::format(
        "  every balance is its opening balance ({} unless recorded otherwise) + winnings - bets "
        "of its plays - stakes of its pending plays\n",
        kStart);
    out += "  no balance is negative\n";
    out += "  every play and pending play belongs to a user and has no negative amount\n";
    out += "  no session id is both pending and settled\n";
    out += "  every session id is a lower-case version 4 UUID\n";
    out += fmt::format("total balance {} Kr, pending stakes {} Kr\n", r.total_balance,
                       r.pending_stakes);
    for (const auto& a : r.legacy)
        out += fmt::format(
            "legacy account {}: start balance {} (earlier version; not a discrepancy)\n",
            printable(a.username), a.implied_start);
    for (const auto& d : r.discrepancies) out += fmt::format("DISCREPANCY {}\n", d);
    if (r.consistent())
        out += "ledger consistent\n";
    else
        out += fmt::format("ledger inconsistent: {}\n",
                           plural(r.discrepancies.size(), "discrepancy", "discrepancies"));
    return out;
}

int audit_command(const db::Location& ledger) {
    auto report = audit_ledger_file(ledger);
    if (!report) {
        // The location and the error are both passed through `printable`, so neither can send
        // control characters to the terminal.
        fmt::print(stderr, "cannot audit {}: {}\n", printable(ledger.shown()), printable(report.error()));
        return 2;
    }
    fmt::print("ledger {}\n{}", printable(ledger.shown()), format_report(*report));
    // Standard output is flushed before the status is returned.
    std::fflush(stdout);
    return report->consistent() ? 0 : 1;
}

}  // namespace vantor_bet::bin::server
