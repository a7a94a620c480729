/*
 * Keeps remembered addresses, the fingerprint pinned for each, and sealed login secrets in SQLite,
 * through fixed SQL texts whose values are all bound as parameters. open_db first creates a
 * missing file with owner-only mode and then opens it; init_db creates both tables and then hands
 * on to fair_store::init. Writers go through run, which turns any exception into a StoreError,
 * while readers swallow exceptions and return none or the rows read so far. Secrets are sealed
 * with the user key and a context naming the fingerprint, and get_credentials re-saves any clear
 * secret it reads.
 */
#include "client/database.hpp"

#include "client/fair_store.hpp"
#include "client/secret_box.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace vantor_bet::client::database {
namespace {

constexpr const char* kCreateHosts =
    "CREATE TABLE IF NOT EXISTS hosts (\n"
    "            host TEXT PRIMARY KEY,\n"
    "            last_used DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "            fingerprint TEXT\n"
    "        )";
constexpr const char* kCreateCredentials =
    "CREATE TABLE IF NOT EXISTS credentials (\n"
    "            fingerprint TEXT PRIMARY KEY,\n"
    "            username TEXT NOT NULL,\n"
    "            password TEXT NOT NULL\n"
    "        )";
// An upsert. A new address gets its default last_used; an existing one only has last_used
// refreshed, so its pinned fingerprint survives.
constexpr const char* kSaveHost =
    "INSERT INTO hosts (host) VALUES (?1)\n"
    "         ON CONFLICT(host) DO UPDATE SET last_used = CURRENT_TIMESTAMP";
constexpr const char* kLastHost = "SELECT host FROM hosts ORDER BY last_used DESC LIMIT 1";
constexpr const char* kAllHosts = "SELECT host, fingerprint FROM hosts ORDER BY last_used DESC";
constexpr const char* kGetFingerprint = "SELECT fingerprint FROM hosts WHERE host = ?1";
// Ignoring a conflict leaves an existing row, and its last_used, as it is. The update that follows
// then sets the fingerprint.
constexpr const char* kEnsureHost = "INSERT OR IGNORE INTO hosts (host) VALUES (?1)";
constexpr const char* kSetFingerprint = "UPDATE hosts SET fingerprint = ?2 WHERE host = ?1";
constexpr const char* kHostsWithFingerprint =
    "SELECT host FROM hosts WHERE fingerprint = ?1 ORDER BY last_used DESC";
constexpr const char* kGetCredentials =
    "SELECT username, password FROM credentials WHERE fingerprint = ?1";
// Replacing on the fingerprint key overwrites the whole earlier row for that server key.
constexpr const char* kSaveCredentials =
    "INSERT OR REPLACE INTO credentials (fingerprint, username, password)\n"
    "         VALUES (?1, ?2, ?3)";
constexpr const char* kDeleteHost = "DELETE FROM hosts WHERE host = ?1";
constexpr const char* kDeleteCredentials = "DELETE FROM credentials WHERE fingerprint = ?1";

// Handed to the Database constructor as the busy timeout.
constexpr int kBusyTimeoutMs = 5000;

// The sealed secret is bound to the row it is stored in, so a value copied to
// another server's row does not open there.
std::string seal_context(std::string_view fingerprint) {
  // For example, fingerprint "ab" gives "vantor-bet credentials ab"; unseal must be given the same
  // text.
  return "vantor-bet credentials " + std::string(fingerprint);
}

// Runs one statement with text parameters ?1, ?2, ... in order.
template <typename... Params>
std::expected<void, StoreError> run(SQLite::Database& db, const char* sql, const Params&... params) {
  try {
    SQLite::Statement statement(db, sql);
    // The counter starts at 0 and is pre-incremented, so the first value binds to ?1. With no
    // parameters the fold is empty and the counter goes unread. The comma fold binds left to
    // right.
    [[maybe_unused]] int index = 0;
    (statement.bind(++index, std::string(params)), ...);
    statement.exec();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(StoreError{e.what()});
  }
}

// A new store file is made readable by its owner alone before SQLite opens it, so no other
// user ever reads the saved logins; SQLite gives its journal the same mode. Names SQLite
// resolves itself (":memory:", "file:" URIs) are left to it.
std::expected<void, StoreError> create_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
  // O_EXCL makes the call fail with EEXIST when the file exists. An existing store therefore keeps
  // its mode and content, and only a new file is created with mode 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // An existing file is not an error. Any other errno is reported, read before any further call
  // could change it.
  if (errno == EEXIST) return {};
  return std::unexpected(StoreError{"unable to open database file: " + std::string(std::strerror(errno))});
}

}  // namespace

std::expected<SQLite::Database, StoreError> open_db(const std::string& path) {
  // A failure to create the file is returned before SQLite is tried.
  if (auto created = create_private(path); !created) return std::unexpected(created.error());
  try {
    return SQLite::Database(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
        kBusyTimeoutMs);
  } catch (const std::exception& e) {
    return std::unexpected(StoreError{e.what()});
  }
}

std::expected<void, StoreError> init_db(SQLite::Database& db) {
  // Tables are created in order, and the first failure stops the sequence before fair_store::init
  // runs.
  if (auto r = run(db, kCreateHosts); !r) return r;
  if (auto r = run(db, kCreateCredentials); !r) return r;
  return fair_store::init(db);
}

// The result is dropped, so a failed refresh leaves the last_used order unchanged.
void save_host(SQLite::Database& db, std::string_view host) { (void)run(db, kSaveHost, host); }

std::optional<std::string> get_last_host(SQLite::Database& db) {
  try {
    SQLite::Statement statement(db, kLastHost);
    // A NULL or non-text value gives none, the same as an empty table.
    if (statement.executeStep() && statement.getColumn(0).isText()) {
      return statement.getColumn(0).getString();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::vector<HostEntry> get_all_hosts(SQLite::Database& db) {
  std::vector<HostEntry> hosts;
  try {
    SQLite::Statement statement(db, kAllHosts);
    while (statement.executeStep()) {
      auto host = statement.getColumn(0);
      auto fingerprint = statement.getColumn(1);
      // A row is skipped when its host is not text or its fingerprint is neither NULL nor text.
      // Later rows are still read.
      if (!host.isText() || !(fingerprint.isNull() || fingerprint.isText())) continue;
      hosts.emplace_back(host.getString(), fingerprint.isNull()
                                               ? std::nullopt
                                               : std::optional<std::string>(fingerprint.getString()));
    }
  } catch (const std::exception&) {
  }
  return hosts;
}

std::optional<std::string> get_fingerprint(SQLite::Database& db, std::string_view host) {
  try {
    SQLite::Statement statement(db, kGetFingerprint);
    statement.bind(1, std::string(host));
    if (statement.executeStep() && statement.getColumn(0).isText()) {
      return statement.getColumn(0).getString();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::expected<void, StoreError> save_fingerprint(SQLite::Database& db, std::string_view host,
                                                 std::string_view fingerprint) {
  if (auto r = run(db, kEnsureHost, host); !r) return r;
  return run(db, kSetFingerprint, host, fingerprint);
}

std::vector<std::string> hosts_with_fingerprint(SQLite::Database& db, std::string_view fingerprint) {
  std::vector<std::string> hosts;
  try {
    SQLite::Statement statement(db, kHostsWithFingerprint);
    statement.bind(1, std::string(fingerprint));
    while (statement.executeStep()) {
      if (statement.getColumn(0).isText()) hosts.push_back(statement.getColumn(0).getString());
    }
  } catch (const std::exception&) {
  }
  return hosts;
}

std::optional<Credentials> get_credentials(SQLite::Database& db, std::string_view fingerprint) {
  Credentials found;
  try {
    SQLite::Statement statement(db, kGetCredentials);
    statement.bind(1, std::string(fingerprint));
    // No row for the fingerprint gives none.
    if (!statement.executeStep()) return std::nullopt;
    found.username = statement.getColumn(0).getString();
    found.password = statement.getColumn(1).getString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A secret saved in clear by an earlier version reads back as stored, and is sealed now
  // so that it stays in clear no longer than its first use. Should sealing fail, it is
  // still good for this login.
  if (!secret_box::is_sealed(found.password)) {
    (void)save_credentials(db, fingerprint, found.username, found.password);
    return found;
  }

  // Reading never creates a key. With no key file, a sealed secret cannot be opened and the result
  // is none.
  auto key = secret_box::user_key(/*create=*/false);
  if (!key) return std::nullopt;
  auto secret = secret_box::unseal(*key, found.password, seal_context(fingerprint));
  if (!secret) return std::nullopt;
  found.password = std::move(*secret);
  return found;
}

std::expected<void, StoreError> save_credentials(SQLite::Database& db, std::string_view fingerprint,
                                                 std::string_view username, std::string_view password) {
  // Saving may create the user key. Any failure to get it or to seal returns an error before run,
  // so nothing is written.
  auto key = secret_box::user_key(/*create=*/true);
  if (!key) return std::unexpected(StoreError{"cannot protect the password: " + key.error().message});
  auto sealed = secret_box::seal(*key, password, seal_context(fingerprint));
  if (!sealed) {
    return std::unexpected(StoreError{"cannot protect the password: " + sealed.error().message});
  }
  return run(db, kSaveCredentials, fingerprint, username, *sealed);
}

std::expected<ForgetOutcome, StoreError> forget_host(SQLite::Database& db, std::string_view host) {
  // The fingerprint is read before the row is deleted, because afterwards there is no row to read
  // it from.
  auto fingerprint = get_fingerprint(db, host);
  if (auto r = run(db, kDeleteHost, host); !r) return std::unexpected(r.error());
  // No pinned fingerprint, or a failed read, gives the default outcome: no other hosts and
  // credentials_removed false.
  if (!fingerprint) return ForgetOutcome{};

  // Looked up after the delete, so the forgotten address is not among the results. Any remaining
  // address keeps the credentials.
  auto others = hosts_with_fingerprint(db, *fingerprint);
  if (!others.empty()) return ForgetOutcome{std::move(others), false};

  if (auto r = run(db, kDeleteCredentials, *fingerprint); !r) return std::unexpected(r.error());
  return ForgetOutcome{{}, true};
}

}  // namespace vantor_bet::client::database
