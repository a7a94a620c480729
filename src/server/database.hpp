#pragma once
// The account ledger: users, finished plays and the stakes of games still in
// progress, in one SQLite file or in a PostgreSQL database
// (server/database/backend.hpp); the operations below are written once for
// both.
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
// A file is opened in WAL mode with synchronous=FULL (every commit durable,
// one sync per commit) and a 5 s busy time-out, so several connections (for
// example a game core and a login core) can share it. A new file is created
// readable by its owner only (its -wal and -shm files follow its mode). On
// PostgreSQL every money operation is one SERIALIZABLE transaction, run again
// when the server reports a serialization failure or deadlock.
//
// Several connections, in one process or in several, may work on one ledger
// at once: every operation below is one transaction and keeps the books exact
// whatever runs beside it. What the callers must keep in order is their own:
// the steps of one game session.
//
// A Connection is used by one thread at a time; it is not internally locked.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::server::database {

struct StoreError {
  enum class Kind {
    Sqlite,      // SQLite reported an error; `code` holds its extended code
    NoRows,      // a statement that had to change or return a row did not
    OutOfRange,  // an amount or balance outside the signed 64-bit range
    Postgres,    // PostgreSQL reported an error; `code` holds its SQLSTATE (postgres::sqlstate_code)
    Conflict,    // a row the operation relied on changed meanwhile (see the operation)
  };
  Kind kind = Kind::Sqlite;
  int code = 0;
  std::string message;
  std::string constraint = {};  // PostgreSQL: the constraint or index violated, if any

  static StoreError no_rows();
  bool is_no_rows() const { return kind == Kind::NoRows; }
  bool is_conflict() const { return kind == Kind::Conflict; }
  // A reservation refused because the user already has an open game of that
  // type (held by this or another server instance).
  bool is_game_already_open() const;
};

class Backend;

// Where a ledger lives: a file path, or a postgresql:// (also postgres://)
// URI naming a PostgreSQL database. Implicit from either form, so callers
// that hold a path keep passing it.
class Location {
 public:
  Location() = default;
  Location(std::string_view text) : text_(text) {}            // NOLINT: a location reads as its text
  Location(const char* text) : text_(text) {}                 // NOLINT
  Location(const std::string& text) : text_(text) {}          // NOLINT
  Location(const std::filesystem::path& path) : text_(path.string()) {}  // NOLINT

  bool is_postgres() const;
  // The file of an SQLite ledger.
  std::filesystem::path path() const { return text_; }
  // The text as given: may hold a password; pass it to libpq only.
  const std::string& text() const { return text_; }
  // The text fit for output and logs (a URI's password masked).
  std::string shown() const;

 private:
  std::string text_;
};

// One open ledger: its backend and the transaction skeleton every money
// operation runs in.
class Connection {
 public:
  // A file ledger is opened (created if needed, owner-only) with WAL and a
  // checked synchronous=FULL; a URI connects to PostgreSQL (its PG*
  // environment variables and password file apply). Does not create the
  // tables: see init_db.
  [[nodiscard]] static std::expected<Connection, StoreError> open(const Location& location);
  explicit Connection(std::unique_ptr<Backend> backend);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Backend& backend() { return *backend_; }

  // The server instance this connection plays for (PostgreSQL ledgers): every
  // reservation it opens records it as the holder. None: reservations name no
  // holder (a ledger file never records one).
  void set_holder(std::string instance_id) { holder_ = std::move(instance_id); }
  const std::optional<std::string>& holder() const { return holder_; }

  // Runs `body` inside one transaction: committed when it succeeds, rolled
  // back when it or the commit fails. A failure the backend calls worth
  // another run (a serialization failure or deadlock, a connection lost
  // before the commit) runs `body` again from the start, so `body` must
  // restart its own state; a commit whose outcome is unknown never runs twice.
  [[nodiscard]] std::expected<void, StoreError> transaction(const std::function<std::expected<void, StoreError>()>& body,
                                                            bool write_first = false);

 private:
  std::unique_ptr<Backend> backend_;
  std::optional<std::string> holder_;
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

// Statements a caller adds to a money operation's transaction, run after the
// operation's own; their failure rolls the whole operation back. May run more
// than once (the transaction is run again after a conflict).
using AlsoInTransaction = std::function<std::expected<void, StoreError>()>;

// A game decided within one request: debit the bet (only if the balance covers
// it, else NoRows), credit the winnings, record the play.
[[nodiscard]] std::expected<std::int64_t, StoreError> apply_play(Connection& conn, std::string_view session_id,
                                                                 std::string_view username,
                                                                 std::string_view game_type, std::uint64_t bet,
                                                                 std::uint64_t winnings, std::string_view details,
                                                                 const AlsoInTransaction& also = {});

// The start of a game of several steps: debit the stake (NoRows if not covered)
// and open a pending play, held by the connection's holder. On PostgreSQL a
// user with an open held game of the same type anywhere is refused
// (is_game_already_open) and nothing changes.
[[nodiscard]] std::expected<std::int64_t, StoreError> reserve_play(Connection& conn, std::string_view session_id,
                                                                   std::string_view username,
                                                                   std::string_view game_type, std::uint64_t bet,
                                                                   std::string_view details,
                                                                   const AlsoInTransaction& also = {});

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

// As abandon_pending, for the reservations held by `holder` only (PostgreSQL
// ledgers), and also those that name no holder when `with_unheld`. Runs inside
// the caller's transaction (Connection::transaction), so that the caller can
// tie it to its own statements.
[[nodiscard]] std::expected<std::vector<AbandonedPlay>, StoreError> abandon_held(Connection& conn,
                                                                                 std::string_view holder,
                                                                                 bool with_unheld);

}  // namespace vantor_bet::server::database
