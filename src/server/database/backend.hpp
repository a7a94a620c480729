#pragma once
// What a ledger backend does: run one statement with its values kept apart
// from the SQL, and open, commit and roll back transactions. The money
// operations above it (server/database.cpp) are written once for every
// backend; a backend knows nothing about money.
//
// Statements use the placeholders $1, $2, ... or ?1, ?2, ..., numbered in the
// order they first appear; the PostgreSQL backend reads ?N as $N. Where the
// two dialects differ, a statement carries a PostgreSQL text of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/database.hpp"

namespace SQLite {
class Database;
}

namespace vantor_bet::server::database {

// One statement value or one stored value. A stored value that is neither a
// whole number nor text (a real, say) reads as a double so callers can refuse it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

struct Rows {
  std::vector<std::vector<Value>> values;
  std::int64_t changed = 0;  // rows an INSERT, UPDATE or DELETE changed

  std::size_t size() const { return values.size(); }
  bool empty() const { return values.empty(); }
  // None for a missing row, NULL, or a value that is not a whole number.
  std::optional<std::int64_t> integer(std::size_t row, std::size_t column) const;
  // Text as stored; a number in its decimal form; empty for NULL.
  std::string text(std::size_t row, std::size_t column) const;
};

struct Sql {
  const char* sqlite;
  const char* postgres = nullptr;  // when the dialects differ
  const char* for_postgres() const { return postgres ? postgres : sqlite; }
};

// What a transaction is for.
enum class Intent {
  Write,       // a money operation: SQLite "BEGIN DEFERRED", PostgreSQL SERIALIZABLE
  WriteFirst,  // takes SQLite's write lock up front ("BEGIN IMMEDIATE"); as Write on PostgreSQL
  Snapshot,    // reads only, all from one consistent snapshot; never blocks a writer
};

// Receives one row of a statement's result.
using RowVisitor = std::function<void(std::span<const Value>)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // "sqlite" or "postgresql".
  virtual std::string_view kind() const = 0;
  // Creates the ledger's tables when missing (idempotent, also when several
  // servers start at once).
  [[nodiscard]] virtual std::expected<void, StoreError> create_schema() = 0;

  [[nodiscard]] virtual std::expected<Rows, StoreError> run(const Sql& sql, std::span<const Value> values) = 0;

  // Runs a statement and hands its rows to `visit` one at a time (as the
  // backend can stream them), for reads of a whole ledger.
  [[nodiscard]] virtual std::expected<void, StoreError> each(const Sql& sql, std::span<const Value> values,
                                                             const RowVisitor& visit);

  // A transaction at the isolation that keeps money exact.
  [[nodiscard]] virtual std::expected<void, StoreError> begin(Intent intent = Intent::Write) = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> commit() = 0;
  virtual void rollback() noexcept = 0;
  // Whether a transaction that failed with `error` (and was rolled back) can
  // be run again with hope of success; prepares for it (for example by
  // reconnecting). Never true when a commit's outcome is unknown.
  virtual bool may_retry(const StoreError& error) = 0;

  // The SQLite handle, for the SQLite backend only.
  virtual SQLite::Database* sqlite() { return nullptr; }
};

// `read_only`: an existing file only, never created or changed (the audit
// and the figures read beside a live server).
[[nodiscard]] std::expected<std::unique_ptr<Backend>, StoreError> open_sqlite(const std::filesystem::path& path,
                                                                              bool read_only = false);
// `uri`: a postgresql:// URI or libpq key=value pairs.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, StoreError> open_postgres(std::string_view uri);
// The backend for a location: a file, or a postgresql:// URI.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, StoreError> open_backend(const Location& location,
                                                                               bool read_only = false);

}  // namespace vantor_bet::server::database
