#pragma once
// How a ledger file is opened, the same for the ledger's own connection and
// the SQLite backend: created readable by its owner only, through the
// fault-injecting layer when a test selected it, in WAL mode with
// synchronous=FULL checked rather than assumed.

#include <expected>
#include <filesystem>
#include <string>

#include "server/database.hpp"

namespace SQLite {
class Database;
}

namespace vantor_bet::server::database::sqlite_file {

// Creates `path` empty with mode 0600 when it is missing (SQLite gives the
// -wal and -shm files the database file's mode); an existing file is left
// as it is.
[[nodiscard]] std::expected<void, StoreError> create_private(const std::filesystem::path& path);

// The VFS a new ledger connection opens with: "" for SQLite's own, or the
// fault-injecting layer once selected (server/ledger_faults.hpp).
[[nodiscard]] std::string vfs();

// Sets WAL and synchronous=FULL on an open ledger and reads them back; a file
// that cannot have FULL is refused with an error naming the journal mode in
// force. May throw SQLite's exceptions.
[[nodiscard]] std::expected<void, StoreError> make_durable(SQLite::Database& db, const std::filesystem::path& path);

}  // namespace vantor_bet::server::database::sqlite_file
