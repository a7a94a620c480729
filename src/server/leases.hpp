#pragma once
// Server instances sharing one PostgreSQL ledger, and which of them holds
// each open game.
//
//   instances(instance_id PK, incarnation, address, host, lease_seconds,
//             started_at, renewed_at)        -- one lease per serving instance
//   pending_plays.instance_id                -- the instance holding the game
//
// A serving instance renews its lease every few seconds. A lease has lapsed
// once the database's clock (now()) is past renewed_at plus the lease_seconds
// its holder promised: only the database's clock is read, never one machine's
// clock against another's.
//
// The games of a lapsed instance are recovered by whichever live instance
// gets there first: it deletes the lapsed lease row in the same transaction
// that closes the instance's reservations as abandoned (the stake lost, as a
// restart records it). Among survivors racing for one lease exactly one
// deletes the row, and a holder whose renewal lands first keeps its lease and
// its games. Reservations whose holder has no lease row (it stopped, or its
// lease was taken) are recovered the same way.
//
// The incarnation is a fresh random text per process: a renewal only touches
// the row this very process registered, so a process whose lease was taken
// learns it even if its id registered again elsewhere meanwhile.
//
// Every function runs its own transactions except where told; a Connection is
// used by one thread at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/database.hpp"

namespace vantor_bet::server::leases {

struct Lease {
  std::string instance_id;
  std::string incarnation;  // fresh per process
  std::string address;      // where the instance serves, for the operator
  std::string host;         // the machine's name
  int lease_seconds = 30;
};

inline constexpr int kDefaultLeaseSeconds = 30;

// A live lease of the same instance id held from another machine (a data
// folder copied with its instance id).
struct HeldElsewhere {
  std::string host;
  std::string address;
  std::int64_t seconds_since_renewal = 0;
};

// Takes the lease for `lease.instance_id`: a new row, or the row of an earlier
// process with that id when its lease lapsed or it ran on this same host (the
// caller holds the id's lock there, so that process is gone). A live lease of
// that id from another host is left alone and returned.
[[nodiscard]] std::expected<std::optional<HeldElsewhere>, database::StoreError> register_instance(
    database::Connection& conn, const Lease& lease);

// Renews the lease: true while it is this process's, false once another
// instance took it (the process must then stop playing at once).
[[nodiscard]] std::expected<bool, database::StoreError> renew(database::Connection& conn, const Lease& lease);

// Gives the lease up (a graceful stop, once every game is settled).
[[nodiscard]] std::expected<void, database::StoreError> release(database::Connection& conn, const Lease& lease);

// Start-up recovery of an instance: closes the reservations it holds, and
// those that name no holder (left by a server that recorded none), as
// abandon_pending does.
[[nodiscard]] std::expected<std::vector<database::AbandonedPlay>, database::StoreError> recover_own(
    database::Connection& conn, std::string_view instance_id);

// The games of one instance recovered by another.
struct Recovery {
  std::string instance_id;
  std::string address;     // empty when the instance had no lease row left
  std::string renewed_at;  // its last renewal, "YYYY-MM-DD HH:MM:SS UTC"; empty likewise
  std::vector<database::AbandonedPlay> plays;
};

struct Sweep {
  std::vector<Recovery> recovered;          // each committed
  std::optional<database::StoreError> error;  // what stopped the sweep, if anything
};

// Recovers every lapsed instance but `self`, and the reservations of holders
// without a lease row; one transaction per instance.
[[nodiscard]] Sweep recover_lapsed(database::Connection& conn, std::string_view self);

// One instance as `server instances` lists it.
struct InstanceRow {
  std::string instance_id;
  std::string address;
  std::string host;
  std::string started_at;  // "YYYY-MM-DD HH:MM:SS UTC"
  std::string renewed_at;
  std::int64_t seconds_since_renewal = 0;
  std::int64_t lease_seconds = 0;
  bool lapsed = false;
  std::int64_t open_reservations = 0;
  std::int64_t open_stakes = 0;
};

struct Listing {
  std::vector<InstanceRow> instances;  // oldest first
  // Open reservations no lease covers (no holder named, or a holder without
  // a lease row): the next sweep or start-up recovers them.
  std::int64_t unheld_reservations = 0;
  std::int64_t unheld_stakes = 0;
};

// Reads every lease and the open reservations of each, in one snapshot.
[[nodiscard]] std::expected<Listing, database::StoreError> list(database::Connection& conn);

}  // namespace vantor_bet::server::leases
