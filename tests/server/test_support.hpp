#pragma once
// Shared fixtures for the server engine's tests: a temporary folder that is
// removed afterwards, and a plain view of a ledger (file or PostgreSQL) that
// checks its books independently of the code under test.

#include <SQLiteCpp/SQLiteCpp.h>
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/database.hpp"
#include "server/database/postgres.hpp"

namespace vantor_bet::server::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-server-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The words of a reply line, split at each blank.
inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto blank = line.find(' ', start);
    out.push_back(line.substr(start, blank - start));
    if (blank == std::string::npos) return out;
    start = blank + 1;
  }
}

// The text form of a random (version 4) UUID in lower case.
inline bool is_session_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Reads a ledger through a connection of its own, independent of the code
// under test: SQLite directly for a file, libpq for a postgresql:// URI.
// Statements use ?1 (read as $1 on PostgreSQL) and may bind one text.
class LedgerView {
 public:
  explicit LedgerView(const database::Location& ledger) {
    if (ledger.is_postgres()) {
      auto c = database::postgres::Connection::open(ledger.text());
      if (!c) throw std::runtime_error(c.error().message);
      pg_.emplace(std::move(*c));
    } else {
      db_.emplace(ledger.path().string(), SQLite::OPEN_READWRITE, 5000);
    }
  }

  bool is_postgres() const { return pg_.has_value(); }

  std::int64_t integer(const std::string& sql, const std::string& user = "") {
    const auto value = first(sql, user);
    if (!value) return 0;
    return std::stoll(*value);
  }
  std::string text(const std::string& sql, const std::string& user = "") { return first(sql, user).value_or(""); }

  std::int64_t balance(const std::string& user) {
    return integer("SELECT balance FROM users WHERE username = ?1", user);
  }
  std::int64_t plays(const std::string& user) {
    return integer("SELECT COUNT(*) FROM plays WHERE username = ?1", user);
  }
  std::int64_t pending(const std::string& user) {
    return integer("SELECT COUNT(*) FROM pending_plays WHERE username = ?1", user);
  }
  std::int64_t pending_stakes(const std::string& user) {
    return integer("SELECT COALESCE(SUM(bet_amount), 0) FROM pending_plays WHERE username = ?1", user);
  }
  std::int64_t net_of_plays(const std::string& user) {
    return integer("SELECT COALESCE(SUM(winnings - bet_amount), 0) FROM plays WHERE username = ?1", user);
  }
  // Balance plus the stakes still reserved equals what the user started with
  // plus the net of every settled play.
  bool books_balance(const std::string& user, std::int64_t start = 1000) {
    return balance(user) + pending_stakes(user) == start + net_of_plays(user);
  }
  // Runs SQL that both dialects read alike (no values).
  void exec(const std::string& sql) {
    if (db_) {
      db_->exec(sql);
    } else if (auto r = pg_->command(sql); !r) {
      throw std::runtime_error(r.error().message);
    }
  }
  // Every insert into `plays` fails with `message` until allow_plays.
  void refuse_plays(const std::string& message = "disk full") {
    if (db_) {
      db_->exec("CREATE TRIGGER refuse BEFORE INSERT ON plays BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
    } else {
      exec("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
           " $f$BEGIN RAISE EXCEPTION '" + message + "'; END$f$;"
           " CREATE TRIGGER refuse BEFORE INSERT ON plays FOR EACH ROW EXECUTE FUNCTION refuse()");
    }
  }
  void allow_plays() { exec(db_ ? "DROP TRIGGER refuse" : "DROP TRIGGER refuse ON plays"); }

 private:
  std::optional<std::string> first(const std::string& sql, const std::string& user) {
    if (db_) {
      SQLite::Statement s(*db_, sql);
      if (s.getBindParameterCount() > 0) s.bind(1, user);
      if (!s.executeStep() || s.isColumnNull(0)) return std::nullopt;
      return s.getColumn(0).getString();
    }
    std::string text = sql;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '?' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) text[i] = '$';
    }
    auto r = text.find("$1") != std::string::npos ? pg_->exec(text, {user}) : pg_->exec(text);
    if (!r) throw std::runtime_error(r.error().message);
    if (r->rows() == 0 || r->is_null(0, 0)) return std::nullopt;
    return std::string(r->text(0, 0));
  }

  std::optional<SQLite::Database> db_;
  std::optional<database::postgres::Connection> pg_;
};

}  // namespace vantor_bet::server::testing
