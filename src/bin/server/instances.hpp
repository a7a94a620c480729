// `server instances --db URI`: the server instances sharing a PostgreSQL
// ledger, as their leases show them: each instance's id, the address it
// serves, when it started and last renewed its lease (by the database's
// clock), whether that lease has lapsed, and the games it holds open. Open
// games that no lease covers are counted apart (the next instance to start
// or sweep recovers them).
//
// The ledger is read in one read-only snapshot beside the live instances.
#pragma once

#include <string>

#include "server/database.hpp"
#include "server/leases.hpp"

namespace vantor_bet::bin::server {

// The listing as the command prints it; text from the ledger escaped for the
// terminal, a URI's password masked.
[[nodiscard]] std::string format_instances(const vantor_bet::server::leases::Listing& listing,
                                           const vantor_bet::server::database::Location& ledger);

// The command: the listing on standard output and exit status 0; 2 with a
// message on standard error when the ledger cannot be read or is a file (a
// ledger file has one server and keeps no leases).
int instances_command(const vantor_bet::server::database::Location& ledger);

}  // namespace vantor_bet::bin::server
