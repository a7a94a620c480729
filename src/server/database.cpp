#include "server/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>


#include <limits>
#include <unordered_map>

#include "server/database/sqlite_file.hpp"
#include "server/random.hpp"
#include "server/seed_ledger.hpp"

namespace vantor_bet::server::database {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kAccountIdAttempts = 10;

// ---------------------------------------------------------------------------
// The ledger's SQL, kept byte for byte as deployed ledgers know it.

constexpr const char* kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users (\n"
    "            username TEXT PRIMARY KEY,\n"
    "            hashed_password TEXT NOT NULL,\n"
    "            account_id INTEGER UNIQUE,\n"
    "            balance INTEGER DEFAULT 1000\n"
    "        )";
constexpr const char* kCreatePlays =
    "CREATE TABLE IF NOT EXISTS plays (\n"
    "            session_id TEXT PRIMARY KEY,\n"
    "            username TEXT NOT NULL,\n"
    "            game_type TEXT NOT NULL,\n"
    "            bet_amount INTEGER NOT NULL,\n"
    "            winnings INTEGER NOT NULL,\n"
    "            balance_after INTEGER NOT NULL,\n"
    "            details TEXT NOT NULL DEFAULT '{}',\n"
    "            created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    "        )";
constexpr const char* kCreatePendingPlays =
    "CREATE TABLE IF NOT EXISTS pending_plays (\n"
    "            session_id TEXT PRIMARY KEY,\n"
    "            username TEXT NOT NULL,\n"
    "            game_type TEXT NOT NULL,\n"
    "            bet_amount INTEGER NOT NULL,\n"
    "            details TEXT NOT NULL DEFAULT '{}',\n"
    "            created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    "        )";

// The balance each account opened with, so the audit is exact for every
// account: 1000 for one made here, and for one made elsewhere (its password
// kept in clear) what its books imply when its password is first hashed.
constexpr const char* kCreateOpeningBalances =
    "CREATE TABLE IF NOT EXISTS opening_balances (\n"
    "            username TEXT PRIMARY KEY,\n"
    "            balance INTEGER NOT NULL,\n"
    "            recorded_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    "        )";
constexpr const char* kRecordOpening =
    "INSERT OR REPLACE INTO opening_balances (username, balance) VALUES (?1, ?2)";
// balance + open stakes - net of settled plays, for a user with no opening
// balance recorded yet.
constexpr const char* kRecordImpliedOpening =
    "INSERT INTO opening_balances (username, balance)\n"
    "         SELECT u.username,\n"
    "                u.balance\n"
    "                + (SELECT COALESCE(SUM(bet_amount), 0) FROM pending_plays WHERE username = u.username)\n"
    "                - (SELECT COALESCE(SUM(winnings - bet_amount), 0) FROM plays WHERE username = u.username)\n"
    "           FROM users u\n"
    "          WHERE u.username = ?1 AND typeof(u.balance) = 'integer'\n"
    "            AND NOT EXISTS (SELECT 1 FROM opening_balances WHERE username = ?1)";

constexpr const char* kGetHashedPassword = "SELECT hashed_password FROM users WHERE username = ?1";
constexpr const char* kSetHashedPassword = "UPDATE users SET hashed_password = ?1 WHERE username = ?2";
constexpr const char* kGetBalance = "SELECT balance FROM users WHERE username = ?1";
constexpr const char* kGetAccountId = "SELECT account_id FROM users WHERE username = ?1";
constexpr const char* kCountPlays = "SELECT COUNT(*) FROM plays WHERE username = ?1";
constexpr const char* kAddUser =
    "INSERT INTO users (username, hashed_password, account_id, balance)\n"
    "             VALUES (?1, ?2, ?3, ?4)";

constexpr const char* kBegin = "BEGIN DEFERRED";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

constexpr const char* kDebit =
    "UPDATE users SET balance = balance - ?1\n"
    "         WHERE username = ?2 AND balance >= ?1";
constexpr const char* kCredit = "UPDATE users SET balance = balance + ?1 WHERE username = ?2";
constexpr const char* kInsertPlay =
    "INSERT INTO plays\n"
    "            (session_id, username, game_type, bet_amount, winnings,\n"
    "             balance_after, details)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kInsertPending =
    "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDebitReservationOwner =
    "UPDATE users SET balance = balance - ?1\n"
    "         WHERE balance >= ?1\n"
    "           AND username = (SELECT username FROM pending_plays WHERE session_id = ?2)";
constexpr const char* kGrowPending = "UPDATE pending_plays SET bet_amount = bet_amount + ?1 WHERE session_id = ?2";
constexpr const char* kReservationOwnerBalance =
    "SELECT balance FROM users\n"
    "         WHERE username = (SELECT username FROM pending_plays WHERE session_id = ?1)";
constexpr const char* kCreditReservationOwner =
    "UPDATE users SET balance = balance + ?1\n"
    "         WHERE username = (SELECT username FROM pending_plays WHERE session_id = ?2)";
constexpr const char* kShrinkPending =
    "UPDATE pending_plays SET bet_amount = MAX(bet_amount - ?1, 0) WHERE session_id = ?2";
constexpr const char* kDeletePending = "DELETE FROM pending_plays WHERE session_id = ?1";
constexpr const char* kListPending =
    "SELECT session_id, username, game_type, bet_amount, details\n"
    "             FROM pending_plays";
constexpr const char* kInsertAbandoned =
    "INSERT OR IGNORE INTO plays\n"
    "                (session_id, username, game_type, bet_amount, winnings,\n"
    "                 balance_after, details)\n"
    "             VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6)";

// ---------------------------------------------------------------------------

StoreError from_exception(const SQLite::Exception& e) {
  return StoreError{StoreError::Kind::Sqlite, e.getExtendedErrorCode(), e.what()};
}

StoreError from_exception(const std::exception& e) {
  return StoreError{StoreError::Kind::Sqlite, SQLITE_ERROR, e.what()};
}

StoreError out_of_range(std::string message) {
  return StoreError{StoreError::Kind::OutOfRange, SQLITE_RANGE, std::move(message)};
}

// SQLite integers are signed 64-bit: an amount above that cannot be stored.
std::expected<std::int64_t, StoreError> to_amount(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(out_of_range("amount out of range"));
  }
  return static_cast<std::int64_t>(v);
}

void bind_text(SQLite::Statement& s, int index, std::string_view text) { s.bind(index, std::string(text)); }

// Reads a balance row. A value that is not a whole number (NULL, or a sum that
// overflowed into a float) is refused so that it can never be committed.
std::expected<std::int64_t, StoreError> read_balance_row(SQLite::Statement& s) {
  if (!s.executeStep()) return std::unexpected(StoreError::no_rows());
  if (s.getColumn(0).getType() != SQLITE_INTEGER) {
    return std::unexpected(out_of_range("balance out of range"));
  }
  return s.getColumn(0).getInt64();
}

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) { conn_.statement(kBegin)->exec(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) {
      try {
        conn_.statement(kRollback)->exec();
      } catch (...) {
        // Nothing more to do: SQLite rolls back itself when a statement or
        // the commit failed badly enough that ROLLBACK fails too.
      }
    }
  }
  void commit() {
    conn_.statement(kCommit)->exec();
    open_ = false;
  }

 private:
  Connection& conn_;
  bool open_ = true;
};

// Runs `body` (which may throw SQLite exceptions) and turns them into errors.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(from_exception(e));
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e));
  }
}

std::expected<void, StoreError> debit(Connection& conn, std::string_view username, std::int64_t amount) {
  auto s = conn.statement(kDebit);
  s->bind(1, amount);
  bind_text(*s, 2, username);
  if (s->exec() != 1) return std::unexpected(StoreError::no_rows());
  return {};
}

void credit(Connection& conn, std::string_view username, std::int64_t amount) {
  auto s = conn.statement(kCredit);
  s->bind(1, amount);
  bind_text(*s, 2, username);
  s->exec();
}

std::expected<std::int64_t, StoreError> user_balance_in_txn(Connection& conn, std::string_view username) {
  auto s = conn.statement(kGetBalance);
  bind_text(*s, 1, username);
  return read_balance_row(*s);
}

std::expected<std::int64_t, StoreError> owner_balance_in_txn(Connection& conn, std::string_view session_id) {
  auto s = conn.statement(kReservationOwnerBalance);
  bind_text(*s, 1, session_id);
  return read_balance_row(*s);
}

void insert_play(Connection& conn, std::string_view session_id, std::string_view username,
                 std::string_view game_type, std::int64_t bet, std::int64_t winnings, std::int64_t balance_after,
                 std::string_view details) {
  auto s = conn.statement(kInsertPlay);
  bind_text(*s, 1, session_id);
  bind_text(*s, 2, username);
  bind_text(*s, 3, game_type);
  s->bind(4, bet);
  s->bind(5, winnings);
  s->bind(6, balance_after);
  bind_text(*s, 7, details);
  s->exec();
}

std::string mark_abandoned(const std::string& details) {
  auto doc = nlohmann::json::parse(details, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    doc = nlohmann::json::object();
  } else if (!doc.is_object()) {
    return details;
  }
  doc["result"] = "abandoned";
  doc["phase"] = "abandoned";
  doc["reason"] = "server_restart";
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

StoreError StoreError::no_rows() { return StoreError{Kind::NoRows, SQLITE_DONE, "Query returned no rows"}; }

// ---------------------------------------------------------------------------
// Connection

struct Connection::Impl {
  explicit Impl(const std::filesystem::path& path)
      : db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs, sqlite_file::vfs()) {}
  SQLite::Database db;
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  // Statements must be finalised before the database handle closes.
  if (impl_) impl_->statements.clear();
}

std::expected<Connection, StoreError> Connection::open(const std::filesystem::path& path) {
  if (auto created = sqlite_file::create_private(path); !created) return std::unexpected(created.error());
  try {
    auto impl = std::make_unique<Impl>(path);
    if (auto durable = sqlite_file::make_durable(impl->db, path); !durable) return std::unexpected(durable.error());
    return Connection(std::move(impl));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(from_exception(e));
  } catch (const std::exception& e) {
    return std::unexpected(from_exception(e));
  }
}

SQLite::Database& Connection::database() { return impl_->db; }

Connection::Lease Connection::statement(const char* sql) {
  auto& slot = impl_->statements[sql];
  if (!slot) slot = std::make_unique<SQLite::Statement>(impl_->db, sql);
  return Lease(*slot);
}

Connection::Lease::~Lease() {
  // A statement left mid-step would keep its read snapshot open.
  s_->tryReset();
  try {
    s_->clearBindings();
  } catch (...) {
    // sqlite3_clear_bindings cannot fail; nothing to clean up.
  }
}

// ---------------------------------------------------------------------------
// Schema and lookups

std::expected<void, StoreError> init_db(Connection& conn) {
  return guarded([&]() -> std::expected<void, StoreError> {
    for (const char* sql : {kCreateUsers, kCreatePlays, kCreatePendingPlays, kCreateOpeningBalances}) {
      conn.database().exec(sql);
    }
    return seed_ledger::init_tables(conn);
  });
}

std::optional<std::string> get_hashed_password(Connection& conn, std::string_view username) {
  try {
    auto s = conn.statement(kGetHashedPassword);
    bind_text(*s, 1, username);
    if (!s->executeStep() || s->isColumnNull(0)) return std::nullopt;
    return s->getColumn(0).getString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<void, StoreError> set_hashed_password(Connection& conn, std::string_view username,
                                                    std::string_view hash) {
  return guarded([&]() -> std::expected<void, StoreError> {
    Transaction txn(conn);
    std::string previous;
    {
      auto s = conn.statement(kGetHashedPassword);
      bind_text(*s, 1, username);
      if (s->executeStep() && !s->isColumnNull(0)) previous = s->getColumn(0).getString();
    }
    if (!previous.starts_with("$2")) {
      // A password kept in clear: an account from elsewhere, first hashed now.
      auto s = conn.statement(kRecordImpliedOpening);
      bind_text(*s, 1, username);
      s->exec();
    }
    {
      auto s = conn.statement(kSetHashedPassword);
      bind_text(*s, 1, hash);
      bind_text(*s, 2, username);
      s->exec();
    }
    txn.commit();
    return {};
  });
}

namespace {
std::optional<std::int64_t> lookup_integer(Connection& conn, const char* sql, std::string_view username) {
  try {
    auto s = conn.statement(sql);
    bind_text(*s, 1, username);
    if (!s->executeStep()) return std::nullopt;
    if (s->getColumn(0).getType() != SQLITE_INTEGER) return std::nullopt;
    return s->getColumn(0).getInt64();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<std::int64_t> get_balance(Connection& conn, std::string_view username) {
  return lookup_integer(conn, kGetBalance, username);
}

std::optional<std::int64_t> get_account_id(Connection& conn, std::string_view username) {
  return lookup_integer(conn, kGetAccountId, username);
}

std::uint64_t count_plays(Connection& conn, std::string_view username) {
  const auto n = lookup_integer(conn, kCountPlays, username);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

std::expected<void, std::string> add_user(Connection& conn, std::string_view username,
                                          std::string_view password_hash) {
  if (get_hashed_password(conn, username)) return std::unexpected(std::string("user already exists"));
  for (int attempt = 0; attempt < kAccountIdAttempts; ++attempt) {
    try {
      Transaction txn(conn);
      {
        auto s = conn.statement(kAddUser);
        bind_text(*s, 1, username);
        bind_text(*s, 2, password_hash);
        s->bind(3, static_cast<std::int64_t>(random::next_u32()));
        s->bind(4, kStartingBalance);
        s->exec();
      }
      auto s = conn.statement(kRecordOpening);
      bind_text(*s, 1, username);
      s->bind(2, kStartingBalance);
      s->exec();
      txn.commit();
      return {};
    } catch (const SQLite::Exception& e) {
      if ((e.getExtendedErrorCode() & 0xff) != SQLITE_CONSTRAINT) return std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  return std::unexpected(std::string("could not allocate a unique account id"));
}

// ---------------------------------------------------------------------------
// Money operations

std::expected<std::int64_t, StoreError> apply_play(Connection& conn, std::string_view session_id,
                                                   std::string_view username, std::string_view game_type,
                                                   std::uint64_t bet, std::uint64_t winnings,
                                                   std::string_view details) {
  const auto bet_amount = to_amount(bet);
  if (!bet_amount) return std::unexpected(bet_amount.error());
  const auto won = to_amount(winnings);
  if (!won) return std::unexpected(won.error());
  return guarded([&]() -> std::expected<std::int64_t, StoreError> {
    Transaction txn(conn);
    if (auto d = debit(conn, username, *bet_amount); !d) return std::unexpected(d.error());
    credit(conn, username, *won);
    const auto balance = user_balance_in_txn(conn, username);
    if (!balance) return balance;
    insert_play(conn, session_id, username, game_type, *bet_amount, *won, *balance, details);
    txn.commit();
    return balance;
  });
}

std::expected<std::int64_t, StoreError> reserve_play(Connection& conn, std::string_view session_id,
                                                     std::string_view username, std::string_view game_type,
                                                     std::uint64_t bet, std::string_view details) {
  const auto bet_amount = to_amount(bet);
  if (!bet_amount) return std::unexpected(bet_amount.error());
  return guarded([&]() -> std::expected<std::int64_t, StoreError> {
    Transaction txn(conn);
    if (auto d = debit(conn, username, *bet_amount); !d) return std::unexpected(d.error());
    {
      auto s = conn.statement(kInsertPending);
      bind_text(*s, 1, session_id);
      bind_text(*s, 2, username);
      bind_text(*s, 3, game_type);
      s->bind(4, *bet_amount);
      bind_text(*s, 5, details);
      s->exec();
    }
    const auto balance = user_balance_in_txn(conn, username);
    if (!balance) return balance;
    txn.commit();
    return balance;
  });
}

std::expected<std::int64_t, StoreError> extend_reservation(Connection& conn, std::string_view session_id,
                                                           std::uint64_t extra) {
  const auto amount = to_amount(extra);
  if (!amount) return std::unexpected(amount.error());
  return guarded([&]() -> std::expected<std::int64_t, StoreError> {
    Transaction txn(conn);
    {
      auto s = conn.statement(kDebitReservationOwner);
      s->bind(1, *amount);
      bind_text(*s, 2, session_id);
      if (s->exec() != 1) return std::unexpected(StoreError::no_rows());
    }
    {
      auto s = conn.statement(kGrowPending);
      s->bind(1, *amount);
      bind_text(*s, 2, session_id);
      s->exec();
    }
    const auto balance = owner_balance_in_txn(conn, session_id);
    if (!balance) return balance;
    txn.commit();
    return balance;
  });
}

std::expected<std::int64_t, StoreError> refund_reservation(Connection& conn, std::string_view session_id,
                                                           std::uint64_t amount) {
  const auto refund = to_amount(amount);
  if (!refund) return std::unexpected(refund.error());
  return guarded([&]() -> std::expected<std::int64_t, StoreError> {
    Transaction txn(conn);
    {
      auto s = conn.statement(kCreditReservationOwner);
      s->bind(1, *refund);
      bind_text(*s, 2, session_id);
      s->exec();
    }
    {
      auto s = conn.statement(kShrinkPending);
      s->bind(1, *refund);
      bind_text(*s, 2, session_id);
      s->exec();
    }
    const auto balance = owner_balance_in_txn(conn, session_id);
    if (!balance) return balance;
    txn.commit();
    return balance;
  });
}

std::expected<std::int64_t, StoreError> settle_play(Connection& conn, std::string_view session_id,
                                                    std::string_view username, std::string_view game_type,
                                                    std::uint64_t bet, std::uint64_t payout,
                                                    std::string_view details) {
  const auto bet_amount = to_amount(bet);
  if (!bet_amount) return std::unexpected(bet_amount.error());
  const auto paid = to_amount(payout);
  if (!paid) return std::unexpected(paid.error());
  return guarded([&]() -> std::expected<std::int64_t, StoreError> {
    Transaction txn(conn);
    credit(conn, username, *paid);
    const auto balance = user_balance_in_txn(conn, username);
    if (!balance) return balance;
    insert_play(conn, session_id, username, game_type, *bet_amount, *paid, *balance, details);
    {
      auto s = conn.statement(kDeletePending);
      bind_text(*s, 1, session_id);
      s->exec();
    }
    txn.commit();
    return balance;
  });
}

std::expected<std::vector<AbandonedPlay>, StoreError> abandon_pending(Connection& conn) {
  return guarded([&]() -> std::expected<std::vector<AbandonedPlay>, StoreError> {
    Transaction txn(conn);
    std::vector<AbandonedPlay> plays;
    {
      auto s = conn.statement(kListPending);
      while (s->executeStep()) {
        plays.push_back(AbandonedPlay{s->getColumn(0).getString(), s->getColumn(1).getString(),
                                      s->getColumn(2).getString(), s->getColumn(3).getInt64(),
                                      s->getColumn(4).getString()});
      }
    }
    for (auto& play : plays) {
      const std::int64_t balance = get_balance(conn, play.username).value_or(0);
      play.details = mark_abandoned(play.details);
      const std::string& details = play.details;
      {
        auto s = conn.statement(kInsertAbandoned);
        bind_text(*s, 1, play.session_id);
        bind_text(*s, 2, play.username);
        bind_text(*s, 3, play.game_type);
        s->bind(4, play.bet);
        s->bind(5, balance);
        bind_text(*s, 6, details);
        s->exec();
      }
      auto s = conn.statement(kDeletePending);
      bind_text(*s, 1, play.session_id);
      s->exec();
    }
    txn.commit();
    return plays;
  });
}

}  // namespace vantor_bet::server::database
