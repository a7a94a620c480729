/*
 * Opens or creates the instance-id file, reads or writes the id under an exclusive flock, then
 * takes a one-byte open-file-description write lock at an offset derived from the ledger's text,
 * without waiting. The flock is dropped when `read_or_make_id` returns, but the descriptor moves
 * into the `InstanceId`, so the byte lock lasts as long as that object. Every failure comes back
 * as one line for the operator that names the file, mostly built by `errno_text`.
 */
#include "bin/server/instance_id.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bin/server/console.hpp"
#include "server/random.hpp"

namespace vantor_bet::bin::server {

namespace {

// Shared by `is_instance_id` and by the cut of bad text in the error message, so that message
// never shows more than 64 characters.
constexpr std::size_t kMaxIdLength = 64;

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
    return fmt::format("cannot {} the instance id {}: {}", what, path.string(), std::strerror(err));
}

// Reads to end of file, retrying after EINTR. Once more than 4096 bytes are in, it stops; that
// text is longer than 64 characters, so the caller rejects it.
std::expected<std::string, int> read_all(int fd) {
    std::string text;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 4096) return text;  // not an id: reported by the caller
    }
}

// Loops because a write may take only part of the text. The fsync puts the new id on disk before
// the server relies on it.
std::expected<void, int> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace

std::filesystem::path instance_id_path(const std::filesystem::path& data_dir) {
    return data_dir / "instance-id";
}

// For example "node-1" and "a.b_C" pass, while "", "a b" and a text of 65 characters fail.
bool is_instance_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > kMaxIdLength) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Reads the id from the open file, writing a fresh one on first use; the
// file's flock is held meanwhile, so two first starts make one id.
std::expected<std::string, std::string> read_or_make_id(int fd, const std::filesystem::path& path) {
    // The lock waits, with no LOCK_NB. A second first start blocks until the first has written its
    // id, then reads that id instead of making one of its own.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(errno_text("lock", path, errno));
    }
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{fd};
    auto text = read_all(fd);
    if (!text) return std::unexpected(errno_text("read", path, text.error()));
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    // This tests the raw text, not the stripped id. A file holding only "\n" is not treated as
    // empty: the id comes out as "", `is_instance_id` rejects it and an error is returned.
    if (text->empty()) {
        // The file was empty, so the read left the offset at 0 and the id is written from the
        // start.
        id = vantor_bet::server::random::uuid_v4();
        if (auto written = write_all(fd, id + "\n"); !written) {
            return std::unexpected(errno_text("write", path, written.error()));
        }
    } else if (!is_instance_id(id)) {
        return std::unexpected(fmt::format(
            "the instance id {} holds \"{}\", not an id (1 to 64 of A-Z a-z 0-9 . _ -)", path.string(),
            escape_for_console(id.substr(0, kMaxIdLength))));
    }
    return id;
}

// The byte locked for `ledger`: past any id's text, the same in every run
// (FNV-1a of the ledger's text).
off_t lock_offset(std::string_view ledger) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : ledger) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    // Shifting by 24 leaves 40 bits, so the byte lies between 4096 and 4096 + 2^40 - 1. That is
    // past any valid id (at most 64 characters and a newline). The same ledger text always gives
    // the same byte.
    return static_cast<off_t>(4096 + (hash >> 24));
}

}  // namespace

std::expected<InstanceId, std::string> InstanceId::acquire(const std::filesystem::path& data_dir,
                                                            std::string_view ledger) {
    const auto path = instance_id_path(data_dir);
    // O_NOFOLLOW refuses a symbolic link as the file itself. The mode 0600 applies only when the
    // file is created.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(errno_text("open", path, errno));
    auto id = read_or_make_id(fd.get(), path);
    if (!id) return std::unexpected(id.error());

    struct flock byte{};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = lock_offset(ledger);
    byte.l_len = 1;
    // F_OFD_SETLK never waits. The lock belongs to this open file description, so it is held while
    // `fd` stays open and goes when that descriptor is closed.
    if (::fcntl(fd.get(), F_OFD_SETLK, &byte) != 0) {
        const int err = errno;
        // EAGAIN or EACCES means another description holds the byte; any other errno is reported
        // as a plain lock failure.
        if (err != EAGAIN && err != EACCES) return std::unexpected(errno_text("lock", path, err));
        return std::unexpected(fmt::format(
            "instance {} (id in {}) already serves this ledger; give each server on this machine a data "
            "folder of its own (XDG_DATA_HOME)",
            *id, path.string()));
    }
    return InstanceId(std::move(fd), std::move(*id), path);
}

}  // namespace vantor_bet::bin::server
