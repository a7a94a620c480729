/*
 * Sets up the process-wide exit paths that give the terminal back: a startup terminate hook that
 * prints a diagnostic, then a terminate hook and fatal-signal handlers that restore through one
 * shared RestoreFlag, and a detached watcher thread that takes SIGINT, SIGTERM and SIGHUP with
 * sigwait and runs a replaceable handler. install_abort_hook publishes the flag through an atomic
 * raw pointer, which signal handlers read without locking. block_interrupt_signals must run before
 * other threads start, so only the watcher's sigwait receives those signals.
 */
#include "client/terminal_guard.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <signal.h>
#include <unistd.h>

namespace vantor_bet::bin::client::guard {
namespace {

// The flag the abort hook restores through. The shared pointer keeps it alive
// for the process; the raw pointer is what the signal handler reads.
std::mutex g_hook_mutex;
std::shared_ptr<RestoreFlag> g_hook_owner;
std::atomic<RestoreFlag*> g_hook_flag{nullptr};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

void write_stderr(const char* text) noexcept {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Prints "client: fatal error: <what>" when the active exception derives from std::exception, else
// only the prefix; _Exit skips destructors and atexit handlers.
[[noreturn]] void startup_terminate() noexcept {
    write_stderr("client: fatal error");
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            write_stderr(": ");
            write_stderr(e.what());
        } catch (...) {
        }
    }
    write_stderr("\n");
    std::_Exit(kFatalStatus);
}

[[noreturn]] void running_terminate() noexcept {
    if (RestoreFlag* flag = g_hook_flag.load()) flag->restore();
    std::_Exit(kFatalStatus);
}

// Uses the try-lock variant because the fault may have hit while restore() held the mutex; waiting
// there would hang.
extern "C" void on_fatal_signal(int) {
    if (RestoreFlag* flag = g_hook_flag.load()) flag->restore_from_signal();
    ::_exit(kFatalStatus);
}

// A stack for the fatal-signal handler, so a stack overflow still restores.
void install_alternate_stack() {
    // Static, so the stack outlives this call and stays valid for every later fatal signal.
    static char stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = sizeof stack;
    ::sigaltstack(&ss, nullptr);
}

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kInterruptSignals) sigaddset(&set, s);
    return set;
}

std::mutex g_interrupt_mutex;
InterruptHandler g_interrupt_handler;
bool g_watcher_running = false;

[[noreturn]] void default_interrupt(int signo) {
    if (RestoreFlag* flag = g_hook_flag.load()) flag->restore();
    // SIGINT exits 0; SIGTERM (15) gives 143 and SIGHUP (1) gives 129.
    std::_Exit(signo == SIGINT ? 0 : 128 + signo);
}

void watch_interrupts() {
    sigset_t set = interrupt_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        int signo = 0;
        if (::sigwait(&set, &signo) != 0) continue;
        InterruptHandler handler;
        {
            std::lock_guard lock(g_interrupt_mutex);
            // The handler is copied under the lock and called outside it, so a handler may call
            // set_interrupt_handler without deadlocking.
            handler = g_interrupt_handler;
        }
        if (handler)
            handler(signo);
        else
            default_interrupt(signo);
    }
}

// Caller must hold g_interrupt_mutex. On a thread-creation failure only the calling thread's mask
// is unblocked.
std::expected<void, std::string> start_watcher_locked() {
    if (g_watcher_running) return {};
    try {
        std::thread(watch_interrupts).detach();
    } catch (const std::system_error& e) {
        sigset_t set = interrupt_set();
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return std::unexpected(std::string(e.what()));
    }
    g_watcher_running = true;
    return {};
}

}  // namespace

void RestoreFlag::restore() noexcept {
    std::lock_guard lock(mutex_);
    if (restored_) return;
    term_->restore();
    restored_ = true;
}

void RestoreFlag::restore_from_signal() noexcept {
    if (!mutex_.try_lock()) return;
    if (!restored_) {
        term_->restore();
        restored_ = true;
    }
    mutex_.unlock();
}

bool RestoreFlag::restored() const {
    std::lock_guard lock(mutex_);
    return restored_;
}

void restore_terminal(RestoreFlag& flag) noexcept { flag.restore(); }

void fatal_exit(RestoreFlag& flag) noexcept {
    flag.restore();
    std::_Exit(kFatalStatus);
}

void install_startup_failure_hook() { std::set_terminate(startup_terminate); }

void install_abort_hook(std::shared_ptr<RestoreFlag> flag) {
    {
        std::lock_guard lock(g_hook_mutex);
        // The raw pointer is taken before the move empties `flag`.
        g_hook_flag.store(flag.get());
        g_hook_owner = std::move(flag);
    }
    // Replaces the startup hook, so from here on nothing is printed.
    std::set_terminate(running_terminate);
    install_alternate_stack();
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND puts back the default action, so a second fault in the handler ends the process
    // instead of looping.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int s : kFatalSignals) ::sigaction(s, &sa, nullptr);
}

void block_interrupt_signals() {
    sigset_t set = interrupt_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::expected<void, std::string> start_interrupt_watcher() {
    std::lock_guard lock(g_interrupt_mutex);
    return start_watcher_locked();
}

std::expected<void, std::string> set_interrupt_handler(InterruptHandler handler) {
    std::lock_guard lock(g_interrupt_mutex);
    // The new handler is stored only once the watcher is known to be running.
    if (auto started = start_watcher_locked(); !started) return started;
    g_interrupt_handler = std::move(handler);
    return {};
}

}  // namespace vantor_bet::bin::client::guard
