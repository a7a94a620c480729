/*
 * `acquire` opens or creates the ledger file and tries an exclusive flock without waiting. If
 * another holder has it, `flock_holder` searches /proc/locks for a FLOCK entry on the same device
 * and inode to name the process that holds it. `exposure_warning` checks the permission bits of
 * the open file.
 */
#include "bin/server/ledger_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vantor_bet::bin::server {

std::optional<pid_t> flock_holder(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    // Lines look like "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF";
    // blocked waiters ("1: -> FLOCK ...") are skipped.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string ordinal, kind, mode, access, id;
        long pid = 0;
        // A waiter line has "->" where the kind should be, so reading "WRITE" as the pid fails and
        // the line is skipped.
        if (!(fields >> ordinal >> kind >> mode >> access >> pid >> id)) continue;
        if (kind != "FLOCK" || pid <= 0) continue;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        // The lock id is the device's major and minor numbers in hex, then the inode in decimal.
        if (std::sscanf(id.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
        if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) {
            return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

std::expected<LedgerLock, std::string> LedgerLock::acquire(const std::filesystem::path& ledger) {
    // Read-only access is enough for flock. The mode 0600 applies only when the file is created.
    UniqueFd fd(::open(ledger.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
        return std::unexpected(
            fmt::format("cannot open the ledger {}: {}", ledger.string(), std::strerror(errno)));
    }
    // LOCK_NB makes the call return at once when another process holds the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LedgerLock(std::move(fd), ledger);
    const int err = errno;
    if (err != EWOULDBLOCK) {
        return std::unexpected(
            fmt::format("cannot lock the ledger {}: {}", ledger.string(), std::strerror(err)));
    }
    const auto holder = flock_holder(fd.get());
    return std::unexpected(fmt::format(
        "the ledger {} is in use by another server{}; one server per ledger file",
        ledger.string(), holder ? fmt::format(" (process {})", *holder) : std::string()));
}

std::optional<std::string> LedgerLock::exposure_warning() const {
    struct stat st{};
    // 0077 tests the bits for group and others. For example, mode 0644 gives a warning showing
    // "644", and 0600 gives none.
    if (::fstat(fd_.get(), &st) != 0 || (st.st_mode & 0077) == 0) return std::nullopt;
    return fmt::format(
        "warning: the ledger {} can be read by other users (mode {:o}); make it private with "
        "chmod 600",
        path_.string(), st.st_mode & 0777);
}

}  // namespace vantor_bet::bin::server
