#pragma once
// Ledger writes the server owes its players: outcomes that are known (a player
// may already have been told them) but that the ledger refused to record, for
// example on a full disk, an I/O error or a write lock held elsewhere beyond
// the busy time-out.
//
// A settlement that fails is never dropped: it stays queued under its session
// id, in order behind anything else owed for that session (a refund owed
// after a failed double lands before the hand's settlement), and is retried
// with back-off until it lands. Until then the stake stays reserved in the
// ledger, so the books balance at every moment.
//
// Not thread-safe: the core that owns a queue uses it from one thread at a
// time.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/database.hpp"

namespace vantor_bet::server::settlement {

// The end of a reservation: settle_play with these values.
struct Settle {
  std::string username;
  std::string game_type;
  std::uint64_t bet = 0;
  std::uint64_t payout = 0;
  std::string details;
};

// Part of a reservation given back: refund_reservation with this amount.
struct Refund {
  std::string username;
  std::string game_type;
  std::uint64_t amount = 0;
};

using Operation = std::variant<Settle, Refund>;

const std::string& username_of(const Operation& op);

// An operation that landed, with the balance it left.
struct Landed {
  std::string session_id;
  Operation op;
  std::int64_t balance = 0;
};

// An operation still owed.
struct Owed {
  std::string session_id;
  Operation op;
};

inline constexpr double kFirstRetryDelay = 0.1;  // seconds
inline constexpr double kMaxRetryDelay = 5.0;

class SettlementQueue {
 public:
  // Queues `op` behind whatever the session still owes, then tries the
  // session's operations in order at once (back-off does not hold back a new
  // operation). The balance after `op`, or the error that stopped the
  // session's queue; on an error `op` stays queued.
  [[nodiscard]] std::expected<std::int64_t, database::StoreError> run(database::Connection& conn,
                                                                      std::string_view session_id, Operation op,
                                                                      double now);

  // Retries the sessions whose back-off has passed (all of them with
  // `ignore_back_off`), only those of `username` when given. Returns what
  // landed, in order.
  std::vector<Landed> retry(database::Connection& conn, double now,
                            std::optional<std::string_view> username = std::nullopt,
                            bool ignore_back_off = false);

  [[nodiscard]] bool owes(std::string_view session_id) const;
  [[nodiscard]] bool empty() const { return sessions_.empty(); }
  [[nodiscard]] std::vector<Owed> owed() const;

 private:
  struct Entry {
    std::vector<Operation> ops;  // front first
    double next_try = 0;
    double delay = kFirstRetryDelay;
  };
  // Runs the session's operations in order until one fails (which sets its
  // back-off) and records each that lands in `landed`. The balance after the
  // last, or the error that stopped the queue.
  std::expected<std::int64_t, database::StoreError> drain(database::Connection& conn, const std::string& session_id,
                                                          Entry& entry, double now, std::vector<Landed>* landed);

  std::map<std::string, Entry, std::less<>> sessions_;
};

}  // namespace vantor_bet::server::settlement
