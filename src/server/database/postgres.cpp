#include "server/database/postgres.hpp"

#include "server/database/backend.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>
#include <cstring>
#include <utility>
#include <vector>

namespace vantor_bet::server::database::postgres {
namespace {

// Error classes after which the session is gone: connection exceptions (08),
// and the server shutting down or not yet accepting (57P01..57P03).
bool means_connection_lost(std::string_view sqlstate) {
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Where the passwords sit in a connection string: [begin, end) ranges.
std::vector<std::pair<std::size_t, std::size_t>> password_ranges(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (is_uri(s)) {
    const std::size_t start = s.find("://") + 3;
    // libpq reads credentials up to the first '@' that comes before any '/'.
    const std::size_t stop = s.find_first_of("@/?", start);
    if (stop != std::string_view::npos && s[stop] == '@') {
      const std::size_t colon = s.find(':', start);
      if (colon < stop) out.emplace_back(colon + 1, stop);
    }
    const std::size_t query = s.find('?', start);
    for (std::size_t at = query; at != std::string_view::npos && at < s.size();) {
      const std::size_t key = at + 1;
      const std::size_t next = std::min(s.find('&', key), s.size());
      if (s.substr(key, next - key).starts_with("password=")) out.emplace_back(key + 9, next);
      at = next < s.size() ? next : std::string_view::npos;
    }
    return out;
  }
  // key = value pairs; a value may be single-quoted with backslash escapes.
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t key = i;
    while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::string_view name = s.substr(key, i - key);
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size() || s[i] != '=') break;
    ++i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t begin = i;
    if (i < s.size() && s[i] == '\'') {
      begin = ++i;
      while (i < s.size() && s[i] != '\'') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      if (name == "password") out.emplace_back(begin, std::min(i, s.size()));
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (name == "password") out.emplace_back(begin, i);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Result

void Result::Free::operator()(pg_result* r) const { PQclear(r); }

Result::Result(pg_result* r) : r_(r) {}
Result::Result(Result&&) noexcept = default;
Result& Result::operator=(Result&&) noexcept = default;
Result::~Result() = default;

int Result::rows() const { return PQntuples(r_.get()); }
int Result::columns() const { return PQnfields(r_.get()); }
bool Result::is_null(int row, int column) const { return PQgetisnull(r_.get(), row, column) != 0; }

std::string_view Result::text(int row, int column) const {
  return {PQgetvalue(r_.get(), row, column), static_cast<std::size_t>(PQgetlength(r_.get(), row, column))};
}

std::optional<std::int64_t> Result::integer(int row, int column) const {
  if (row >= rows() || column >= columns() || is_null(row, column)) return std::nullopt;
  const auto t = text(row, column);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::int64_t Result::affected() const {
  const char* n = PQcmdTuples(r_.get());
  std::int64_t v = 0;
  std::from_chars(n, n + std::strlen(n), v);
  return v;
}

bool Result::is_integer_column(int column) const {
  constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23;
  const Oid type = PQftype(r_.get(), column);
  return type == kInt8 || type == kInt2 || type == kInt4;
}

// ---------------------------------------------------------------------------
// Connection

void Connection::Free::operator()(pg_conn* c) const { PQfinish(c); }

Connection::Connection(pg_conn* c) : c_(c) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Error> Connection::open(std::string_view conninfo) {
  const std::string info(conninfo);
  pg_conn* raw = PQconnectdb(info.c_str());
  if (raw == nullptr) return std::unexpected(Error{Error::Kind::Client, "", "out of memory"});
  Connection conn(raw);
  if (PQstatus(raw) != CONNECTION_OK) {
    return std::unexpected(Error{Error::Kind::ConnectionLost, "08001", trimmed(PQerrorMessage(raw))});
  }
  // Notices (for example "relation already exists, skipping") are not ours
  // to print: the operator's console shows only what the server program says.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  return conn;
}

Error Connection::error_of(pg_result* r) const {
  Error e;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  e.sqlstate = state ? state : "";
  const char* constraint = r ? PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME) : nullptr;
  e.constraint = constraint ? constraint : "";
  // The primary message alone: one line, as the operator's log shows every
  // store error (the full text adds a severity prefix and context lines).
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  e.message = trimmed(primary ? primary : r ? PQresultErrorMessage(r) : PQerrorMessage(c_.get()));
  if (e.message.empty()) e.message = trimmed(PQerrorMessage(c_.get()));
  if (PQstatus(c_.get()) != CONNECTION_OK || means_connection_lost(e.sqlstate)) {
    e.kind = Error::Kind::ConnectionLost;
  } else if (e.sqlstate.empty()) {
    e.kind = Error::Kind::Client;
  }
  return e;
}

std::expected<Result, Error> Connection::exec(std::string_view sql, std::span<const Param> params) {
  if (is_lost()) return std::unexpected(Error{Error::Kind::ConnectionLost, "08003", "no connection to the server"});
  std::string key(sql);
  auto found = prepared_.find(key);
  if (found == prepared_.end()) {
    std::string name = "vb" + std::to_string(prepared_.size() + 1);
    Result prepared(PQprepare(c_.get(), name.c_str(), key.c_str(), static_cast<int>(params.size()), nullptr));
    if (PQresultStatus(prepared.r_.get()) != PGRES_COMMAND_OK) return std::unexpected(error_of(prepared.r_.get()));
    found = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  Result r(PQexecPrepared(c_.get(), found->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                          nullptr, 0));
  const auto status = PQresultStatus(r.r_.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(error_of(r.r_.get()));
  return r;
}

std::expected<void, Error> Connection::command(std::string_view sql) {
  if (is_lost()) return std::unexpected(Error{Error::Kind::ConnectionLost, "08003", "no connection to the server"});
  const std::string text(sql);
  Result r(PQexec(c_.get(), text.c_str()));
  const auto status = PQresultStatus(r.r_.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(error_of(r.r_.get()));
  return {};
}

bool Connection::is_lost() const { return PQstatus(c_.get()) != CONNECTION_OK; }

std::expected<void, Error> Connection::reconnect() {
  prepared_.clear();
  PQreset(c_.get());
  if (is_lost()) return std::unexpected(Error{Error::Kind::ConnectionLost, "08001", trimmed(PQerrorMessage(c_.get()))});
  return {};
}

int Connection::server_version() const { return PQserverVersion(c_.get()); }

// ---------------------------------------------------------------------------
// Connection strings

bool is_uri(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string masked(std::string_view location) {
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, end] : password_ranges(location)) {
    out.append(location.substr(at, begin - at));
    out.append("***");
    at = end;
  }
  out.append(location.substr(at));
  return out;
}

void scrub_password(char* location) {
  const std::string_view s(location);
  for (const auto& [begin, end] : password_ranges(s)) std::memset(location + begin, '*', end - begin);
}

// ---------------------------------------------------------------------------
// The ledger on PostgreSQL
//
//   schema_version(version)                      -- one row; 2 for this layout
//   users(username PK, hashed_password, account_id BIGINT UNIQUE,
//         balance BIGINT DEFAULT 1000 CHECK (balance >= 0))
//   plays(session_id PK, username, game_type, bet_amount, winnings,
//         balance_after, details, created_at TIMESTAMPTZ)
//   pending_plays(session_id PK, username, game_type, bet_amount, details,
//                 created_at TIMESTAMPTZ, instance_id)
//     -- instance_id: the server instance holding the game (NULL: none named);
//        at most one open game per user and game among held ones
//   opening_balances(username PK, balance, recorded_at TIMESTAMPTZ)
//   fair_seeds(id BIGINT identity PK, username, server_seed, commitment UNIQUE,
//              client_seed, next_nonce, revealed_at, created_at TIMESTAMPTZ)
//   fair_plays(session_id PK, seed_id -> fair_seeds, nonce, game_type)
//   instances(instance_id PK, incarnation, address, host, lease_seconds,
//             started_at, renewed_at TIMESTAMPTZ)   -- one lease per live server
//
// Version 1 had neither instance_id nor instances; a ledger of version 1 is
// brought to 2 when a server of this version first opens it.
//
// The same tables and columns as the SQLite file, with 64-bit amounts. Money
// transactions run SERIALIZABLE: PostgreSQL then guarantees the outcome of
// some one-at-a-time order, and the rare transaction it cannot fit in is
// rolled back with a serialization failure and run again.

namespace {

constexpr int kSchemaVersion = 2;
// Any constant: several servers starting at once create the tables one
// after the other.
constexpr std::int64_t kSchemaLockKey = 0x76625f6c6564676cLL;

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS users (\n"
    "    username TEXT PRIMARY KEY,\n"
    "    hashed_password TEXT NOT NULL,\n"
    "    account_id BIGINT UNIQUE,\n"
    "    balance BIGINT DEFAULT 1000 CHECK (balance >= 0)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS plays (\n"
    "    session_id TEXT PRIMARY KEY,\n"
    "    username TEXT NOT NULL,\n"
    "    game_type TEXT NOT NULL,\n"
    "    bet_amount BIGINT NOT NULL,\n"
    "    winnings BIGINT NOT NULL,\n"
    "    balance_after BIGINT NOT NULL,\n"
    "    details TEXT NOT NULL DEFAULT '{}',\n"
    "    created_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP\n"
    ")",
    "CREATE INDEX IF NOT EXISTS plays_username ON plays (username)",
    "CREATE TABLE IF NOT EXISTS pending_plays (\n"
    "    session_id TEXT PRIMARY KEY,\n"
    "    username TEXT NOT NULL,\n"
    "    game_type TEXT NOT NULL,\n"
    "    bet_amount BIGINT NOT NULL,\n"
    "    details TEXT NOT NULL DEFAULT '{}',\n"
    "    created_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP\n"
    ")",
    "CREATE INDEX IF NOT EXISTS pending_plays_username ON pending_plays (username)",
    "CREATE TABLE IF NOT EXISTS opening_balances (\n"
    "    username TEXT PRIMARY KEY,\n"
    "    balance BIGINT NOT NULL,\n"
    "    recorded_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP\n"
    ")",
    "CREATE TABLE IF NOT EXISTS fair_seeds (\n"
    "    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,\n"
    "    username TEXT NOT NULL,\n"
    "    server_seed TEXT NOT NULL,\n"
    "    commitment TEXT NOT NULL UNIQUE,\n"
    "    client_seed TEXT NOT NULL,\n"
    "    next_nonce BIGINT NOT NULL DEFAULT 0,\n"
    "    revealed_at TIMESTAMPTZ,\n"
    "    created_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP\n"
    ")",
    "CREATE UNIQUE INDEX IF NOT EXISTS fair_seeds_current ON fair_seeds (username) WHERE revealed_at IS NULL",
    "CREATE TABLE IF NOT EXISTS fair_plays (\n"
    "    session_id TEXT PRIMARY KEY,\n"
    "    seed_id BIGINT NOT NULL REFERENCES fair_seeds (id),\n"
    "    nonce BIGINT NOT NULL,\n"
    "    game_type TEXT NOT NULL,\n"
    "    UNIQUE (seed_id, nonce)\n"
    ")",
};

// Version 1 to 2: several server instances on one ledger. Run only on a
// ledger below version 2 (ALTER TABLE locks the table out while it runs).
constexpr const char* kSchemaInstances[] = {
    "CREATE TABLE IF NOT EXISTS instances (\n"
    "    instance_id TEXT PRIMARY KEY,\n"
    "    incarnation TEXT NOT NULL,\n"
    "    address TEXT NOT NULL,\n"
    "    host TEXT NOT NULL,\n"
    "    lease_seconds INTEGER NOT NULL CHECK (lease_seconds > 0),\n"
    "    started_at TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
    "    renewed_at TIMESTAMPTZ NOT NULL DEFAULT now()\n"
    ")",
    "ALTER TABLE pending_plays ADD COLUMN IF NOT EXISTS instance_id TEXT",
    "CREATE INDEX IF NOT EXISTS pending_plays_instance ON pending_plays (instance_id)",
    // The ledger's own guard of one crash round and one blackjack hand per
    // user across every instance (rows from before instances are left out).
    "CREATE UNIQUE INDEX IF NOT EXISTS pending_plays_one_open ON pending_plays (username, game_type)\n"
    "    WHERE instance_id IS NOT NULL",
};

// SQLite's numbered placeholders ?N in PostgreSQL's form $N, outside quoted
// text and identifiers.
std::string dollar_placeholders(std::string_view sql) {
  std::string out(sql);
  char quote = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?' && i + 1 < out.size() && std::isdigit(static_cast<unsigned char>(out[i + 1]))) {
      out[i] = '$';
    }
  }
  return out;
}

// A lost connection is tried again for about this long (a PostgreSQL restart
// or fail-over) before the operation is reported as failed.
constexpr auto kReconnectFor = std::chrono::seconds(10);

StoreError to_store_error(const Error& e) {
  // 22003: a sum left the 64-bit range; the CHECK on balances is the other
  // way a money statement can be refused by the server.
  const auto kind = e.sqlstate == "22003" ? StoreError::Kind::OutOfRange : StoreError::Kind::Postgres;
  const std::string state = e.kind == Error::Kind::ConnectionLost && e.sqlstate.empty() ? "08006" : e.sqlstate;
  return StoreError{kind, sqlstate_code(state), e.message, e.constraint};
}

constexpr int kSerializationFailure = sqlstate_code("40001");
constexpr int kDeadlock = sqlstate_code("40P01");
constexpr int kCommitInDoubt = sqlstate_code("08007");  // transaction_resolution_unknown

bool is_lost_state(int code) {
  for (const char* s : {"08000", "08003", "08006", "08001", "08004", "57P01", "57P02", "57P03"}) {
    if (code == sqlstate_code(s)) return true;
  }
  return false;
}

class PostgresBackend final : public Backend {
 public:
  explicit PostgresBackend(Connection conn) : conn_(std::move(conn)) {}

  std::string_view kind() const override { return "postgresql"; }

  std::expected<void, StoreError> create_schema() override {
    auto fail = [&](const Error& e) {
      (void)conn_.command("ROLLBACK");
      return std::unexpected(to_store_error(e));
    };
    if (auto b = conn_.command("BEGIN"); !b) return fail(b.error());
    if (auto l = conn_.exec("SELECT pg_advisory_xact_lock($1)", {kSchemaLockKey}); !l) return fail(l.error());
    for (const char* sql : kSchema) {
      if (auto r = conn_.command(sql); !r) return fail(r.error());
    }
    auto version = conn_.exec("SELECT MAX(version) FROM schema_version");
    if (!version) return fail(version.error());
    const int found = version->is_null(0, 0) ? 0 : static_cast<int>(version->integer(0, 0).value_or(0));
    if (found < kSchemaVersion) {
      for (const char* sql : kSchemaInstances) {
        if (auto r = conn_.command(sql); !r) return fail(r.error());
      }
      if (auto r = conn_.command("DELETE FROM schema_version"); !r) return fail(r.error());
      if (auto r = conn_.exec("INSERT INTO schema_version (version) VALUES ($1)", {kSchemaVersion}); !r) {
        return fail(r.error());
      }
    } else if (found > kSchemaVersion) {
      (void)conn_.command("ROLLBACK");
      return std::unexpected(StoreError{StoreError::Kind::Postgres, 0,
                                        "the ledger has schema version " + std::string(version->text(0, 0)) +
                                            ", newer than this server knows (" + std::to_string(kSchemaVersion) +
                                            ")"});
    }
    if (auto c = conn_.command("COMMIT"); !c) return fail(c.error());
    return {};
  }

  std::expected<Rows, StoreError> run(const Sql& sql, std::span<const Value> values) override {
    std::vector<Param> params;
    params.reserve(values.size());
    for (const auto& v : values) {
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        params.emplace_back(*n);
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        params.emplace_back(*t);
      } else if (const auto* d = std::get_if<double>(&v)) {
        params.emplace_back(std::to_string(*d));
      } else {
        params.emplace_back(nullptr);
      }
    }
    if (!in_transaction_ && conn_.is_lost()) (void)conn_.reconnect();
    auto& text = texts_[sql.for_postgres()];
    if (text.empty()) text = dollar_placeholders(sql.for_postgres());
    auto r = conn_.exec(text, params);
    if (!r) return std::unexpected(to_store_error(r.error()));
    Rows rows;
    rows.changed = r->affected();
    rows.values.resize(static_cast<std::size_t>(r->rows()));
    for (int i = 0; i < r->rows(); ++i) {
      auto& row = rows.values[static_cast<std::size_t>(i)];
      row.reserve(static_cast<std::size_t>(r->columns()));
      for (int c = 0; c < r->columns(); ++c) {
        if (r->is_null(i, c)) {
          row.emplace_back(std::monostate{});
        } else if (r->is_integer_column(c)) {
          row.emplace_back(r->integer(i, c).value_or(0));
        } else {
          row.emplace_back(std::string(r->text(i, c)));
        }
      }
    }
    return rows;
  }

  std::expected<void, StoreError> begin(Intent intent) override {
    // A connection lost earlier (a commit in doubt, a server restart) is
    // opened again on the next use.
    if (conn_.is_lost()) (void)conn_.reconnect();
    // A snapshot needs no more than REPEATABLE READ: every money transaction
    // keeps the books whole by itself, so any set of commits is consistent.
    const char* sql = intent == Intent::Snapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                                 : "BEGIN ISOLATION LEVEL SERIALIZABLE";
    if (auto b = conn_.command(sql); !b) return std::unexpected(to_store_error(b.error()));
    in_transaction_ = true;
    return {};
  }

  std::expected<void, StoreError> commit() override {
    in_transaction_ = false;
    auto c = conn_.command("COMMIT");
    if (!c) {
      auto e = to_store_error(c.error());
      // Lost while committing: it may or may not have been kept.
      if (c.error().is_connection_lost()) e.code = kCommitInDoubt;
      return std::unexpected(e);
    }
    return {};
  }

  void rollback() noexcept override {
    in_transaction_ = false;
    if (!conn_.is_lost()) (void)conn_.command("ROLLBACK");
  }

  bool may_retry(const StoreError& error) override {
    if (error.kind != StoreError::Kind::Postgres) return false;
    if (error.code == kSerializationFailure || error.code == kDeadlock) return true;
    if (error.code == kCommitInDoubt) return false;
    if (!is_lost_state(error.code) && !conn_.is_lost()) return false;
    // The transaction never reached its commit: once connected again it can
    // simply run again.
    const auto until = std::chrono::steady_clock::now() + kReconnectFor;
    auto pause = std::chrono::milliseconds(50);
    while (!conn_.reconnect()) {
      if (std::chrono::steady_clock::now() + pause > until) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
    return true;
  }

 private:
  Connection conn_;
  bool in_transaction_ = false;
  std::unordered_map<const char*, std::string> texts_;  // by the address of a statement's literal
};

}  // namespace

}  // namespace vantor_bet::server::database::postgres

namespace vantor_bet::server::database {

std::expected<std::unique_ptr<Backend>, StoreError> open_postgres(std::string_view uri) {
  auto conn = postgres::Connection::open(uri);
  if (!conn) return std::unexpected(postgres::to_store_error(conn.error()));
  return std::make_unique<postgres::PostgresBackend>(std::move(*conn));
}

}  // namespace vantor_bet::server::database
