#include "server/database/postgres.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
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
  e.message = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(c_.get()));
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

}  // namespace vantor_bet::server::database::postgres
