#include "server/database/sqlite_file.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/ledger_faults.hpp"

namespace vantor_bet::server::database::sqlite_file {
namespace {
constexpr int kSynchronousFull = 2;  // PRAGMA synchronous: 2 FULL, 3 EXTRA
}  // namespace

std::expected<void, StoreError> create_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(StoreError{StoreError::Kind::Sqlite, SQLITE_CANTOPEN,
                                    "cannot create " + path.string() + ": " + std::strerror(errno)});
}

std::string vfs() { return ledger_faults::vfs_for_new_connection().value_or(""); }

std::expected<void, StoreError> make_durable(SQLite::Database& db, const std::filesystem::path& path) {
  // WAL: one sync per commit and readers that never block the writer. FULL
  // keeps every commit durable across a power cut; a ledger that cannot have
  // it is refused rather than trusted with money.
  std::string journal_mode;
  {
    SQLite::Statement mode(db, "PRAGMA journal_mode=WAL");
    if (mode.executeStep()) journal_mode = mode.getColumn(0).getString();
  }
  db.exec("PRAGMA synchronous=FULL");
  const int synchronous = db.execAndGet("PRAGMA synchronous").getInt();
  if (synchronous >= kSynchronousFull) return {};
  return std::unexpected(StoreError{
      StoreError::Kind::Sqlite, SQLITE_MISUSE,
      "the ledger " + path.string() + " cannot have synchronous=FULL (it has " + std::to_string(synchronous) +
          ", journal mode " + journal_mode + "): commits would not be durable"});
}

}  // namespace vantor_bet::server::database::sqlite_file
