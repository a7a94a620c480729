#pragma once
// What a ledger backend does: run one statement with its values kept apart
// from the SQL, and open, commit and roll back transactions. The money
// operations above it (server/database.cpp) are written once for every
// backend; a backend knows nothing about money.
//
// Statements use the placeholders $1, $2, ... numbered in the order they first
// appear, which both SQLite and PostgreSQL read the same way. Where the two
// dialects differ, a statement carries a PostgreSQL text of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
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

class Backend {
 public:
  virtual ~Backend() = default;

  // "sqlite" or "postgresql".
  virtual std::string_view kind() const = 0;
  // Creates the ledger's tables when missing (idempotent, also when several
  // servers start at once).
  [[nodiscard]] virtual std::expected<void, StoreError> create_schema() = 0;

  [[nodiscard]] virtual std::expected<Rows, StoreError> run(const Sql& sql, std::span<const Value> values) = 0;

  // A transaction at the isolation that keeps money exact.
  [[nodiscard]] virtual std::expected<void, StoreError> begin() = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> commit() = 0;
  virtual void rollback() noexcept = 0;
  // Whether a transaction that failed with `error` (and was rolled back) can
  // be run again with hope of success; prepares for it (for example by
  // reconnecting). Never true when a commit's outcome is unknown.
  virtual bool may_retry(const StoreError& error) = 0;

  // The SQLite handle, for the SQLite backend only.
  virtual SQLite::Database* sqlite() { return nullptr; }
};

[[nodiscard]] std::expected<std::unique_ptr<Backend>, StoreError> open_sqlite(const std::filesystem::path& path);
// `uri`: a postgresql:// URI or libpq key=value pairs.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, StoreError> open_postgres(std::string_view uri);

}  // namespace vantor_bet::server::database
