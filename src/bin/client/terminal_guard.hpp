// Giving the terminal back, whatever ends the program.
//
// The user's terminal is in raw mode while the client runs. It is restored
// (raw mode off, attributes reset, cursor shown) exactly once, by whichever
// comes first: the normal end of the event loop, Ctrl+C delivered as a
// signal, or an unexpected failure (an uncaught exception, a failed terminal
// write, a fatal signal). One RestoreFlag is shared by all of them; its lock
// makes a second caller wait until the first has finished restoring.
//
// Exit statuses: 0 after Ctrl+C, 101 after an unexpected failure.
#pragma once

#include "client/terminal.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vantor_bet::bin::client::guard {

inline constexpr int kFatalStatus = 101;

class RestoreFlag {
public:
    explicit RestoreFlag(terminal::Terminal& term) : term_(&term) {}
    RestoreFlag(const RestoreFlag&) = delete;
    RestoreFlag& operator=(const RestoreFlag&) = delete;

    // Restores the terminal unless that has been done already. Safe from any
    // thread and any number of times.
    void restore() noexcept;
    // For signal handlers: as restore(), but gives up at once instead of
    // waiting when the lock is held (the fault may have hit inside restore).
    void restore_from_signal() noexcept;
    [[nodiscard]] bool restored() const;

private:
    mutable std::mutex mutex_;
    bool restored_ = false;
    terminal::Terminal* term_;
};

// Gives the terminal back once (see RestoreFlag::restore).
void restore_terminal(RestoreFlag& flag) noexcept;

// The one fatal path: restore the terminal once, exit with status 101 without
// running destructors or printing anything.
[[noreturn]] void fatal_exit(RestoreFlag& flag) noexcept;

// Until the event loop starts: an uncaught exception prints a diagnostic on
// the error stream and exits with status 101.
void install_startup_failure_hook();

// From the event loop on: an uncaught exception or a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) restores the terminal through `flag`,
// prints nothing and exits with status 101. Replaces any earlier hook.
void install_abort_hook(std::shared_ptr<RestoreFlag> flag);

// --- Ctrl+C --------------------------------------------------------------
//
// SIGINT (and SIGTERM, SIGHUP) are blocked in every thread and taken by one
// watcher thread with sigwait(), so the handler runs as ordinary code on its
// own thread rather than inside a signal handler.

using InterruptHandler = std::function<void(int signo)>;

// Blocks the signals in the calling thread. Call from main before any other
// thread exists, so every thread inherits the mask.
void block_interrupt_signals();

// Starts the watcher thread (once per process). Until a handler is set, a
// signal ends the process: status 0 for SIGINT, 128 + signo for the others.
// On failure the signals are unblocked again, so their default actions apply.
[[nodiscard]] std::expected<void, std::string> start_interrupt_watcher();

// Replaces the handler; starts the watcher first if it is not running. The
// error is the reason the watcher could not start.
[[nodiscard]] std::expected<void, std::string> set_interrupt_handler(InterruptHandler handler);

}  // namespace vantor_bet::bin::client::guard
