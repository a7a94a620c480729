/*
 * Keeps an ordered queue of ledger writes for each session id and applies them to the store one at
 * a time through drain, which also moves the back-off. run queues an operation and drains that
 * session at once. retry drains every session that is due and matches the user filter. An entry
 * stays in the map only while its front operation has failed, so every stored queue holds at least
 * one operation.
 */
#include "server/settlement.hpp"

#include <algorithm>

namespace vantor_bet::server::settlement {
namespace {

// Sends one operation to its store call; drain keeps the returned value as the balance.
std::expected<std::int64_t, database::StoreError> apply(database::Connection& conn, const std::string& session_id,
                                                        const Operation& op) {
  if (const auto* s = std::get_if<Settle>(&op)) {
    return database::settle_play(conn, session_id, s->username, s->game_type, s->bet, s->payout, s->details);
  }
  const auto& r = std::get<Refund>(op);
  return database::refund_reservation(conn, session_id, r.amount);
}

}  // namespace

const std::string& username_of(const Operation& op) {
  // Both alternatives have a username field; the returned reference lives only as long as op.
  return std::visit([](const auto& o) -> const std::string& { return o.username; }, op);
}

std::expected<std::int64_t, database::StoreError> SettlementQueue::drain(database::Connection& conn,
                                                                         const std::string& session_id, Entry& entry,
                                                                         double now, std::vector<Landed>* landed) {
  std::int64_t balance = 0;
  while (!entry.ops.empty()) {
    const auto done = apply(conn, session_id, entry.ops.front());
    if (!done) {
      // Waits double up to the cap: successive failures wait 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, then 5
      // seconds each time.
      entry.next_try = now + entry.delay;
      entry.delay = std::min(entry.delay * 2, kMaxRetryDelay);
      return std::unexpected(done.error());
    }
    balance = *done;
    // The operation is moved into landed before the front is erased, so reports stay in queue
    // order.
    if (landed) landed->push_back(Landed{session_id, std::move(entry.ops.front()), balance});
    entry.ops.erase(entry.ops.begin());
    // Each landed write resets the back-off.
    entry.delay = kFirstRetryDelay;
  }
  return balance;
}

std::expected<std::int64_t, database::StoreError> SettlementQueue::run(database::Connection& conn,
                                                                       std::string_view session_id, Operation op,
                                                                       double now) {
  const std::string id(session_id);
  auto& entry = sessions_[id];
  entry.ops.push_back(std::move(op));
  auto result = drain(conn, id, entry, now, nullptr);
  // On failure, op and everything behind it stay queued.
  if (result) sessions_.erase(id);
  return result;
}

std::vector<Landed> SettlementQueue::retry(database::Connection& conn, double now,
                                           std::optional<std::string_view> username, bool ignore_back_off) {
  std::vector<Landed> landed;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto& entry = it->second;
    const bool due = ignore_back_off || entry.next_try <= now;
    const bool mine = !username || (!entry.ops.empty() && username_of(entry.ops.front()) == *username);
    // A session whose drain fails keeps its place and its new back-off.
    if (due && mine && drain(conn, it->first, entry, now, &landed)) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return landed;
}

bool SettlementQueue::owes(std::string_view session_id) const { return sessions_.find(session_id) != sessions_.end(); }

std::vector<Owed> SettlementQueue::owed() const {
  std::vector<Owed> out;
  for (const auto& [id, entry] : sessions_) {
    for (const auto& op : entry.ops) out.push_back(Owed{id, op});
  }
  return out;
}

}  // namespace vantor_bet::server::settlement
