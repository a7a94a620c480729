/*
 * Keeps each user's provably fair seed pairs and the plays drawn from them in the ledger, through
 * SQL given in an SQLite and a numbered-parameter dialect. current_row lazily makes a user's first
 * pair; next_play turns the current pair into a draw stream without writing, and record_play_in
 * later claims that nonce with a compare-and-set update, so a stale draw is refused with Conflict.
 * rotate, in one transaction, refuses while pending plays exist, reveals the current pair and
 * makes its successor. Every copy of a current server seed, in rows, results and parameter values,
 * is wiped once used.
 */
#include "server/seed_ledger.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "server/database/backend.hpp"
#include "server/random.hpp"

namespace vantor_bet::server::seed_ledger {
namespace {

using database::Connection;
using database::Sql;
using database::StoreError;
using database::Value;

// The unique index keeps a second current pair out; the loser of a race
// simply uses the winner's.
constexpr Sql kInsertPairIfNone{
    "INSERT OR IGNORE INTO fair_seeds (username, server_seed, commitment, client_seed)\n"
    "         VALUES (?1, ?2, ?3, ?4)",
    "INSERT INTO fair_seeds (username, server_seed, commitment, client_seed)\n"
    "         VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING"};
// The unique index on current pairs allows at most one row here, so callers read only row 0.
constexpr Sql kSelectCurrent{
    "SELECT id, server_seed, commitment, client_seed, next_nonce FROM fair_seeds\n"
    "         WHERE username = ?1 AND revealed_at IS NULL"};
// Compare-and-set: changes no row when another play took this nonce first or the pair has been
// revealed since the draw.
constexpr Sql kAdvanceNonce{
    "UPDATE fair_seeds SET next_nonce = next_nonce + 1\n"
    "         WHERE id = ?1 AND next_nonce = ?2 AND revealed_at IS NULL"};
constexpr Sql kInsertPlay{"INSERT INTO fair_plays (session_id, seed_id, nonce, game_type) VALUES (?1, ?2, ?3, ?4)"};
// Games whose stakes are reserved: their outcomes are drawn from the current pair.
constexpr Sql kOpenGames{"SELECT COUNT(*) FROM pending_plays WHERE username = ?1"};
// Once revealed, the pair no longer matches kSelectCurrent, so the next pair can be inserted.
constexpr Sql kReveal{"UPDATE fair_seeds SET revealed_at = CURRENT_TIMESTAMP WHERE id = ?1"};
constexpr Sql kCountPlays{"SELECT COUNT(*) FROM fair_plays WHERE seed_id = ?1"};
// Only revealed pairs match, so the plays of a current pair cannot be listed.
constexpr Sql kSelectRevealed{
    "SELECT id FROM fair_seeds\n"
    "         WHERE username = ?1 AND commitment = ?2 AND revealed_at IS NOT NULL"};
constexpr Sql kListPlays{
    "SELECT nonce, session_id, game_type FROM fair_plays\n"
    "         WHERE seed_id = ?1 ORDER BY nonce LIMIT ?2 OFFSET ?3"};

using Values = std::initializer_list<Value>;

// The initializer list's values live until the end of the full expression, which covers the call.
std::expected<database::Rows, StoreError> run(Connection& conn, const Sql& sql, Values values) {
  return conn.backend().run(sql, std::span<const Value>(values.begin(), values.size()));
}

Value text(std::string_view s) { return std::string(s); }

// Nonces above INT64_MAX are stored as INT64_MAX; for example 2^63 becomes 9223372036854775807.
std::int64_t clamp_signed(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// A NULL or negative column reads as 0.
std::uint64_t non_negative(std::optional<std::int64_t> v) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.value_or(0)));
}

// Wipes a value that held a server seed when it goes.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The raw seed is wiped once its hex and commitment exist. If a current pair already exists the
// insert is ignored and still succeeds, so callers select again to learn which pair is current.
std::expected<void, StoreError> insert_pair(Connection& conn, std::string_view username,
                                            std::string_view client_seed) {
  fair::ServerSeed seed = random::server_seed();
  Wiped hex{fair::to_hex(seed)};
  const std::string commitment = fair::commitment(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  std::array<Value, 4> values{text(username), hex.text, commitment, text(client_seed)};
  auto r = conn.backend().run(kInsertPairIfNone, values);
  // The parameter array holds its own copy of the hex, separate from hex.text, which Wiped clears.
  if (auto* s = std::get_if<std::string>(&values[1])) OPENSSL_cleanse(s->data(), s->size());
  if (!r) return std::unexpected(r.error());
  return {};
}

struct Row {
  std::int64_t id = 0;
  Wiped server_seed_hex;
  std::string commitment;
  std::string client_seed;
  std::uint64_t next_nonce = 0;
};

std::expected<std::optional<Row>, StoreError> select_current(Connection& conn, std::string_view username) {
  auto r = run(conn, kSelectCurrent, {text(username)});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<Row>{};
  // Columns follow kSelectCurrent: id, server_seed, commitment, client_seed, next_nonce.
  Row row{r->integer(0, 0).value_or(0), {r->text(0, 1)}, r->text(0, 2), r->text(0, 3), non_negative(r->integer(0, 4))};
  // The result row's copy of the server seed is wiped; only the Row's Wiped copy remains.
  if (auto* s = std::get_if<std::string>(&r->values[0][1])) OPENSSL_cleanse(s->data(), s->size());
  return row;
}

// The current pair, made when the user has none.
std::expected<Row, StoreError> current_row(Connection& conn, std::string_view username) {
  auto row = select_current(conn, username);
  if (!row) return std::unexpected(row.error());
  if (*row) return std::move(**row);
  if (auto made = insert_pair(conn, username, random::client_seed()); !made) return std::unexpected(made.error());
  row = select_current(conn, username);
  if (!row) return std::unexpected(row.error());
  // No pair even after the insert is reported as no_rows rather than as an empty result.
  if (!*row) return std::unexpected(StoreError::no_rows());
  return std::move(**row);
}

}  // namespace

// Drops the server seed and id, so the secret stays inside this module.
std::expected<CurrentPair, StoreError> current(Connection& conn, std::string_view username) {
  auto row = current_row(conn, username);
  if (!row) return std::unexpected(row.error());
  return CurrentPair{row->commitment, row->client_seed, row->next_nonce};
}

std::expected<PlayDraws, StoreError> next_play(Connection& conn, std::string_view username) {
  auto row = current_row(conn, username);
  if (!row) return std::unexpected(row.error());
  auto seed = fair::server_seed_from_hex(row->server_seed_hex.text);
  // A stored hex that does not parse as a server seed is reported as OutOfRange and nothing is
  // drawn.
  if (!seed) return std::unexpected(StoreError{StoreError::Kind::OutOfRange, 0, "damaged server seed in fair_seeds"});
  PlayDraws play{row->id, row->next_nonce, fair::Stream(*seed, row->client_seed, row->next_nonce)};
  OPENSSL_cleanse(seed->data(), seed->size());
  return play;
}

std::expected<void, StoreError> record_play_in(Connection& conn, const PlayDraws& draws,
                                               std::string_view session_id, std::string_view game_type) {
  // The nonce from the draw is the one claimed; a second record of the same PlayDraws finds
  // next_nonce already moved on and gets Conflict.
  auto advanced = run(conn, kAdvanceNonce, {draws.seed_id, clamp_signed(draws.nonce)});
  if (!advanced) return std::unexpected(advanced.error());
  if (advanced->changed != 1) {
    return std::unexpected(StoreError{StoreError::Kind::Conflict, 0, "the seed pair moved on since the draw"});
  }
  // Inserted only after the nonce was claimed, so the enclosing transaction either records both
  // or, on error, neither.
  auto r = run(conn, kInsertPlay, {text(session_id), draws.seed_id, clamp_signed(draws.nonce), text(game_type)});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StoreError> record_play(Connection& conn, const PlayDraws& draws, std::string_view session_id,
                                            std::string_view game_type) {
  return conn.transaction([&] { return record_play_in(conn, draws, session_id, game_type); },
                          /*write_first=*/true);
}

std::expected<Revealed, StoreError> rotate(Connection& conn, std::string_view username,
                                           std::string_view new_client_seed) {
  Revealed revealed;
  // Every step runs in one transaction, so on Conflict or any error nothing is revealed and no new
  // pair is made.
  auto done = conn.transaction(
      [&]() -> std::expected<void, StoreError> {
        auto open = run(conn, kOpenGames, {text(username)});
        if (!open) return std::unexpected(open.error());
        if (open->integer(0, 0).value_or(0) > 0) {
          return std::unexpected(StoreError{StoreError::Kind::Conflict, 0, "a game drawn from the pair is open"});
        }
        // Makes a pair first if the user had none, so a first rotate reveals a pair that has no
        // plays.
        auto old = current_row(conn, username);
        if (!old) return std::unexpected(old.error());
        // Revealing comes before the insert, because insert_pair is ignored while a current pair
        // exists.
        if (auto r = run(conn, kReveal, {old->id}); !r) return std::unexpected(r.error());
        auto counted = run(conn, kCountPlays, {old->id});
        if (!counted) return std::unexpected(counted.error());
        if (auto made = insert_pair(conn, username, new_client_seed); !made) return made;
        auto fresh = select_current(conn, username);
        if (!fresh) return std::unexpected(fresh.error());
        if (!*fresh) return std::unexpected(StoreError::no_rows());
        // Filled in only after every step succeeded; the caller sees it only when the transaction
        // commits.
        revealed = Revealed{old->server_seed_hex.text, old->client_seed, non_negative(counted->integer(0, 0)),
                            (*fresh)->commitment};
        return {};
      },
      /*write_first=*/true);
  if (!done) return std::unexpected(done.error());
  return revealed;
}

std::expected<std::optional<std::vector<FairPlay>>, StoreError> revealed_plays(Connection& conn,
                                                                               std::string_view username,
                                                                               std::string_view commitment,
                                                                               std::uint64_t offset) {
  using Result = std::optional<std::vector<FairPlay>>;
  // A commitment of another user, or of a pair still current, yields no rows and is reported as
  // none.
  auto pair = run(conn, kSelectRevealed, {text(username), text(commitment)});
  if (!pair) return std::unexpected(pair.error());
  if (pair->empty()) return Result{};
  // offset is a position, not a nonce: offset 200 skips the first 200 plays in nonce order and
  // returns up to the next 100.
  auto listed = run(conn, kListPlays,
                    {pair->integer(0, 0).value_or(0), static_cast<std::int64_t>(kPlaysPerPage), clamp_signed(offset)});
  if (!listed) return std::unexpected(listed.error());
  std::vector<FairPlay> plays;
  // An offset past the last play yields an empty list, which still differs from none.
  for (std::size_t i = 0; i < listed->size(); ++i) {
    plays.push_back(FairPlay{non_negative(listed->integer(i, 0)), listed->text(i, 1), listed->text(i, 2)});
  }
  return Result{std::move(plays)};
}

}  // namespace vantor_bet::server::seed_ledger
