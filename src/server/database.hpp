#pragma once
// The account ledger: users, finished plays and the stakes of games still in
// progress, in one SQLite file.
//
//   users(username PK, hashed_password, account_id UNIQUE, balance DEFAULT 1000)
//   plays(session_id PK, username, game_type, bet_amount, winnings,
//         balance_after, details JSON, created_at)       -- never changed
//   pending_plays(session_id PK, username, game_type, bet_amount,
//                 details JSON, created_at)              -- open reservations
//   opening_balances(username PK, balance, recorded_at)  -- what an account
//                 opened with: 1000 when made here, what its books implied
//                 when a password kept in clear was first hashed otherwise
//
// Invariant: a user's balance plus the bet_amount of their pending plays equals
// what they held before those games started. Every money operation is one
// "BEGIN DEFERRED" transaction that rolls back on any failure, so a balance and
// its play rows never disagree.
//
// The file is opened in WAL mode with synchronous=FULL (every commit durable,
// one sync per commit) and a 5 s busy time-out, so several connections (for
// example a game core and a login core) can share it. A new file is created
// readable by its owner only (its -wal and -shm files follow its mode).
//
// A Connection is used by one thread at a time; it is not internally locked.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace vantor_bet::server::database {

struct StoreError {
  enum class Kind {
    Sqlite,      // SQLite reported an error; `code` holds its extended code
    NoRows,      // a statement that had to change or return a row did not
    OutOfRange,  // an amount or balance outside the signed 64-bit range
    Postgres,    // PostgreSQL reported an error; `code` holds its SQLSTATE (postgres::sqlstate_code)
  };
  Kind kind = Kind::Sqlite;
  int code = 0;
  std::string message;

  static StoreError no_rows();
  bool is_no_rows() const { return kind == Kind::NoRows; }
};

// One open ledger file with its prepared statements kept for reuse.
class Connection {
 public:
  // Opens (creating if needed, owner-only) the file with the ledger's
  // settings; refuses a file that cannot have synchronous=FULL, naming the
  // journal mode in force. Does not create the tables: see init_db.
  [[nodiscard]] static std::expected<Connection, StoreError> open(const std::filesystem::path& path);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  SQLite::Database& database();

  // A prepared statement for `sql` (a string literal: cached by address),
  // reset and with its bindings cleared when the returned lease ends.
  class Lease {
   public:
    explicit Lease(SQLite::Statement& s) : s_(&s) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    SQLite::Statement* operator->() const { return s_; }
    SQLite::Statement& operator*() const { return *s_; }

   private:
    SQLite::Statement* s_;
  };
  Lease statement(const char* sql);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A game left open when the server stopped, as recorded by abandon_pending.
struct AbandonedPlay {
  std::string session_id;
  std::string username;
  std::string game_type;
  std::int64_t bet = 0;
  std::string details;
};

constexpr std::int64_t kStartingBalance = 1000;

// Creates the tables if missing (idempotent).
[[nodiscard]] std::expected<void, StoreError> init_db(Connection& conn);

// Adds a user with a fresh random account number and the starting balance
// (recorded as the account's opening balance).
// Errors: "user already exists", "could not allocate a unique account id", or
// the store error's text.
[[nodiscard]] std::expected<void, std::string> add_user(Connection& conn, std::string_view username,
                                                        std::string_view password_hash);

// Lookups: none when there is no row, the value is NULL or the query fails.
std::optional<std::string> get_hashed_password(Connection& conn, std::string_view username);
std::optional<std::int64_t> get_balance(Connection& conn, std::string_view username);
std::optional<std::int64_t> get_account_id(Connection& conn, std::string_view username);
// Rows of `plays` for the user; 0 when the query fails.
std::uint64_t count_plays(Connection& conn, std::string_view username);

// Stores a new password hash. Replacing a password kept in clear (an account
// from elsewhere) also records the opening balance its books imply, in the
// same transaction.
[[nodiscard]] std::expected<void, StoreError> set_hashed_password(Connection& conn, std::string_view username,
                                                                  std::string_view hash);

// Money operations. Amounts are unsigned; one above the signed 64-bit range is
// refused with OutOfRange before the file is touched. Each returns the user's
// balance after the operation.

// A game decided within one request: debit the bet (only if the balance covers
// it, else NoRows), credit the winnings, record the play.
[[nodiscard]] std::expected<std::int64_t, StoreError> apply_play(Connection& conn, std::string_view session_id,
                                                                 std::string_view username,
                                                                 std::string_view game_type, std::uint64_t bet,
                                                                 std::uint64_t winnings, std::string_view details);

// The start of a game of several steps: debit the stake (NoRows if not covered)
// and open a pending play.
[[nodiscard]] std::expected<std::int64_t, StoreError> reserve_play(Connection& conn, std::string_view session_id,
                                                                   std::string_view username,
                                                                   std::string_view game_type, std::uint64_t bet,
                                                                   std::string_view details);

// Takes `extra` more into an open reservation (NoRows if not covered or no such
// reservation).
[[nodiscard]] std::expected<std::int64_t, StoreError> extend_reservation(Connection& conn,
                                                                         std::string_view session_id,
                                                                         std::uint64_t extra);

// Gives `amount` of an open reservation back (undoes extend_reservation).
[[nodiscard]] std::expected<std::int64_t, StoreError> refund_reservation(Connection& conn,
                                                                         std::string_view session_id,
                                                                         std::uint64_t amount);

// Ends a reservation: pays `payout` (also 0), records the play, closes the
// pending row. Fails (and pays nothing) when the session id is already recorded.
[[nodiscard]] std::expected<std::int64_t, StoreError> settle_play(Connection& conn, std::string_view session_id,
                                                                  std::string_view username,
                                                                  std::string_view game_type, std::uint64_t bet,
                                                                  std::uint64_t payout, std::string_view details);

// Start-up recovery: closes every open reservation as a lost play (winnings 0,
// details marked "abandoned" / "server_restart") and returns them.
[[nodiscard]] std::expected<std::vector<AbandonedPlay>, StoreError> abandon_pending(Connection& conn);

}  // namespace vantor_bet::server::database
