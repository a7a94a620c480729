/*
 * Checks that the ledger is a PostgreSQL one, opens a connection to it, reads the lease listing
 * and prints it. `format_instances` builds the text: a heading, then either a line saying no lease
 * is held or an aligned table, then a line for reservations that no lease covers.
 */
#include "bin/server/instances.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "bin/server/console.hpp"

namespace vantor_bet::bin::server {

namespace db = vantor_bet::server::database;
namespace leases = vantor_bet::server::leases;

namespace {

constexpr std::size_t kColumns = 7;
using Row = std::array<std::string, kColumns>;

// Works in two passes. The first finds the widest cell of each column, and the second pads each
// cell to that width with two spaces between columns. For example, with a widest cell of 8 in the
// first column, "a" becomes "a" plus 7 spaces.
std::string table(const std::vector<Row>& rows) {
    std::array<std::size_t, kColumns> width{};
    for (const auto& r : rows)
        for (std::size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], r[c].size());
    std::string out;
    for (const auto& r : rows) {
        std::string line;
        for (std::size_t c = 0; c < kColumns; ++c) {
            if (c > 0) line += "  ";
            line += r[c] + std::string(width[c] - r[c].size(), ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace

std::string format_instances(const leases::Listing& listing, const db::Location& ledger) {
    std::string out = fmt::format("Server instances on {}\n", escape_for_console(ledger.shown()));
    // The heading naming the ledger is printed even when no instance holds a lease.
    if (listing.instances.empty()) {
        out += "No instance holds a lease.\n";
    } else {
        std::vector<Row> rows;
        // The header is the first row, so column widths also fit the header text.
        rows.push_back({"instance", "address", "started", "last renewal", "lease", "open reservations",
                        "stakes"});
        for (const auto& i : listing.instances) {
            rows.push_back({escape_for_console(i.instance_id), escape_for_console(i.address), i.started_at,
                            fmt::format("{} ({} s ago)", i.renewed_at, i.seconds_since_renewal),
                            fmt::format("{} s, {}", i.lease_seconds, i.lapsed ? "LAPSED" : "live"),
                            std::to_string(i.open_reservations), fmt::format("{} Kr", i.open_stakes)});
        }
        out += table(rows);
    }
    // This line is printed whether or not any instance holds a lease.
    if (listing.unheld_reservations > 0) {
        out += fmt::format(
            "Open reservations no lease covers: {} ({} Kr); the next instance to start or sweep "
            "recovers them\n",
            listing.unheld_reservations, listing.unheld_stakes);
    }
    return out;
}

int instances_command(const db::Location& ledger) {
    const auto shown = escape_for_console(ledger.shown());
    if (!ledger.is_postgres()) {
        fmt::print(stderr,
                   "{} is a ledger file: it has one server and keeps no instance leases (give a "
                   "postgresql:// URI)\n",
                   shown);
        // A file ledger exits with 2, the same status as a read failure.
        return 2;
    }
    auto conn = db::Connection::open(ledger);
    if (!conn) {
        fmt::print(stderr, "cannot read {}: {}\n", shown, escape_for_console(conn.error().message));
        return 2;
    }
    auto listing = leases::list(*conn);
    if (!listing) {
        fmt::print(stderr, "cannot read {}: {}\n", shown, escape_for_console(listing.error().message));
        return 2;
    }
    fmt::print("{}", format_instances(*listing, ledger));
    // Flushes so the listing has been written out before the status is returned.
    std::fflush(stdout);
    return 0;
}

}  // namespace vantor_bet::bin::server
