/*
 * Reads typed cells out of result rows, gives every backend a default row visit that runs the
 * whole statement first, and opens the backend that a location names.
 */
#include "server/database/backend.hpp"

#include <fmt/format.h>

namespace vantor_bet::server::database {

// A cell out of range, NULL or held as text gives none; text is never parsed, so a number stored
// as text also reads as none.
std::optional<std::int64_t> Rows::integer(std::size_t row, std::size_t column) const {
  if (row >= values.size() || column >= values[row].size()) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(&values[row][column])) return *n;
  return std::nullopt;
}

std::string Rows::text(std::size_t row, std::size_t column) const {
  if (row >= values.size() || column >= values[row].size()) return {};
  const Value& v = values[row][column];
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  // fmt prints the shortest form that reads back exactly, so 2.5 gives "2.5".
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

// The default fetches every row before the first visit; when the run fails, nothing is visited.
std::expected<void, StoreError> Backend::each(const Sql& sql, std::span<const Value> values,
                                             const RowVisitor& visit) {
  auto rows = run(sql, values);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : rows->values) visit(row);
  return {};
}

std::expected<std::unique_ptr<Backend>, StoreError> open_backend(const Location& location, bool read_only) {
  // `read_only` applies to a file only; a PostgreSQL URI ignores it.
  if (location.is_postgres()) return open_postgres(location.text());
  return open_sqlite(location.path(), read_only);
}

}  // namespace vantor_bet::server::database
