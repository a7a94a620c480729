#pragma once
// A thin layer over libpq: owners for a connection and a result, statements
// prepared once per connection and run with their values as separate
// parameters (never spliced into SQL text), and errors that say whether
// running the transaction again can succeed.
//
// Connection strings are whatever libpq accepts (a postgresql:// URI or
// key=value pairs); the PG* environment variables and the password file
// (~/.pgpass or PGPASSFILE) apply as for every PostgreSQL client. Show a
// connection string only through `masked`.
//
// A Connection is used by one thread at a time; it is not internally locked.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

struct pg_conn;
struct pg_result;

namespace vantor_bet::server::database::postgres {

struct Error {
  enum class Kind {
    Server,          // the server refused the statement; `sqlstate` says why
    ConnectionLost,  // no usable connection; nothing of the open transaction was kept
    Client,          // libpq failed before reaching the server
  };
  Kind kind = Kind::Server;
  std::string sqlstate;  // five characters from the server, empty otherwise
  std::string message;
  std::string constraint = {};  // the constraint or index a statement violated, if named

  // A serialization failure or a detected deadlock: the transaction was rolled
  // back and running it again may well succeed.
  bool is_retryable() const { return sqlstate == "40001" || sqlstate == "40P01"; }
  bool is_connection_lost() const { return kind == Kind::ConnectionLost; }
  bool is_unique_violation() const { return sqlstate == "23505"; }
  bool is_check_violation() const { return sqlstate == "23514"; }
};

// One statement parameter in text form, or SQL NULL.
class Param {
 public:
  Param(std::nullptr_t) {}  // NOLINT: NULL reads naturally at call sites
  Param(std::string_view text) : text_(text) {}
  Param(const char* text) : text_(text) {}
  Param(const std::string& text) : text_(text) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Param(I value) : text_(std::to_string(value)) {}

  const char* c_str() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::string> text_;
};

// The rows of one statement, owned; values in libpq's text form.
class Result {
 public:
  explicit Result(pg_result* r);
  Result(Result&&) noexcept;
  Result& operator=(Result&&) noexcept;
  ~Result();

  int rows() const;
  int columns() const;
  bool is_null(int row, int column) const;
  std::string_view text(int row, int column) const;
  // None for NULL or for a value that is not a whole number in 64 bits.
  std::optional<std::int64_t> integer(int row, int column) const;
  // Rows an INSERT, UPDATE or DELETE changed.
  std::int64_t affected() const;
  // The column holds 16-, 32- or 64-bit integers.
  bool is_integer_column(int column) const;

 private:
  struct Free {
    void operator()(pg_result* r) const;
  };
  friend class Connection;
  std::unique_ptr<pg_result, Free> r_;
};

class Connection {
 public:
  [[nodiscard]] static std::expected<Connection, Error> open(std::string_view conninfo);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs `sql` (placeholders $1, $2, ...) as a statement prepared on first
  // use on this connection. A lost connection is reported as ConnectionLost;
  // reconnect() makes the connection usable again.
  [[nodiscard]] std::expected<Result, Error> exec(std::string_view sql, std::span<const Param> params);
  [[nodiscard]] std::expected<Result, Error> exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    return exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // Runs fixed SQL without parameters (transaction control, schema). Never
  // pass text that holds a value.
  [[nodiscard]] std::expected<void, Error> command(std::string_view sql);

  bool is_lost() const;
  // Opens the connection again with the same settings (prepared statements
  // are prepared again on their next use).
  [[nodiscard]] std::expected<void, Error> reconnect();

  // The server's version number (for example 150018).
  int server_version() const;

 private:
  struct Free {
    void operator()(pg_conn* c) const;
  };
  explicit Connection(pg_conn* c);
  Error error_of(pg_result* r) const;

  std::unique_ptr<pg_conn, Free> c_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL -> statement name
};

// A five-character SQLSTATE packed into an int (six bits a character), the
// form a StoreError carries it in.
constexpr int sqlstate_code(std::string_view s) {
  int code = 0;
  for (std::size_t i = 0; i < 5; ++i) code |= (((i < s.size() ? s[i] : '0') - '0') & 0x3f) << (6 * i);
  return code;
}

// True for a postgresql:// or postgres:// URI (a ledger on a server, not a file).
bool is_uri(std::string_view location);

// `location` fit to show: the password of a URI (user:PASSWORD@ or a
// password= parameter) or of key=value pairs replaced by "***".
std::string masked(std::string_view location);

// Overwrites the password of a connection string in place (same length, so
// the process title shown by ps loses it without moving other arguments).
void scrub_password(char* location);

}  // namespace vantor_bet::server::database::postgres
