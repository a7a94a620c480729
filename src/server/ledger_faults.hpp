#pragma once
// A fault-injecting layer under the ledger (an SQLite VFS shim over the
// platform's own), so every failure path of the money code can be tested
// rather than reasoned about: writes to a ledger's database, WAL or journal
// file fail with an I/O error or "disk full" on demand.
//
// Nothing changes unless it is selected, either by a test through select()
// or, for a whole server process, by the environment variable
// VB_LEDGER_FAULTS naming a control file (read when the first ledger opens).
// The control file holds one line, re-read at most every 50 ms:
//   off            no faults (also an empty or missing file)
//   ioerr P        each write fails with SQLITE_IOERR_WRITE with probability P
//   full P         each write fails with SQLITE_FULL with probability P
// Only ledger connections opened after the selection go through the layer.
//
// Thread-safe: the plan is behind a lock of its own.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantor_bet::server::ledger_faults {

enum class Fault { IoError, DiskFull };

inline constexpr const char* kEnvironmentVariable = "VB_LEDGER_FAULTS";
inline constexpr const char* kVfsName = "vb-ledger-faults";

// Routes ledger connections opened from now on through the layer
// (idempotent; no fault is planned by this alone).
void select();

// The VFS name a new ledger connection should use: kVfsName once selected
// (here or by the environment), else none (SQLite's default).
std::optional<const char*> vfs_for_new_connection();

// Fails `count` writes, starting with the `nth` write from now (1: the next).
void fail_writes(std::uint64_t nth, Fault fault, std::uint64_t count = 1);
// Cancels every planned fault (the control file, if any, still applies).
void clear();
// Writes that went through the layer, failed ones included.
std::uint64_t writes_seen();
// Writes the layer failed.
std::uint64_t faults_injected();

}  // namespace vantor_bet::server::ledger_faults
