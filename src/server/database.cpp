/*
 * Keeps the money ledger on SQLite or PostgreSQL, where each Sql constant carries the statement
 * text a backend runs. Small helpers bind values, run statements and turn row counts and
 * unreadable balances into StoreError. Connection::transaction retries a body with randomised
 * backoff while the backend reports a retryable failure. Each money operation runs as one such
 * transaction and returns the balance after it. A pending_plays row keyed by session id links
 * reserve_play, extend_reservation, refund_reservation and settle_play. The abandon functions
 * record still-pending plays as lost and delete their rows.
 */
#include "server/database.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <thread>

#include "server/database/backend.hpp"
#include "server/database/postgres.hpp"
#include "server/random.hpp"

namespace vantor_bet::server::database {
namespace {

// Number of random account ids add_user tries while inserts fail on a constraint.
constexpr int kAccountIdAttempts = 10;
// Runs of one transaction before a conflict is reported: PostgreSQL resolves
// a conflict by failing one side, which then nearly always lands next time.
constexpr int kTransactionRuns = 30;

// SQLite's extended result codes this module names.
constexpr int kSqliteRange = 25;
constexpr int kSqliteDone = 101;
// Compared against the low byte of an SQLite extended result code in is_constraint_violation.
constexpr int kSqliteConstraint = 19;

// ---------------------------------------------------------------------------
// The ledger's SQL, kept byte for byte as deployed ledgers know it. The table
// texts live with each backend (server/database/sqlite.cpp, postgres.cpp).

constexpr Sql kRecordOpening{
    "INSERT OR REPLACE INTO opening_balances (username, balance) VALUES (?1, ?2)",
    "INSERT INTO opening_balances (username, balance) VALUES ($1, $2)\n"
    "         ON CONFLICT (username) DO UPDATE SET balance = EXCLUDED.balance, recorded_at = CURRENT_TIMESTAMP"};
// balance + open stakes - net of settled plays, for a user with no opening
// balance recorded yet.
constexpr Sql kRecordImpliedOpening{
    "INSERT INTO opening_balances (username, balance)\n"
    "         SELECT u.username,\n"
    "                u.balance\n"
    "                + (SELECT COALESCE(SUM(bet_amount), 0) FROM pending_plays WHERE username = u.username)\n"
    "                - (SELECT COALESCE(SUM(winnings - bet_amount), 0) FROM plays WHERE username = u.username)\n"
    "           FROM users u\n"
    "          WHERE u.username = ?1 AND typeof(u.balance) = 'integer'\n"
    "            AND NOT EXISTS (SELECT 1 FROM opening_balances WHERE username = ?1)",
    "INSERT INTO opening_balances (username, balance)\n"
    "         SELECT u.username,\n"
    "                u.balance\n"
    "                + (SELECT COALESCE(SUM(bet_amount), 0) FROM pending_plays WHERE username = u.username)\n"
    "                - (SELECT COALESCE(SUM(winnings - bet_amount), 0) FROM plays WHERE username = u.username)\n"
    "           FROM users u\n"
    "          WHERE u.username = $1 AND u.balance IS NOT NULL\n"
    "            AND NOT EXISTS (SELECT 1 FROM opening_balances WHERE username = $1)"};

constexpr Sql kGetHashedPassword{"SELECT hashed_password FROM users WHERE username = ?1"};
constexpr Sql kSetHashedPassword{"UPDATE users SET hashed_password = ?1 WHERE username = ?2"};
constexpr Sql kGetBalance{"SELECT balance FROM users WHERE username = ?1"};
constexpr Sql kGetAccountId{"SELECT account_id FROM users WHERE username = ?1"};
constexpr Sql kCountPlays{"SELECT COUNT(*) FROM plays WHERE username = ?1"};
// The starting balance is bound as ?4 by add_user, which also records it as the opening balance in
// the same transaction.
constexpr Sql kAddUser{
    "INSERT INTO users (username, hashed_password, account_id, balance)\n"
    "             VALUES (?1, ?2, ?3, ?4)"};

// The balance >= ?1 guard makes the update touch no row when funds are short. change_one turns
// that into NoRows, so the debit never takes a balance below zero.
constexpr Sql kDebit{
    "UPDATE users SET balance = balance - ?1\n"
    "         WHERE username = ?2 AND balance >= ?1"};
// Unguarded. If no user matches, no row changes and the caller still sees success.
constexpr Sql kCredit{"UPDATE users SET balance = balance + ?1 WHERE username = ?2"};
constexpr Sql kInsertPlay{
    "INSERT INTO plays\n"
    "            (session_id, username, game_type, bet_amount, winnings,\n"
    "             balance_after, details)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"};
constexpr Sql kInsertPending{
    "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)"};
// PostgreSQL records the server instance holding the game.
constexpr Sql kInsertPendingHeld{
    "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO pending_plays (session_id, username, game_type, bet_amount, details, instance_id)\n"
    "         VALUES ($1, $2, $3, $4, $5, $6)"};
// The index that keeps one open held game per user and game type.
constexpr std::string_view kOneOpenIndex = "pending_plays_one_open";
// Finds the owner through the reservation's session id. No row changes when the session is gone or
// the owner's balance is below the amount.
constexpr Sql kDebitReservationOwner{
    "UPDATE users SET balance = balance - ?1\n"
    "         WHERE balance >= ?1\n"
    "           AND username = (SELECT username FROM pending_plays WHERE session_id = ?2)"};
constexpr Sql kGrowPending{"UPDATE pending_plays SET bet_amount = bet_amount + ?1 WHERE session_id = ?2"};
constexpr Sql kReservationOwnerBalance{
    "SELECT balance FROM users\n"
    "         WHERE username = (SELECT username FROM pending_plays WHERE session_id = ?1)"};
constexpr Sql kCreditReservationOwner{
    "UPDATE users SET balance = balance + ?1\n"
    "         WHERE username = (SELECT username FROM pending_plays WHERE session_id = ?2)"};
// Clamped at zero: a reservation of 100 shrunk by 150 ends at 0.
constexpr Sql kShrinkPending{
    "UPDATE pending_plays SET bet_amount = MAX(bet_amount - ?1, 0) WHERE session_id = ?2",
    "UPDATE pending_plays SET bet_amount = GREATEST(bet_amount - $1, 0) WHERE session_id = $2"};
constexpr Sql kDeletePending{"DELETE FROM pending_plays WHERE session_id = ?1"};
constexpr Sql kListPending{
    "SELECT session_id, username, game_type, bet_amount, details\n"
    "             FROM pending_plays"};
// On SQLite, with the holder bound as text, the first condition is true for every row, so all
// reservations are listed. On PostgreSQL it lists the holder's rows, plus rows with no holder when
// the flag is true.
constexpr Sql kListHeld{
    // A file has one server, holding every reservation.
    "SELECT session_id, username, game_type, bet_amount, details\n"
    "             FROM pending_plays WHERE ?1 IS NOT NULL OR ?2",
    "SELECT session_id, username, game_type, bet_amount, details\n"
    "             FROM pending_plays WHERE instance_id = $1 OR ($2 AND instance_id IS NULL)"};
// A session already present in plays is skipped instead of failing, and winnings are always 0.
constexpr Sql kInsertAbandoned{
    "INSERT OR IGNORE INTO plays\n"
    "                (session_id, username, game_type, bet_amount, winnings,\n"
    "                 balance_after, details)\n"
    "             VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6)",
    "INSERT INTO plays\n"
    "                (session_id, username, game_type, bet_amount, winnings,\n"
    "                 balance_after, details)\n"
    "             VALUES ($1, $2, $3, $4, 0, $5, $6)\n"
    "             ON CONFLICT (session_id) DO NOTHING"};

// ---------------------------------------------------------------------------

using Values = std::initializer_list<Value>;

StoreError out_of_range(std::string message) {
  // Uses the SQLite range code on both backends.
  return StoreError{StoreError::Kind::OutOfRange, kSqliteRange, std::move(message)};
}

// Both backends store signed 64-bit integers: an amount above that cannot be stored.
std::expected<std::int64_t, StoreError> to_amount(std::uint64_t v) {
  // For example, 2^63 is refused, while 2^63 - 1 passes and is cast unchanged.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(out_of_range("amount out of range"));
  }
  return static_cast<std::int64_t>(v);
}

Value text(std::string_view s) { return std::string(s); }

std::expected<Rows, StoreError> run(Connection& conn, const Sql& sql, Values values) {
  // The span points into the initializer list, which lives only until the caller's full expression
  // ends.
  return conn.backend().run(sql, std::span<const Value>(values.begin(), values.size()));
}

// Runs a statement that must change exactly one row (NoRows otherwise).
std::expected<void, StoreError> change_one(Connection& conn, const Sql& sql, Values values) {
  // Used where a guarded update must hit its row. An update that touches nothing becomes NoRows
  // and aborts the surrounding transaction.
  auto r = run(conn, sql, values);
  if (!r) return std::unexpected(r.error());
  if (r->changed != 1) return std::unexpected(StoreError::no_rows());
  return {};
}

// Ignores the changed-row count, so an update that matches nothing still counts as success.
std::expected<void, StoreError> change(Connection& conn, const Sql& sql, Values values) {
  auto r = run(conn, sql, values);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Reads a balance. A value that is not a whole number (NULL, or on SQLite a
// sum that overflowed into a float) is refused so that it can never be
// committed.
std::expected<std::int64_t, StoreError> read_balance(Connection& conn, const Sql& sql, Values values) {
  // No row yields NoRows; a value that integer() cannot read as an integer yields OutOfRange.
  // Either one rolls back the surrounding money transaction.
  auto r = run(conn, sql, values);
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::unexpected(StoreError::no_rows());
  const auto balance = r->integer(0, 0);
  if (!balance) return std::unexpected(out_of_range("balance out of range"));
  return *balance;
}

std::expected<void, StoreError> insert_play(Connection& conn, std::string_view session_id, std::string_view username,
                                            std::string_view game_type, std::int64_t bet, std::int64_t winnings,
                                            std::int64_t balance_after, std::string_view details) {
  return change(conn, kInsertPlay,
                {text(session_id), text(username), text(game_type), bet, winnings, balance_after, text(details)});
}

// Text that is not JSON is replaced by a new object holding only the three markers, so the old
// details are lost. Valid JSON that is not an object is returned untouched. An object keeps its
// keys and has the three markers set or overwritten.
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
  // The replace handler substitutes invalid UTF-8 instead of throwing, as dump would by default.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A money operation that returns the balance after it, as one transaction.
template <typename Body>
std::expected<std::int64_t, StoreError> balance_transaction(Connection& conn, Body&& body) {
  // Filled from inside the transaction body. If the transaction runs the body again, the last run
  // that committed sets the value.
  std::int64_t after = 0;
  auto done = conn.transaction([&]() -> std::expected<void, StoreError> {
    auto balance = body();
    if (!balance) return std::unexpected(balance.error());
    after = *balance;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return after;
}

}  // namespace

StoreError StoreError::no_rows() { return StoreError{Kind::NoRows, kSqliteDone, "Query returned no rows"}; }

bool StoreError::is_game_already_open() const {
  // A PostgreSQL unique violation counts as an already-open game only when it names the
  // one-open-game index. Other unique violations are not treated this way.
  return kind == Kind::Postgres && code == postgres::sqlstate_code("23505") && constraint == kOneOpenIndex;
}

// ---------------------------------------------------------------------------
// Location and Connection

bool Location::is_postgres() const { return postgres::is_uri(text_); }

// PostgreSQL URIs are shown through postgres::masked; file locations are shown as given.
std::string Location::shown() const { return is_postgres() ? postgres::masked(text_) : text_; }

Connection::Connection(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, StoreError> Connection::open(const Location& location) {
  auto backend = open_backend(location);
  if (!backend) return std::unexpected(backend.error());
  return Connection(std::move(*backend));
}

std::expected<void, StoreError> Connection::transaction(const std::function<std::expected<void, StoreError>()>& body,
                                                        bool write_first) {
  // write_first picks the backend intent passed to begin on every run.
  const Intent intent = write_first ? Intent::WriteFirst : Intent::Write;
  auto pause = std::chrono::microseconds(500);
  for (int run = 1;; ++run) {
    // A failed begin skips rollback. A failed body or commit is rolled back before the retry
    // check.
    std::expected<void, StoreError> outcome = backend_->begin(intent);
    if (outcome) {
      outcome = body();
      if (outcome) {
        outcome = backend_->commit();
        if (outcome) return {};
      }
      backend_->rollback();
    }
    // Stops after kTransactionRuns or on an error the backend will not retry, and returns that
    // error.
    if (run >= kTransactionRuns || !backend_->may_retry(outcome.error())) return outcome;
    // Conflicting transactions that ran again at once would likely meet again.
    std::this_thread::sleep_for(pause * (1 + random::next_u32() % 4));
    // The pause doubles from 500 µs to 1, 2, 4 ms and so on, and is capped at 50 ms after the
    // seventh doubling.
    pause = std::min(pause * 2, std::chrono::microseconds(50'000));
  }
}

// ---------------------------------------------------------------------------
// Schema and lookups

std::expected<void, StoreError> init_db(Connection& conn) { return conn.backend().create_schema(); }

std::optional<std::string> get_hashed_password(Connection& conn, std::string_view username) {
  const auto r = run(conn, kGetHashedPassword, {text(username)});
  // Also empty when the query fails, finds no user or the stored hash is NULL.
  if (!r || r->empty() || std::holds_alternative<std::monostate>(r->values[0][0])) return std::nullopt;
  return r->text(0, 0);
}

std::expected<void, StoreError> set_hashed_password(Connection& conn, std::string_view username,
                                                    std::string_view hash) {
  return conn.transaction([&]() -> std::expected<void, StoreError> {
    // The old value is read inside the same transaction, so the implied opening balance and the
    // new hash commit together.
    auto previous = run(conn, kGetHashedPassword, {text(username)});
    if (!previous) return std::unexpected(previous.error());
    // For example, a user at 900 with 100 staked in pending plays and settled plays netting -50
    // gets an opening balance of 900 + 100 + 50 = 1050. The statement inserts nothing when an
    // opening balance already exists.
    if (!previous->text(0, 0).starts_with("$2")) {
      // A password kept in clear: an account from elsewhere, first hashed now.
      if (auto r = change(conn, kRecordImpliedOpening, {text(username)}); !r) return r;
    }
    return change(conn, kSetHashedPassword, {text(hash), text(username)});
  });
}

namespace {
// Empty when the query fails or the first cell is not an integer.
std::optional<std::int64_t> lookup_integer(Connection& conn, const Sql& sql, std::string_view username) {
  const auto r = run(conn, sql, {text(username)});
  if (!r) return std::nullopt;
  return r->integer(0, 0);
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
  // A failed lookup or a count that is not positive reads as 0.
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

namespace {
bool is_constraint_violation(const StoreError& e) {
  // Masking with 0xff strips the extended part of an SQLite code, so every constraint subtype
  // matches. On PostgreSQL only a unique violation counts.
  if (e.kind == StoreError::Kind::Sqlite) return (e.code & 0xff) == kSqliteConstraint;
  return e.kind == StoreError::Kind::Postgres && e.code == postgres::sqlstate_code("23505");
}
}  // namespace

std::expected<void, std::string> add_user(Connection& conn, std::string_view username,
                                          std::string_view password_hash) {
  // A quick check. An insert that still collides on a constraint falls into the retry loop below.
  if (get_hashed_password(conn, username)) return std::unexpected(std::string("user already exists"));
  for (int attempt = 0; attempt < kAccountIdAttempts; ++attempt) {
    const auto added = conn.transaction([&]() -> std::expected<void, StoreError> {
      // A fresh random 32-bit id on every attempt, which is never negative once stored as int64.
      const std::int64_t account = random::next_u32();
      if (auto r = change(conn, kAddUser, {text(username), text(password_hash), account, kStartingBalance}); !r) {
        return r;
      }
      return change(conn, kRecordOpening, {text(username), kStartingBalance});
    });
    if (added) return {};
    // Any other error ends the loop at once. After ten constraint failures a fixed message is
    // returned.
    if (!is_constraint_violation(added.error())) return std::unexpected(added.error().message);
  }
  return std::unexpected(std::string("could not allocate a unique account id"));
}

// ---------------------------------------------------------------------------
// Money operations

std::expected<std::int64_t, StoreError> apply_play(Connection& conn, std::string_view session_id,
                                                   std::string_view username, std::string_view game_type,
                                                   std::uint64_t bet, std::uint64_t winnings,
                                                   std::string_view details, const AlsoInTransaction& also) {
  // Both amounts are checked before any transaction opens.
  const auto bet_amount = to_amount(bet);
  if (!bet_amount) return std::unexpected(bet_amount.error());
  const auto won = to_amount(winnings);
  if (!won) return std::unexpected(won.error());
  return balance_transaction(conn, [&]() -> std::expected<std::int64_t, StoreError> {
    // The debit comes first, so a short balance stops the play before anything else is written.
    // For example, a balance of 1000 with a bet of 100 and winnings of 250 ends at 1150, and 1150
    // is stored as balance_after.
    if (auto d = change_one(conn, kDebit, {*bet_amount, text(username)}); !d) return std::unexpected(d.error());
    if (auto c = change(conn, kCredit, {*won, text(username)}); !c) return std::unexpected(c.error());
    const auto balance = read_balance(conn, kGetBalance, {text(username)});
    if (!balance) return balance;
    if (auto p = insert_play(conn, session_id, username, game_type, *bet_amount, *won, *balance, details); !p) {
      return std::unexpected(p.error());
    }
    // The extra callback runs in the same transaction, so its writes commit or roll back together
    // with the play.
    if (also) {
      if (auto a = also(); !a) return std::unexpected(a.error());
    }
    return balance;
  });
}

std::expected<std::int64_t, StoreError> reserve_play(Connection& conn, std::string_view session_id,
                                                     std::string_view username, std::string_view game_type,
                                                     std::uint64_t bet, std::string_view details,
                                                     const AlsoInTransaction& also) {
  const auto bet_amount = to_amount(bet);
  if (!bet_amount) return std::unexpected(bet_amount.error());
  return balance_transaction(conn, [&]() -> std::expected<std::int64_t, StoreError> {
    if (auto d = change_one(conn, kDebit, {*bet_amount, text(username)}); !d) return std::unexpected(d.error());
    // On PostgreSQL the row records the connection's holder, or NULL when there is none. The
    // one-open index can then reject a second open game.
    const auto opened =
        conn.backend().kind() == "postgresql"
            ? change(conn, kInsertPendingHeld,
                     {text(session_id), text(username), text(game_type), *bet_amount, text(details),
                      conn.holder() ? Value(*conn.holder()) : Value()})
            : change(conn, kInsertPending,
                     {text(session_id), text(username), text(game_type), *bet_amount, text(details)});
    if (!opened) return std::unexpected(opened.error());
    if (also) {
      if (auto a = also(); !a) return std::unexpected(a.error());
    }
    // The balance after the stake was debited.
    return read_balance(conn, kGetBalance, {text(username)});
  });
}

std::expected<std::int64_t, StoreError> extend_reservation(Connection& conn, std::string_view session_id,
                                                           std::uint64_t extra) {
  const auto amount = to_amount(extra);
  if (!amount) return std::unexpected(amount.error());
  return balance_transaction(conn, [&]() -> std::expected<std::int64_t, StoreError> {
    // The debit fails with NoRows when the session is gone or funds are short, so the reservation
    // grows only when money was actually taken.
    if (auto d = change_one(conn, kDebitReservationOwner, {*amount, text(session_id)}); !d) {
      return std::unexpected(d.error());
    }
    if (auto g = change(conn, kGrowPending, {*amount, text(session_id)}); !g) return std::unexpected(g.error());
    return read_balance(conn, kReservationOwnerBalance, {text(session_id)});
  });
}

std::expected<std::int64_t, StoreError> refund_reservation(Connection& conn, std::string_view session_id,
                                                           std::uint64_t amount) {
  const auto refund = to_amount(amount);
  if (!refund) return std::unexpected(refund.error());
  return balance_transaction(conn, [&]() -> std::expected<std::int64_t, StoreError> {
    // When no reservation matches, both updates change nothing, and the balance read below fails
    // with NoRows, which rolls the transaction back.
    if (auto c = change(conn, kCreditReservationOwner, {*refund, text(session_id)}); !c) {
      return std::unexpected(c.error());
    }
    if (auto s = change(conn, kShrinkPending, {*refund, text(session_id)}); !s) return std::unexpected(s.error());
    // The refund grows the owner's balance by the full amount, even when the reservation was
    // clamped at zero.
    return read_balance(conn, kReservationOwnerBalance, {text(session_id)});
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
  return balance_transaction(conn, [&]() -> std::expected<std::int64_t, StoreError> {
    // No debit here, because reserve_play already took the stake. For example, a reserved bet of
    // 100 with a payout of 200 adds 200 and records bet 100 and winnings 200.
    if (auto c = change(conn, kCredit, {*paid, text(username)}); !c) return std::unexpected(c.error());
    const auto balance = read_balance(conn, kGetBalance, {text(username)});
    if (!balance) return balance;
    if (auto p = insert_play(conn, session_id, username, game_type, *bet_amount, *paid, *balance, details); !p) {
      return std::unexpected(p.error());
    }
    // Deleting the pending row last ends the reservation only together with the recorded play.
    if (auto d = change(conn, kDeletePending, {text(session_id)}); !d) return std::unexpected(d.error());
    return balance;
  });
}

namespace {
// Records each listed pending play as lost (winnings 0) and closes it.
std::expected<std::vector<AbandonedPlay>, StoreError> abandon_listed(Connection& conn, const Sql& list,
                                                                     Values values) {
  // All rows are read before any are changed. A bet that cannot be read as an integer is recorded
  // as 0.
  std::vector<AbandonedPlay> plays;
  const auto pending = run(conn, list, values);
  if (!pending) return std::unexpected(pending.error());
  for (std::size_t i = 0; i < pending->size(); ++i) {
    plays.push_back(AbandonedPlay{pending->text(i, 0), pending->text(i, 1), pending->text(i, 2),
                                  pending->integer(i, 3).value_or(0), pending->text(i, 4)});
  }
  for (auto& play : plays) {
    // When the balance lookup fails, balance_after is recorded as 0.
    const auto balance = run(conn, kGetBalance, {play.username});
    play.details = mark_abandoned(play.details);
    if (auto r = change(conn, kInsertAbandoned,
                        {play.session_id, play.username, play.game_type, play.bet,
                         balance ? balance->integer(0, 0).value_or(0) : 0, play.details});
        !r) {
      return std::unexpected(r.error());
    }
    // The pending row is deleted even when the insert was skipped because a play row already
    // existed.
    if (auto r = change(conn, kDeletePending, {play.session_id}); !r) return std::unexpected(r.error());
  }
  return plays;
}
}  // namespace

// Closes every pending play within a single transaction.
std::expected<std::vector<AbandonedPlay>, StoreError> abandon_pending(Connection& conn) {
  std::vector<AbandonedPlay> plays;
  auto done = conn.transaction([&]() -> std::expected<void, StoreError> {
    auto closed = abandon_listed(conn, kListPending, {});
    if (!closed) return std::unexpected(closed.error());
    plays = std::move(*closed);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return plays;
}

std::expected<std::vector<AbandonedPlay>, StoreError> abandon_held(Connection& conn, std::string_view holder,
                                                                   bool with_unheld) {
  // Unlike abandon_pending, this does not wrap its work in conn.transaction. The flag is bound as
  // the integer 1 or 0.
  return abandon_listed(conn, kListHeld, {text(holder), std::int64_t{with_unheld ? 1 : 0}});
}

}  // namespace vantor_bet::server::database
