#pragma once
// Shared fixtures for the server engine's tests: a temporary folder that is
// removed afterwards, and a plain SQLite view of a ledger file that checks its
// books independently of the code under test.

#include <SQLiteCpp/SQLiteCpp.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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

// Reads a ledger file through its own connection.
class LedgerView {
 public:
  explicit LedgerView(const std::filesystem::path& file) : db_(file.string(), SQLite::OPEN_READWRITE, 5000) {}

  std::int64_t integer(const std::string& sql, const std::string& user = "") {
    SQLite::Statement s(db_, sql);
    if (s.getBindParameterCount() > 0) s.bind(1, user);
    if (!s.executeStep() || s.isColumnNull(0)) return 0;
    return s.getColumn(0).getInt64();
  }
  std::string text(const std::string& sql, const std::string& user = "") {
    SQLite::Statement s(db_, sql);
    if (s.getBindParameterCount() > 0) s.bind(1, user);
    if (!s.executeStep() || s.isColumnNull(0)) return "";
    return s.getColumn(0).getString();
  }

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
  void exec(const std::string& sql) { db_.exec(sql); }

 private:
  SQLite::Database db_;
};

}  // namespace vantor_bet::server::testing
