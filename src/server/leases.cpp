/*
 * Keeps one lease row per serving instance in PostgreSQL and uses these rows to decide who closes
 * open reservations. register_instance takes or refuses a lease, and renew and release touch only
 * the row carrying this process's incarnation. recover_own and recover_lapsed close reservations
 * through database::abandon_held, in one transaction per holder. Every lapse test uses VB_LAPSED,
 * which reads now() inside SQL. list reads the leases and any uncovered reservations in one
 * snapshot.
 */
#include "server/leases.hpp"

#include "server/database/backend.hpp"

namespace vantor_bet::server::leases {
namespace {

using database::Connection;
using database::Rows;
using database::Sql;
using database::StoreError;
using database::Value;

// The statements are PostgreSQL's only: a ledger file has one server and no
// leases.
#define VB_LAPSED "renewed_at + lease_seconds * interval '1 second' < now()"
// Formats a timestamp column in UTC as "YYYY-MM-DD HH24:MI:SS UTC", the text carried by Recovery
// and InstanceRow.
#define VB_UTC(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') || ' UTC'"

// The columns are host, address, 1 if lapsed else 0, and whole seconds since renewal;
// register_instance reads them by these positions.
constexpr Sql kFindLease{
    "SELECT host, address, CASE WHEN " VB_LAPSED " THEN 1 ELSE 0 END,\n"
    "       FLOOR(EXTRACT(EPOCH FROM now() - renewed_at))::bigint\n"
    "  FROM instances WHERE instance_id = $1"};
// On conflict it overwrites the incarnation, so the earlier process's next renew matches no row
// and returns false. It also resets started_at and renewed_at.
constexpr Sql kTakeLease{
    "INSERT INTO instances (instance_id, incarnation, address, host, lease_seconds)\n"
    "     VALUES ($1, $2, $3, $4, $5)\n"
    "     ON CONFLICT (instance_id) DO UPDATE\n"
    "        SET incarnation = EXCLUDED.incarnation, address = EXCLUDED.address, host = EXCLUDED.host,\n"
    "            lease_seconds = EXCLUDED.lease_seconds, started_at = now(), renewed_at = now()"};
constexpr Sql kRenew{"UPDATE instances SET renewed_at = now() WHERE instance_id = $1 AND incarnation = $2"};
constexpr Sql kRelease{"DELETE FROM instances WHERE instance_id = $1 AND incarnation = $2"};
// Excludes the caller's id, so a sweep never claims its own instance's lease.
constexpr Sql kLapsed{"SELECT instance_id FROM instances WHERE instance_id <> $1 AND " VB_LAPSED
                      " ORDER BY instance_id"};
// Deleting the row is the claim: of two survivors only one deletes it.
constexpr Sql kClaimLapsed{"DELETE FROM instances WHERE instance_id = $1 AND " VB_LAPSED
                           "\n  RETURNING address, " VB_UTC("renewed_at")};
// Holders named by open reservations that have no lease row, for example after release or after
// another instance claimed the row.
constexpr Sql kUnleasedHolders{
    "SELECT DISTINCT instance_id FROM pending_plays p\n"
    " WHERE instance_id IS NOT NULL AND instance_id <> $1\n"
    "   AND NOT EXISTS (SELECT 1 FROM instances i WHERE i.instance_id = p.instance_id)\n"
    " ORDER BY instance_id"};
constexpr Sql kHasLease{"SELECT 1 FROM instances WHERE instance_id = $1"};
constexpr Sql kListLeases{
    "SELECT i.instance_id, i.address, i.host, " VB_UTC("i.started_at") ", " VB_UTC("i.renewed_at") ",\n"
    "       FLOOR(EXTRACT(EPOCH FROM now() - i.renewed_at))::bigint, i.lease_seconds::bigint,\n"
    "       CASE WHEN i." VB_LAPSED " THEN 1 ELSE 0 END,\n"
    "       (SELECT COUNT(*) FROM pending_plays p WHERE p.instance_id = i.instance_id),\n"
    "       (SELECT COALESCE(SUM(bet_amount), 0) FROM pending_plays p WHERE p.instance_id = i.instance_id)::bigint\n"
    "  FROM instances i ORDER BY i.started_at, i.instance_id"};
// Being an aggregate with no GROUP BY, it returns exactly one row, which list reads at row 0.
constexpr Sql kListUnheld{
    "SELECT COUNT(*), COALESCE(SUM(bet_amount), 0)::bigint FROM pending_plays p\n"
    " WHERE instance_id IS NULL\n"
    "    OR NOT EXISTS (SELECT 1 FROM instances i WHERE i.instance_id = p.instance_id)"};

#undef VB_UTC
#undef VB_LAPSED

using Values = std::initializer_list<Value>;

std::expected<Rows, StoreError> run(Connection& conn, const Sql& sql, Values values) {
  return conn.backend().run(sql, std::span<const Value>(values.begin(), values.size()));
}

Value text(std::string_view s) { return std::string(s); }

// Closes the reservations of `instance_id` when its lease has lapsed (`lapsed`)
// or when it has no lease row at all; nothing when another instance got there
// first or the holder renewed. One transaction.
std::expected<std::optional<Recovery>, StoreError> claim(Connection& conn, const std::string& instance_id,
                                                         bool lapsed) {
  std::optional<Recovery> out;
  auto done = conn.transaction([&]() -> std::expected<void, StoreError> {
    // Cleared at the start of the body, so that out holds only what the body's last run set.
    out.reset();
    Recovery recovery{instance_id, {}, {}, {}};
    if (lapsed) {
      auto claimed = run(conn, kClaimLapsed, {text(instance_id)});
      if (!claimed) return std::unexpected(claimed.error());
      // Nothing was deleted: the holder renewed after the sweep listed it, or another instance
      // claimed it first.
      if (claimed->empty()) return {};
      recovery.address = claimed->text(0, 0);
      recovery.renewed_at = claimed->text(0, 1);
    } else {
      auto leased = run(conn, kHasLease, {text(instance_id)});
      if (!leased) return std::unexpected(leased.error());
      // A lease row exists again, so the holder registered after the listing and keeps its
      // reservations.
      if (!leased->empty()) return {};
    }
    // Closes only the reservations naming this holder; those with no holder are left to
    // recover_own.
    auto plays = database::abandon_held(conn, instance_id, /*with_unheld=*/false);
    if (!plays) return std::unexpected(plays.error());
    // A lapsed holder yields a Recovery even with no plays, since its lease row was deleted. An
    // unleased holder with nothing to close yields none.
    if (!lapsed && plays->empty()) return {};
    recovery.plays = std::move(*plays);
    out = std::move(recovery);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace

std::expected<std::optional<HeldElsewhere>, StoreError> register_instance(Connection& conn, const Lease& lease) {
  std::optional<HeldElsewhere> held;
  auto done = conn.transaction([&]() -> std::expected<void, StoreError> {
    held.reset();
    auto found = run(conn, kFindLease, {text(lease.instance_id)});
    if (!found) return std::unexpected(found.error());
    // A lease is refused only if it exists, has not lapsed and was registered from another host. A
    // lapsed row, or one from this host, is overwritten below.
    if (!found->empty() && found->integer(0, 2) == 0 && found->text(0, 0) != lease.host) {
      held = HeldElsewhere{found->text(0, 0), found->text(0, 1), found->integer(0, 3).value_or(0)};
      return {};
    }
    auto taken = run(conn, kTakeLease,
                     {text(lease.instance_id), text(lease.incarnation), text(lease.address), text(lease.host),
                      std::int64_t{lease.lease_seconds}});
    if (!taken) return std::unexpected(taken.error());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return held;
}

std::expected<bool, StoreError> renew(Connection& conn, const Lease& lease) {
  auto renewed = run(conn, kRenew, {text(lease.instance_id), text(lease.incarnation)});
  if (!renewed) return std::unexpected(renewed.error());
  // Both id and incarnation must match. Zero rows changed means the row was deleted or retaken, so
  // the lease is no longer this process's.
  return renewed->changed == 1;
}

std::expected<void, StoreError> release(Connection& conn, const Lease& lease) {
  auto released = run(conn, kRelease, {text(lease.instance_id), text(lease.incarnation)});
  if (!released) return std::unexpected(released.error());
  return {};
}

std::expected<std::vector<database::AbandonedPlay>, StoreError> recover_own(Connection& conn,
                                                                            std::string_view instance_id) {
  std::vector<database::AbandonedPlay> plays;
  auto done = conn.transaction([&]() -> std::expected<void, StoreError> {
    auto closed = database::abandon_held(conn, instance_id, /*with_unheld=*/true);
    if (!closed) return std::unexpected(closed.error());
    plays = std::move(*closed);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return plays;
}

Sweep recover_lapsed(Connection& conn, std::string_view self) {
  Sweep sweep;
  // The first pass handles holders whose lease row has lapsed; the second handles holders with no
  // row at all.
  for (const bool lapsed : {true, false}) {
    auto holders = run(conn, lapsed ? kLapsed : kUnleasedHolders, {text(self)});
    if (!holders) {
      // The sweep stops at the first error. Recoveries already committed stay in sweep.recovered,
      // so the caller can report them alongside the error.
      sweep.error = holders.error();
      return sweep;
    }
    for (std::size_t i = 0; i < holders->size(); ++i) {
      auto recovered = claim(conn, holders->text(i, 0), lapsed);
      if (!recovered) {
        sweep.error = recovered.error();
        return sweep;
      }
      if (*recovered) sweep.recovered.push_back(std::move(**recovered));
    }
  }
  return sweep;
}

std::expected<Listing, StoreError> list(Connection& conn) {
  auto& backend = conn.backend();
  // The snapshot lets both queries see one state of leases and reservations. Each failure rolls
  // back before returning.
  if (auto begun = backend.begin(database::Intent::Snapshot); !begun) return std::unexpected(begun.error());
  auto leases = run(conn, kListLeases, {});
  if (!leases) {
    backend.rollback();
    return std::unexpected(leases.error());
  }
  auto unheld = run(conn, kListUnheld, {});
  if (!unheld) {
    backend.rollback();
    return std::unexpected(unheld.error());
  }
  if (auto ended = backend.commit(); !ended) return std::unexpected(ended.error());
  Listing listing;
  for (std::size_t i = 0; i < leases->size(); ++i) {
    const auto& r = *leases;
    listing.instances.push_back(InstanceRow{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4),
                                            r.integer(i, 5).value_or(0), r.integer(i, 6).value_or(0),
                                            r.integer(i, 7) == 1, r.integer(i, 8).value_or(0),
                                            r.integer(i, 9).value_or(0)});
  }
  listing.unheld_reservations = unheld->integer(0, 0).value_or(0);
  listing.unheld_stakes = unheld->integer(0, 1).value_or(0);
  return listing;
}

}  // namespace vantor_bet::server::leases
