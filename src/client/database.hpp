// The client's store: remembered hosts, the key fingerprint pinned for each
// address, and the login secret saved for each server key, in one SQLite file.
//
// Tables (created by init_db, never altered):
//   hosts(host TEXT PRIMARY KEY, last_used DATETIME DEFAULT CURRENT_TIMESTAMP,
//         fingerprint TEXT)                -- one row per address "host:port"
//   credentials(fingerprint TEXT PRIMARY KEY, username TEXT NOT NULL,
//               password TEXT NOT NULL)    -- one row per server key
//
// Credentials are keyed by the server key's fingerprint, not by the address:
// one server reached under two addresses shares one set. The password column
// holds the login secret sealed for this user on this machine (see
// secret_box.hpp); a value written in clear by an earlier version still reads
// back as stored.
//
// All functions run on the caller's thread over one open connection; no
// SQLite exception escapes. Every value is bound as a parameter.
#pragma once

#include <SQLiteCpp/Database.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor_bet::client::database {

// A failed store operation; the message is SQLite's (or the sealing layer's)
// text, fit to show to the user as it is.
struct StoreError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
};

// (address, optional pinned fingerprint); same shape as ui::HostEntry.
using HostEntry = std::pair<std::string, std::optional<std::string>>;

struct Credentials {
  std::string username;
  std::string password;  // the login secret the client sends, unsealed
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct ForgetOutcome {
  // Addresses that still carry the forgotten address's fingerprint, most
  // recently used first. Non-empty means the credentials were kept.
  std::vector<std::string> other_hosts;
  // True when the credentials for that fingerprint were deleted (also when
  // there was no row to delete).
  bool credentials_removed = false;
  friend bool operator==(const ForgetOutcome&, const ForgetOutcome&) = default;
};

// Opens (creating when missing) the store at `path` for reading and writing.
// URI file names ("file:...") are accepted; SQLite's per-connection mutex is
// off (the store is used from one thread); a statement waits up to 5000 ms
// for another process's lock.
[[nodiscard]] std::expected<SQLite::Database, StoreError> open_db(const std::string& path);

// Creates the two tables when missing (hosts first); existing rows stay.
[[nodiscard]] std::expected<void, StoreError> init_db(SQLite::Database& db);

// Inserts the address, or marks an existing one as used now. The pinned
// fingerprint is untouched. Failures are ignored (the caller has no use for
// them: the connection already stands).
void save_host(SQLite::Database& db, std::string_view host);

// The most recently used address; none for an empty table or a failing query.
[[nodiscard]] std::optional<std::string> get_last_host(SQLite::Database& db);

// Every remembered address with its pin, newest first. Unreadable rows are
// skipped; a failing query gives what was read so far.
[[nodiscard]] std::vector<HostEntry> get_all_hosts(SQLite::Database& db);

// The fingerprint pinned for the address. No row, a NULL fingerprint and any
// store failure all give none.
[[nodiscard]] std::optional<std::string> get_fingerprint(SQLite::Database& db,
                                                         std::string_view host);

// Pins a fingerprint for the address, creating its row when missing (an
// existing row keeps its last_used). Two statements, no transaction; the
// first failure is returned.
[[nodiscard]] std::expected<void, StoreError> save_fingerprint(SQLite::Database& db,
                                                               std::string_view host,
                                                               std::string_view fingerprint);

// Addresses pinned to the fingerprint, newest first.
[[nodiscard]] std::vector<std::string> hosts_with_fingerprint(SQLite::Database& db,
                                                              std::string_view fingerprint);

// The credentials saved for a server key, the login secret unsealed. None when
// there is no row, the query fails, or a sealed secret cannot be unsealed
// (another user or machine, a lost key file, a damaged value): never garbage.
[[nodiscard]] std::optional<Credentials> get_credentials(SQLite::Database& db,
                                                         std::string_view fingerprint);

// Seals the login secret and saves it with the user name for the server key,
// replacing what was saved for that key before. If the secret cannot be sealed
// nothing is written and the error says why: a secret never goes to disk in
// clear.
[[nodiscard]] std::expected<void, StoreError> save_credentials(SQLite::Database& db,
                                                               std::string_view fingerprint,
                                                               std::string_view username,
                                                               std::string_view password);

// Forgets an address: deletes its row, and the credentials for its key unless
// another address still carries that key. A failure after the row was deleted
// leaves the address forgotten and its credentials in place.
[[nodiscard]] std::expected<ForgetOutcome, StoreError> forget_host(SQLite::Database& db,
                                                                   std::string_view host);

}  // namespace vantor_bet::client::database
