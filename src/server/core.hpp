#pragma once
// The server side of the wire protocol: one request line of a connection in,
// the one reply line out, with every balance kept exact in the ledger.
//
// The host program owns the network loop and each connection's login (none
// until a successful "AUTH") and drives a core like this:
//   - handle_message for every request line of a connection, with that
//     connection's login (a successful "AUTH" changes it);
//   - poll for each logged-in connection every so often (100 ms is plenty),
//     writing the "CRASH_BUSTED" lines it returns to that connection;
//   - disconnect when a connection ends, for any reason.
// Before serving, recover_orphaned_reservations closes the stakes of games
// left open by a previous run.
//
// On a PostgreSQL ledger shared by several server instances, a core that
// plays for an instance (with_instance) records it as the holder of each game
// it opens, and the ledger refuses a second open crash round or blackjack
// hand of one user whichever instance holds the first (with the same replies
// as the core's own check). A disconnect settles the games this core's
// session table holds; those held by another instance end with their own
// connection or lease (server/leases.hpp).
//
// Threads: a core is used by one thread at a time (the host serialises calls
// into it, e.g. with one lock). The session table and the game registry have
// locks of their own. Several cores may share one ledger file: the login state
// belongs to the connection, so a host may, for example, send "AUTH" and
// "REGISTER" lines to a second core on the same file while the first core
// plays games. Several game cores may also share one session table
// (with_sessions) and play in parallel, as long as all requests, polls and
// disconnects of one user go to the same core: the one-round-per-user rules,
// the seed pairs' nonces and the settlements owed are kept per user by the
// core that serves them.
//
// Settlement failures are reported to the client as "ERROR Failed to update
// balance" and also written to the error sink (standard error by default).
// The outcome is not dropped: the session keeps it, its stake stays reserved,
// and the settlement is retried with back-off (before each request of the
// user and from every poll) until it lands. When the core is destroyed (a
// graceful stop) what is still owed is tried once more, and each outcome that
// still cannot be recorded is written to the error sink as one line naming
// the user, the session, the game and the winnings.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/database.hpp"
#include "server/games/crash.hpp"
#include "server/games/registry.hpp"
#include "server/games/session.hpp"

namespace vantor_bet::server::core {

// The user a connection is logged in as, if any.
using Login = std::optional<std::string>;

// Receives each line written to the server's error output, "\n" included.
using ErrorSink = std::function<void(std::string_view)>;

inline constexpr int kDefaultPasswordCost = 12;

class ServerCore {
 public:
  // Opens the ledger (a file, created if needed, or a postgresql:// URI),
  // creates its tables and registers the default games; bcrypt cost 12.
  [[nodiscard]] static std::expected<ServerCore, database::StoreError> open(const database::Location& ledger);
  // A core on an open ledger (tables already created) with the default games.
  explicit ServerCore(database::Connection conn);
  // A core with the given games and bcrypt cost (tests use a low one), an
  // empty session table and a real clock started now.
  static ServerCore with_registry(database::Connection conn, games::GameRegistry registry, int password_cost);

  ServerCore(ServerCore&&) noexcept;
  ServerCore& operator=(ServerCore&&) noexcept;
  ~ServerCore();

  // Replace one part: the crash clock, the next crash draw (a uniform number in
  // [0, 1) used for the next round only), the cards every blackjack hand is
  // dealt from (front first), where error lines go, the session table (shared
  // with other cores, so that a session id names the same game everywhere).
  ServerCore& with_clock(std::shared_ptr<const games::Clock> clock) &;
  ServerCore& with_crash_uniform(double u) &;
  ServerCore& with_blackjack_deck(std::vector<std::string> cards) &;
  ServerCore& with_error_sink(ErrorSink sink) &;
  ServerCore& with_sessions(games::SessionManager sessions) &;
  // The server instance whose games this core opens (PostgreSQL ledgers).
  ServerCore& with_instance(std::string instance_id) &;
  ServerCore&& with_clock(std::shared_ptr<const games::Clock> clock) &&;
  ServerCore&& with_crash_uniform(double u) &&;
  ServerCore&& with_blackjack_deck(std::vector<std::string> cards) &&;
  ServerCore&& with_error_sink(ErrorSink sink) &&;
  ServerCore&& with_sessions(games::SessionManager sessions) &&;
  ServerCore&& with_instance(std::string instance_id) &&;

  // The reply to one request line (without its line feed). A request that
  // changes the connection's login (an "AUTH" as another user) first ends the
  // previous user's open games exactly as disconnect does.
  std::string handle_message(Login& login, std::string_view line);
  // Lines to push to the connection: one "CRASH_BUSTED {state}" per running
  // crash round of its user that has reached its crash point (the round is
  // settled and closed), and one per bust of the user whose settlement landed
  // late. Retries every user's owed settlements that are due. Empty without a
  // login.
  std::vector<std::string> poll(const Login& login);
  // Settles (as forfeited) and removes every open game of the login's user,
  // also those opened through another connection of the same user.
  void disconnect(const Login& login);

  // Settles a crash round with `payout` and removes its session; the balance
  // after, or the error's text (the session then keeps the ended round and
  // the settlement is retried).
  std::expected<std::int64_t, std::string> settle_crash(std::string_view username, std::string_view session_id,
                                                        const games::CrashRound& round, std::uint64_t payout);

  std::optional<std::int64_t> balance(std::string_view username);
  std::uint64_t play_count(std::string_view username);
  std::size_t session_count() const;

  // Opens its own connection to the ledger (creating the tables if needed) and
  // closes every reservation left open, returning those plays. Run it before
  // any core serves requests on the ledger. On PostgreSQL with `instance_id`
  // only that instance's reservations (and those naming no holder) are
  // closed: the others belong to live instances, or to lapsed ones that the
  // lease sweep recovers.
  [[nodiscard]] static std::expected<std::vector<database::AbandonedPlay>, database::StoreError>
  recover_orphaned_reservations(const database::Location& ledger,
                                const std::optional<std::string>& instance_id = std::nullopt);

 private:
  struct Impl;
  explicit ServerCore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor_bet::server::core
