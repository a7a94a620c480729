/*
 * Injects write failures into SQLite by registering a VFS that forwards every call to the default
 * VFS, except that writes to database, WAL and main-journal files first ask a process-wide Plan
 * whether to fail. The Plan combines a window of write numbers planned by tests with a random rate
 * read from a control file, and counts writes and injected failures under its own mutex. The VFS
 * is registered at most once, on first selection, and never as the default. A connection only goes
 * through it when it opens under the name vfs_for_new_connection returns.
 */
#include "server/ledger_faults.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace vantor_bet::server::ledger_faults {
namespace {

// Throttles how often decide may reopen the control file, so a busy writer does not read it on
// every write.
constexpr auto kControlRereadEvery = std::chrono::milliseconds(50);

// Any fault other than DiskFull reports SQLITE_IOERR_WRITE.
int code_of(Fault fault) { return fault == Fault::DiskFull ? SQLITE_FULL : SQLITE_IOERR_WRITE; }

// Shared fault state; every access is under mutex, either through the public functions or through
// decide.
struct Plan {
  std::mutex mutex;
  bool selected = false;
  // Counts every write decide was asked about, including the failed ones; it numbers writes for
  // the planned window.
  std::uint64_t writes = 0;
  std::uint64_t injected = 0;
  // Planned by a test: writes numbered [fail_from, fail_to) fail.
  std::uint64_t fail_from = 0;
  // fail_from == fail_to is an empty window; clear sets both to 0, which no write number can fall
  // in.
  std::uint64_t fail_to = 0;
  Fault planned = Fault::IoError;
  // Read from the control file.
  std::filesystem::path control;
  // Starts at the epoch, so the first decide reads the control file at once.
  std::chrono::steady_clock::time_point control_read{};
  // Empty means the control file plans no random faults; probability is then ignored.
  std::optional<Fault> random_fault;
  double probability = 0;
  std::minstd_rand rng{std::random_device{}()};

  // Caller holds mutex. random_fault is reset before reading, so a missing file, "off" (no
  // number), a probability of 0 or below, or an unknown kind all leave random faults off until the
  // next re-read.
  void reread_control() {
    const auto now = std::chrono::steady_clock::now();
    if (control.empty() || now - control_read < kControlRereadEvery) return;
    control_read = now;
    random_fault.reset();
    std::ifstream in(control);
    std::string kind;
    double p = 0;
    if (!(in >> kind >> p) || p <= 0) return;
    if (kind == "ioerr") random_fault = Fault::IoError;
    if (kind == "full") random_fault = Fault::DiskFull;
    probability = p;
  }

  // The result a write should report instead of being done, or SQLITE_OK.
  int decide() {
    // Write numbers start at 1: the first write seen makes writes 1 before the window is tested.
    std::lock_guard lock(mutex);
    ++writes;
    int code = SQLITE_OK;
    // The planned window takes precedence; the control file is consulted only for writes outside
    // it. With writes 10, fail_writes(1, DiskFull, 2) makes the window [11, 13), so the next two
    // writes report SQLITE_FULL and the third goes through.
    if (writes >= fail_from && writes < fail_to) {
      code = code_of(planned);
    } else {
      reread_control();
      if (random_fault && std::uniform_real_distribution<double>(0, 1)(rng) < probability) {
        code = code_of(*random_fault);
      }
    }
    if (code != SQLITE_OK) ++injected;
    return code;
  }
};

// Function-local static, so construction on first use is thread-safe and needs no global
// initialisation order.
Plan& plan() {
  static Plan p;
  return p;
}

// ---------------------------------------------------------------------------
// The shim: every call goes to the real VFS; writes of ledger files ask the
// plan first.

sqlite3_vfs* real_vfs() { return sqlite3_vfs_find(nullptr); }

// SQLite allocates szOsFile bytes per open file, which register_shim sets to this header plus the
// real VFS's own file size, so the real file lives directly after it.
struct ShimFile {
  sqlite3_file base;
  bool faulty;  // a database, WAL or journal file
  // The real file follows, szOsFile bytes of the real VFS.
};

// Points just past the ShimFile header, at the real VFS's file object.
sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<ShimFile*>(f) + 1); }
const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

int shim_close(sqlite3_file* f) { return m(f)->xClose(real(f)); }
int shim_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return m(f)->xRead(real(f), buf, n, off); }
// A refused write returns before the real file is touched, so nothing of that write reaches disk.
int shim_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (reinterpret_cast<ShimFile*>(f)->faulty) {
    if (const int code = plan().decide(); code != SQLITE_OK) return code;
  }
  return m(f)->xWrite(real(f), buf, n, off);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) { return m(f)->xTruncate(real(f), size); }
int shim_sync(sqlite3_file* f, int flags) { return m(f)->xSync(real(f), flags); }
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) { return m(f)->xFileSize(real(f), size); }
int shim_lock(sqlite3_file* f, int level) { return m(f)->xLock(real(f), level); }
int shim_unlock(sqlite3_file* f, int level) { return m(f)->xUnlock(real(f), level); }
int shim_check_reserved(sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real(f), out); }
int shim_file_control(sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(real(f), op, arg); }
int shim_sector_size(sqlite3_file* f) { return m(f)->xSectorSize(real(f)); }
int shim_device(sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); }
int shim_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return m(f)->xShmMap(real(f), page, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return m(f)->xShmLock(real(f), offset, n, flags); }
void shim_shm_barrier(sqlite3_file* f) { m(f)->xShmBarrier(real(f)); }
int shim_shm_unmap(sqlite3_file* f, int del) { return m(f)->xShmUnmap(real(f), del); }
int shim_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return m(f)->xFetch(real(f), off, n, out); }
int shim_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return m(f)->xUnfetch(real(f), off, p); }

// Version 3 so that the WAL shared-memory and memory-mapped fetch methods are forwarded as well.
const sqlite3_io_methods kShimMethods = {
    3,           shim_close,         shim_read,        shim_write,      shim_truncate,     shim_sync,
    shim_file_size, shim_lock,       shim_unlock,      shim_check_reserved, shim_file_control, shim_sector_size,
    shim_device, shim_shm_map,       shim_shm_lock,    shim_shm_barrier, shim_shm_unmap,   shim_fetch,
    shim_unfetch,
};

// SQLite passes only the first argument as this VFS, so the real VFS is looked up again for the
// forwarded call.
int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  // Cleared before the real open so that, if the real open leaves no methods, SQLite sees none and
  // never calls shim_close.
  shim->base.pMethods = nullptr;
  // Only these three kinds of file are subject to faults; temporary files and sub-journals are
  // always written through.
  shim->faulty = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  const int rc = real_vfs()->xOpen(real_vfs(), name, real(f), flags, out_flags);
  // The real methods must offer what the shim forwards (the platform VFS
  // offers version 3); SQLite calls xClose only when pMethods is set.
  if (real(f)->pMethods) shim->base.pMethods = &kShimMethods;
  return rc;
}
int shim_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return real_vfs()->xDelete(real_vfs(), name, sync_dir);
}
int shim_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs()->xAccess(real_vfs(), name, flags, out);
}
int shim_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs()->xFullPathname(real_vfs(), name, n, out);
}
void* shim_dl_open(sqlite3_vfs*, const char* name) { return real_vfs()->xDlOpen(real_vfs(), name); }
void shim_dl_error(sqlite3_vfs*, int n, char* out) { real_vfs()->xDlError(real_vfs(), n, out); }
void (*shim_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return real_vfs()->xDlSym(real_vfs(), h, sym); }
void shim_dl_close(sqlite3_vfs*, void* h) { real_vfs()->xDlClose(real_vfs(), h); }
int shim_randomness(sqlite3_vfs*, int n, char* out) { return real_vfs()->xRandomness(real_vfs(), n, out); }
int shim_sleep(sqlite3_vfs*, int us) { return real_vfs()->xSleep(real_vfs(), us); }
int shim_current_time(sqlite3_vfs*, double* out) { return real_vfs()->xCurrentTime(real_vfs(), out); }
int shim_last_error(sqlite3_vfs*, int n, char* out) { return real_vfs()->xGetLastError(real_vfs(), n, out); }
int shim_current_time_64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs()->xCurrentTimeInt64(real_vfs(), out);
}

// Needs at least version 2 of the default VFS, because shim_current_time_64 forwards
// xCurrentTimeInt64; the shim itself declares version 2 and leaves the system-call hooks empty.
bool register_shim() {
  sqlite3_initialize();
  sqlite3_vfs* base = real_vfs();
  if (!base || base->iVersion < 2) return false;
  static sqlite3_vfs shim = {
      2,
      static_cast<int>(sizeof(ShimFile)) + base->szOsFile,
      base->mxPathname,
      nullptr,
      kVfsName,
      nullptr,
      shim_open,
      shim_delete,
      shim_access,
      shim_full_pathname,
      shim_dl_open,
      shim_dl_error,
      shim_dl_sym,
      shim_dl_close,
      shim_randomness,
      shim_sleep,
      shim_current_time,
      shim_last_error,
      shim_current_time_64,
      nullptr,
      nullptr,
      nullptr,
  };
  // makeDflt 0: connections that do not name kVfsName keep using SQLite's default VFS.
  return sqlite3_vfs_register(&shim, /*makeDflt=*/0) == SQLITE_OK;
}

// Caller holds p.mutex. The static runs register_shim once per process; if registration failed,
// selection stays off.
void select_locked(Plan& p) {
  static const bool registered = register_shim();
  p.selected = registered;
}

}  // namespace

// Selecting again changes nothing; the window and counters are left as they are.
void select() {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  select_locked(p);
}

// The environment variable is read only on the first call; an unset or empty value leaves
// selection to select().
std::optional<const char*> vfs_for_new_connection() {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  static const bool from_environment = [&] {
    const char* control = std::getenv(kEnvironmentVariable);
    if (!control || !*control) return false;
    p.control = control;
    select_locked(p);
    return true;
  }();
  (void)from_environment;
  if (!p.selected) return std::nullopt;
  return kVfsName;
}

// The window counts from the current write count. nth 0 puts its start on a write already done, so
// it covers one write fewer than count.
void fail_writes(std::uint64_t nth, Fault fault, std::uint64_t count) {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  p.fail_from = p.writes + nth;
  p.fail_to = p.fail_from + count;
  p.planned = fault;
}

// Counters and the control file's random faults are left as they are.
void clear() {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  p.fail_from = p.fail_to = 0;
}

std::uint64_t writes_seen() {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  return p.writes;
}

std::uint64_t faults_injected() {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  return p.injected;
}

}  // namespace vantor_bet::server::ledger_faults
