#include "server/seed_ledger.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <limits>

#include "server/random.hpp"

namespace vantor_bet::server::seed_ledger {
namespace {

using database::Connection;
using database::StoreError;

constexpr const char* kCreateSeeds =
    "CREATE TABLE IF NOT EXISTS fair_seeds (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            username TEXT NOT NULL,\n"
    "            server_seed TEXT NOT NULL,\n"
    "            commitment TEXT NOT NULL UNIQUE,\n"
    "            client_seed TEXT NOT NULL,\n"
    "            next_nonce INTEGER NOT NULL DEFAULT 0,\n"
    "            revealed_at DATETIME,\n"
    "            created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    "        )";
constexpr const char* kCreateCurrentIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS fair_seeds_current\n"
    "            ON fair_seeds (username) WHERE revealed_at IS NULL";
constexpr const char* kCreatePlays =
    "CREATE TABLE IF NOT EXISTS fair_plays (\n"
    "            session_id TEXT PRIMARY KEY,\n"
    "            seed_id INTEGER NOT NULL REFERENCES fair_seeds (id),\n"
    "            nonce INTEGER NOT NULL,\n"
    "            game_type TEXT NOT NULL,\n"
    "            UNIQUE (seed_id, nonce)\n"
    "        )";

constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

// The unique index keeps a second current pair out; the loser of a race
// simply uses the winner's.
constexpr const char* kInsertPairIfNone =
    "INSERT OR IGNORE INTO fair_seeds (username, server_seed, commitment, client_seed)\n"
    "         VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kSelectCurrent =
    "SELECT id, server_seed, commitment, client_seed, next_nonce FROM fair_seeds\n"
    "         WHERE username = ?1 AND revealed_at IS NULL";
constexpr const char* kAdvanceNonce =
    "UPDATE fair_seeds SET next_nonce = next_nonce + 1\n"
    "         WHERE id = ?1 AND next_nonce = ?2 AND revealed_at IS NULL";
constexpr const char* kInsertPlay =
    "INSERT INTO fair_plays (session_id, seed_id, nonce, game_type) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kReveal = "UPDATE fair_seeds SET revealed_at = CURRENT_TIMESTAMP WHERE id = ?1";
constexpr const char* kCountPlays = "SELECT COUNT(*) FROM fair_plays WHERE seed_id = ?1";
constexpr const char* kSelectRevealed =
    "SELECT id FROM fair_seeds\n"
    "         WHERE username = ?1 AND commitment = ?2 AND revealed_at IS NOT NULL";
constexpr const char* kListPlays =
    "SELECT nonce, session_id, game_type FROM fair_plays\n"
    "         WHERE seed_id = ?1 ORDER BY nonce LIMIT ?2 OFFSET ?3";

template <typename F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(StoreError{StoreError::Kind::Sqlite, e.getExtendedErrorCode(), e.what()});
  } catch (const std::exception& e) {
    return std::unexpected(StoreError{StoreError::Kind::Sqlite, SQLITE_ERROR, e.what()});
  }
}

// Rolls back unless committed. IMMEDIATE: the write lock up front, so a
// reader never has to upgrade into a busy writer.
class Transaction {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) { conn_.statement(kBeginImmediate)->exec(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!open_) return;
    try {
      conn_.statement(kRollback)->exec();
    } catch (...) {
      // SQLite has rolled back already when ROLLBACK itself fails.
    }
  }
  void commit() {
    conn_.statement(kCommit)->exec();
    open_ = false;
  }

 private:
  Connection& conn_;
  bool open_ = true;
};

void bind_text(SQLite::Statement& s, int index, std::string_view text) { s.bind(index, std::string(text)); }

std::int64_t clamp_signed(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

void insert_pair(Connection& conn, std::string_view username, std::string_view client_seed) {
  fair::ServerSeed seed = random::server_seed();
  std::string hex = fair::to_hex(seed);
  auto s = conn.statement(kInsertPairIfNone);
  bind_text(*s, 1, username);
  bind_text(*s, 2, hex);
  bind_text(*s, 3, fair::commitment(seed));
  bind_text(*s, 4, client_seed);
  s->exec();
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(hex.data(), hex.size());
}

struct Row {
  std::int64_t id = 0;
  std::string server_seed_hex;
  std::string commitment;
  std::string client_seed;
  std::uint64_t next_nonce = 0;
};

std::optional<Row> select_current(Connection& conn, std::string_view username) {
  auto s = conn.statement(kSelectCurrent);
  bind_text(*s, 1, username);
  if (!s->executeStep()) return std::nullopt;
  return Row{s->getColumn(0).getInt64(), s->getColumn(1).getString(), s->getColumn(2).getString(),
             s->getColumn(3).getString(), static_cast<std::uint64_t>(std::max<std::int64_t>(0, s->getColumn(4).getInt64()))};
}

// The current pair, made when the user has none.
Row current_row(Connection& conn, std::string_view username) {
  if (auto row = select_current(conn, username)) return *row;
  insert_pair(conn, username, random::client_seed());
  if (auto row = select_current(conn, username)) return *row;
  throw std::runtime_error("no current seed pair after creating one");
}

}  // namespace

std::expected<void, StoreError> init_tables(Connection& conn) {
  return guarded([&]() -> std::expected<void, StoreError> {
    for (const char* sql : {kCreateSeeds, kCreateCurrentIndex, kCreatePlays}) conn.database().exec(sql);
    return {};
  });
}

std::expected<CurrentPair, StoreError> current(Connection& conn, std::string_view username) {
  return guarded([&]() -> std::expected<CurrentPair, StoreError> {
    Row row = current_row(conn, username);
    OPENSSL_cleanse(row.server_seed_hex.data(), row.server_seed_hex.size());
    return CurrentPair{row.commitment, row.client_seed, row.next_nonce};
  });
}

std::expected<PlayDraws, StoreError> next_play(Connection& conn, std::string_view username) {
  return guarded([&]() -> std::expected<PlayDraws, StoreError> {
    Row row = current_row(conn, username);
    auto seed = fair::server_seed_from_hex(row.server_seed_hex);
    OPENSSL_cleanse(row.server_seed_hex.data(), row.server_seed_hex.size());
    if (!seed) throw std::runtime_error("damaged server seed in fair_seeds");
    PlayDraws play{row.id, row.next_nonce, fair::Stream(*seed, row.client_seed, row.next_nonce)};
    OPENSSL_cleanse(seed->data(), seed->size());
    return play;
  });
}

std::expected<void, StoreError> record_play(Connection& conn, const PlayDraws& draws, std::string_view session_id,
                                            std::string_view game_type) {
  return guarded([&]() -> std::expected<void, StoreError> {
    Transaction txn(conn);
    {
      auto s = conn.statement(kAdvanceNonce);
      s->bind(1, draws.seed_id);
      s->bind(2, clamp_signed(draws.nonce));
      if (s->exec() != 1) return std::unexpected(StoreError::no_rows());
    }
    {
      auto s = conn.statement(kInsertPlay);
      bind_text(*s, 1, session_id);
      s->bind(2, draws.seed_id);
      s->bind(3, clamp_signed(draws.nonce));
      bind_text(*s, 4, game_type);
      s->exec();
    }
    txn.commit();
    return {};
  });
}

std::expected<Revealed, StoreError> rotate(Connection& conn, std::string_view username,
                                           std::string_view new_client_seed) {
  return guarded([&]() -> std::expected<Revealed, StoreError> {
    Transaction txn(conn);
    const Row old = current_row(conn, username);
    {
      auto s = conn.statement(kReveal);
      s->bind(1, old.id);
      s->exec();
    }
    std::uint64_t plays = 0;
    {
      auto s = conn.statement(kCountPlays);
      s->bind(1, old.id);
      if (s->executeStep()) plays = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s->getColumn(0).getInt64()));
    }
    insert_pair(conn, username, new_client_seed);
    const auto fresh = select_current(conn, username);
    if (!fresh) throw std::runtime_error("no current seed pair after rotating");
    txn.commit();
    return Revealed{old.server_seed_hex, old.client_seed, plays, fresh->commitment};
  });
}

std::expected<std::optional<std::vector<FairPlay>>, StoreError> revealed_plays(Connection& conn,
                                                                               std::string_view username,
                                                                               std::string_view commitment,
                                                                               std::uint64_t offset) {
  using Result = std::optional<std::vector<FairPlay>>;
  return guarded([&]() -> std::expected<Result, StoreError> {
    std::int64_t seed_id = 0;
    {
      auto s = conn.statement(kSelectRevealed);
      bind_text(*s, 1, username);
      bind_text(*s, 2, commitment);
      if (!s->executeStep()) return Result{};
      seed_id = s->getColumn(0).getInt64();
    }
    std::vector<FairPlay> plays;
    auto s = conn.statement(kListPlays);
    s->bind(1, seed_id);
    s->bind(2, static_cast<std::int64_t>(kPlaysPerPage));
    s->bind(3, clamp_signed(offset));
    while (s->executeStep()) {
      plays.push_back(FairPlay{static_cast<std::uint64_t>(s->getColumn(0).getInt64()), s->getColumn(1).getString(),
                               s->getColumn(2).getString()});
    }
    return Result{std::move(plays)};
  });
}

}  // namespace vantor_bet::server::seed_ledger
