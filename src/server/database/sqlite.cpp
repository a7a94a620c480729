// The ledger in one SQLite file.
//
//   users, plays, pending_plays    the accounts, finished plays and open stakes
//   opening_balances               what each account opened with
//   fair_seeds, fair_plays         provably fair seed pairs and their plays
//
// The file is opened in WAL mode with synchronous=FULL (every commit durable,
// one sync per commit) and a 5 s busy time-out, so several connections (for
// example a game core and a login core) can share it. Transactions are
// "BEGIN DEFERRED"; SQLite's single writer makes them serial.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <string>
#include <unordered_map>

#include "server/database/backend.hpp"
#include "server/database/sqlite_file.hpp"

namespace vantor_bet::server::database {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The ledger's tables, kept byte for byte as deployed ledgers know them
// (SQLite stores the text of each CREATE TABLE in the file).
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
// The seed pairs of provably fair play and the pair and nonce of each play
// (server/seed_ledger.hpp).
constexpr const char* kCreateFairSeeds =
    "CREATE TABLE IF NOT EXISTS fair_seeds (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            username TEXT NOT NULL,\n"
    "            server_seed TEXT NOT NULL,\n"
    "            commitment TEXT NOT NULL UNIQUE,\n"
    "            client_seed TEXT NOT NULL,\n"
    "            next_nonce INTEGER NOT NULL DEFAULT 0,\n"
    "            revealed_at DATETIME,\n"
    "            created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    "        )";
constexpr const char* kCreateFairSeedsCurrent =
    "CREATE UNIQUE INDEX IF NOT EXISTS fair_seeds_current\n"
    "            ON fair_seeds (username) WHERE revealed_at IS NULL";
constexpr const char* kCreateFairPlays =
    "CREATE TABLE IF NOT EXISTS fair_plays (\n"
    "            session_id TEXT PRIMARY KEY,\n"
    "            seed_id INTEGER NOT NULL REFERENCES fair_seeds (id),\n"
    "            nonce INTEGER NOT NULL,\n"
    "            game_type TEXT NOT NULL,\n"
    "            UNIQUE (seed_id, nonce)\n"
    "        )";

constexpr const char* kSchema[] = {kCreateUsers,    kCreatePlays,           kCreatePendingPlays,
                                   kCreateOpeningBalances, kCreateFairSeeds, kCreateFairSeedsCurrent,
                                   kCreateFairPlays};

constexpr const char* kBegin = "BEGIN DEFERRED";
constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

StoreError from_exception(const SQLite::Exception& e) {
  return StoreError{StoreError::Kind::Sqlite, e.getExtendedErrorCode(), e.what()};
}

StoreError from_exception(const std::exception& e) {
  return StoreError{StoreError::Kind::Sqlite, SQLITE_ERROR, e.what()};
}

// The one edge where SQLite's exceptions become the ledger's error values.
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

Value column_value(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_INTEGER:
      return c.getInt64();
    case SQLITE_FLOAT:
      return c.getDouble();
    case SQLITE_NULL:
      return std::monostate{};
    default:
      return c.getString();
  }
}

class SqliteBackend final : public Backend {
 public:
  // Opens the file; sqlite_file::make_durable then sets and checks WAL and
  // synchronous=FULL.
  explicit SqliteBackend(const std::filesystem::path& path)
      : db_(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs, sqlite_file::vfs()) {}
  // Read-only, through SQLite's own file layer.
  SqliteBackend(const std::filesystem::path& path, int flags) : db_(path.string(), flags, kBusyTimeoutMs) {}
  ~SqliteBackend() override {
    // Statements must be finalised before the database handle closes.
    statements_.clear();
  }

  std::string_view kind() const override { return "sqlite"; }
  SQLite::Database* sqlite() override { return &db_; }

  std::expected<void, StoreError> create_schema() override {
    return guarded([&]() -> std::expected<void, StoreError> {
      for (const char* sql : kSchema) db_.exec(sql);
      return {};
    });
  }

  std::expected<Rows, StoreError> run(const Sql& sql, std::span<const Value> values) override {
    Rows rows;
    auto done = stream(sql, values, [&](std::span<const Value> row) { rows.values.emplace_back(row.begin(), row.end()); },
                       &rows.changed);
    if (!done) return std::unexpected(done.error());
    return rows;
  }

  std::expected<void, StoreError> each(const Sql& sql, std::span<const Value> values,
                                       const RowVisitor& visit) override {
    return stream(sql, values, visit, nullptr);
  }

  std::expected<void, StoreError> begin(Intent intent) override {
    return guarded([&]() -> std::expected<void, StoreError> {
      auto& s = statement(intent == Intent::WriteFirst ? kBeginImmediate : kBegin);
      s.tryReset();  // the last run's error is not this one's
      s.exec();
      return {};
    });
  }
  std::expected<void, StoreError> commit() override {
    return guarded([&]() -> std::expected<void, StoreError> {
      auto& s = statement(kCommit);
      s.tryReset();  // the last run's error is not this one's
      s.exec();
      return {};
    });
  }
  void rollback() noexcept override {
    try {
      auto& s = statement(kRollback);
      s.tryReset();  // the last run's error is not this one's
      s.exec();
    } catch (...) {
      // Nothing more to do: SQLite rolls back itself when a statement or the
      // commit failed badly enough that ROLLBACK fails too.
    }
  }
  // One writer at a time and a busy time-out: a failure here is not one a
  // second run would avoid.
  bool may_retry(const StoreError&) override { return false; }

 private:
  std::expected<void, StoreError> stream(const Sql& sql, std::span<const Value> values, const RowVisitor& visit,
                                         std::int64_t* changed) {
    return guarded([&]() -> std::expected<void, StoreError> {
      SQLite::Statement& s = statement(sql.sqlite);
      struct Reset {
        SQLite::Statement& s;
        // A statement left mid-step would keep its read snapshot open.
        ~Reset() {
          s.tryReset();
          s.clearBindings();
        }
      } reset{s};
      for (std::size_t i = 0; i < values.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, std::monostate>) {
                s.bind(index);
              } else {
                s.bind(index, v);
              }
            },
            values[i]);
      }
      const int columns = s.getColumnCount();
      if (columns == 0) {
        const int n = s.exec();
        if (changed) *changed = n;
        return {};
      }
      std::vector<Value> row;
      row.reserve(static_cast<std::size_t>(columns));
      while (s.executeStep()) {
        row.clear();
        for (int c = 0; c < columns; ++c) row.push_back(column_value(s.getColumn(c)));
        visit(row);
      }
      if (changed) *changed = db_.getChanges();
      return {};
    });
  }

  // Prepared once per text (a string literal: cached by address). The
  // placeholders must be $1, $2, ... (or ?1, ?2, ...) in order of first
  // appearance so that SQLite's numbering is PostgreSQL's.
  SQLite::Statement& statement(const char* sql) {
    auto& slot = statements_[sql];
    if (!slot) {
      auto s = std::make_unique<SQLite::Statement>(db_, sql);
      for (int i = 1; i <= s->getBindParameterCount(); ++i) {
        const std::string n = std::to_string(i);
        if (s->getIndex(("$" + n).c_str()) != i && s->getIndex(("?" + n).c_str()) != i) {
          throw std::logic_error(std::string("placeholders out of order in: ") + sql);
        }
      }
      slot = std::move(s);
    }
    return *slot;
  }

  SQLite::Database db_;
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements_;
};

}  // namespace

std::expected<std::unique_ptr<Backend>, StoreError> open_sqlite(const std::filesystem::path& path, bool read_only) {
  if (read_only) {
    // SQLite would open a missing file as an empty database: name it instead.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      return std::unexpected(StoreError{StoreError::Kind::Sqlite, SQLITE_CANTOPEN, "no ledger file at " + path.string()});
    }
    return guarded([&]() -> std::expected<std::unique_ptr<Backend>, StoreError> {
      return std::make_unique<SqliteBackend>(path, SQLite::OPEN_READONLY);
    });
  }
  if (auto created = sqlite_file::create_private(path); !created) return std::unexpected(created.error());
  return guarded([&]() -> std::expected<std::unique_ptr<Backend>, StoreError> {
    auto backend = std::make_unique<SqliteBackend>(path);
    if (auto durable = sqlite_file::make_durable(*backend->sqlite(), path); !durable) {
      return std::unexpected(durable.error());
    }
    return backend;
  });
}

}  // namespace vantor_bet::server::database
