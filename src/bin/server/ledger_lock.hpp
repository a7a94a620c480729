// One server per ledger file: an exclusive advisory lock (flock) on the ledger
// file itself, held for the life of the process and released by the kernel
// when the process ends, however it ends.
//
// The lock is independent of SQLite's own byte-range locks, so readers such
// as `server audit` and `server stats` keep working beside a running server;
// only a second `serve` is refused.
//
// The descriptor must stay open while any SQLite connection of this process
// uses the file: closing another descriptor of the same file would drop the
// POSIX locks SQLite holds on it. Keep the lock alive longer than the engine.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bin/server/unique_fd.hpp"

namespace vantor_bet::bin::server {

class LedgerLock {
  public:
    // Opens the ledger (creating an empty file readable by its owner only when
    // it is missing) and takes the lock without waiting. Errors are texts for
    // the operator, naming the ledger and, when the kernel tells, the process
    // that holds it.
    [[nodiscard]] static std::expected<LedgerLock, std::string> acquire(
        const std::filesystem::path& ledger);

    LedgerLock(LedgerLock&&) noexcept = default;
    LedgerLock& operator=(LedgerLock&&) noexcept = default;

    // A warning for the operator when users other than the owner may read or
    // write the ledger (its -wal and -shm files take its mode); else none.
    [[nodiscard]] std::optional<std::string> exposure_warning() const;

  private:
    LedgerLock(UniqueFd fd, std::filesystem::path path) noexcept
        : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
};

// The process holding an flock on the file open as `fd`, read from
// /proc/locks; none when it cannot be told.
[[nodiscard]] std::optional<pid_t> flock_holder(int fd);

}  // namespace vantor_bet::bin::server
