/*
 * A one-byte write turns the pipe's read end readable, and nothing ever reads that byte, so the
 * read end stays readable for every thread that polls it. catch_termination_signals stores the
 * write end in a process-wide slot, and the signal handler writes through that slot.
 */
#include "bin/server/stop_signal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vantor_bet::bin::server {

namespace {

// The write end the signal handler uses, or -1 until catch_termination_signals stores one; being
// atomic, the handler can read it without a lock.
std::atomic<int> g_signal_write_fd{-1};

extern "C" void on_termination_signal(int) {
    // errno is saved and restored so the interrupted code finds its own errno unchanged after the
    // write.
    int saved = errno;
    int fd = g_signal_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

std::expected<StopSignal, std::string> StopSignal::create() {
    int fds[2];
    // Non-blocking, so a write into a full pipe fails instead of blocking the handler;
    // close-on-exec keeps both ends out of programs this process executes.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(
            fmt::format("cannot create the stop pipe: {}", std::strerror(errno)));
    }
    return StopSignal(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

std::expected<void, std::string> StopSignal::catch_termination_signals() {
    g_signal_write_fd.store(write_.get());
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            return std::unexpected(
                fmt::format("cannot catch signal {}: {}", sig, std::strerror(errno)));
        }
    }
    return {};
}

void StopSignal::request_stop() const noexcept {
    char byte = 1;
    // A full pipe already reads as a stop request.
    [[maybe_unused]] auto n = ::write(write_.get(), &byte, 1);
}

bool StopSignal::stop_requested() const noexcept {
    pollfd p{read_.get(), POLLIN, 0};
    // A zero timeout only checks readiness; the byte is never consumed, so the answer stays true.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void ignore_sigpipe() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vantor_bet::bin::server
