/*
 * Checks the terminal-restoring guard, in which RestoreFlag wraps a Terminal and restores it once,
 * whether reached from several threads, from the signal path, from fatal_exit, or from an uncaught
 * exception or fatal signal after install_abort_hook. Death tests run their statement in a child
 * process, so the Marking terminal writes text to standard error on restore, and each test matches
 * that text together with the exit status. The interrupt tests block the interrupt signals first
 * and then start a watcher, which either runs the given handler on another thread or, with no
 * handler, ends the process with 128 plus the signal number.
 */
#include "client/terminal_guard.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vantor_bet::bin::client::guard {
namespace {

using terminal::MemoryTerminal;

// Eight threads race through restore_terminal and restore_from_signal follows, yet the terminal
// must record exactly one restore and end outside raw mode.
TEST(RestoreFlag, RestoresExactlyOnceAcrossThreads) {
    MemoryTerminal term;
    ASSERT_TRUE(term.enable_raw_mode());
    RestoreFlag flag(term);
    EXPECT_FALSE(flag.restored());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { restore_terminal(flag); });
    for (auto& t : threads) t.join();
    flag.restore_from_signal();
    EXPECT_TRUE(flag.restored());
    EXPECT_EQ(term.restore_count(), 1);
    EXPECT_FALSE(term.raw());
}

// In the death tests the child's MemoryTerminal cannot be inspected, so the
// restore is made visible as a byte on standard error.
class Marking final : public terminal::Terminal {
public:
    std::expected<terminal::Size, terminal::TerminalError> size() override { return terminal::Size{80, 24}; }
    std::expected<void, terminal::TerminalError> enable_raw_mode() override { return {}; }
    std::expected<void, terminal::TerminalError> disable_raw_mode() override { return {}; }
    std::expected<bool, terminal::TerminalError> poll(std::chrono::milliseconds) override { return false; }
    std::expected<terminal::Event, terminal::TerminalError> read_event() override {
        return std::unexpected(terminal::TerminalError{0, "none"});
    }
    // This is a direct write to descriptor 2 rather than buffered stdio, so the text reaches the
    // parent even when the child ends without flushing; 9 is the length of RESTORED plus its line
    // feed.
    void restore() noexcept override { [[maybe_unused]] auto n = ::write(2, "RESTORED\n", 9); }

protected:
    std::expected<void, terminal::TerminalError> write_all(std::string_view) override { return {}; }
};

// An exception nobody catches (the death test's own statement would catch it).
void throw_uncaught(const char* what) {
    // Thrown inside a fresh thread, the exception escapes that thread's function and ends in
    // std::terminate, so no handler in the calling statement can see it.
    std::thread([what] { throw std::runtime_error(what); }).join();
}

TEST(FatalPath, RestoresAndExits101) {
    EXPECT_EXIT(
        {
            Marking term;
            RestoreFlag flag(term);
            fatal_exit(flag);
        },
        ::testing::ExitedWithCode(kFatalStatus), "RESTORED");
}

// term is static so the reference held by the shared RestoreFlag stays valid for as long as the
// installed hook may use it; the anchored pattern requires RESTORED once and nothing else on
// standard error.
TEST(FatalPath, UncaughtExceptionAfterTheHookRestores) {
    EXPECT_EXIT(
        {
            static Marking term;
            install_abort_hook(std::make_shared<RestoreFlag>(term));
            throw_uncaught("boom");
        },
        ::testing::ExitedWithCode(kFatalStatus), "^RESTORED\n$");
}

TEST(FatalPath, FatalSignalAfterTheHookRestores) {
    EXPECT_EXIT(
        {
            static Marking term;
            install_abort_hook(std::make_shared<RestoreFlag>(term));
            std::raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(kFatalStatus), "RESTORED");
}

TEST(FatalPath, BeforeTheLoopAFailureIsDescribed) {
    EXPECT_EXIT(
        {
            install_startup_failure_hook();
            throw_uncaught("store exploded");
        },
        ::testing::ExitedWithCode(kFatalStatus), "client: fatal error: store exploded");
}

// Interrupts are blocked before the handler is set, so SIGINT goes to the watcher instead of the
// main thread; the handler exits 0 only for SIGINT off the main thread and 3 otherwise, exit 4
// means no handler could be set, and pause keeps the main thread waiting.
TEST(Interrupt, SignalRunsTheHandlerOnTheWatcherThread) {
    EXPECT_EXIT(
        {
            static Marking term;
            static RestoreFlag flag(term);
            block_interrupt_signals();
            auto main_thread = std::this_thread::get_id();
            auto set = set_interrupt_handler([main_thread](int signo) {
                if (signo == SIGINT && std::this_thread::get_id() != main_thread) {
                    restore_terminal(flag);
                    std::_Exit(0);
                }
                std::_Exit(3);
            });
            if (!set) std::_Exit(4);
            ::kill(::getpid(), SIGINT);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(0), "RESTORED");
}

// With no handler the watcher ends the process with 128 plus the signal number, which is 143 on
// Linux where SIGTERM is 15, and nothing is expected on standard error.
TEST(Interrupt, WithoutAHandlerTermEndsWithItsSignalNumber) {
    EXPECT_EXIT(
        {
            block_interrupt_signals();
            if (!start_interrupt_watcher()) std::_Exit(4);
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
}

}  // namespace
}  // namespace vantor_bet::bin::client::guard
