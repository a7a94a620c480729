// A stop request every thread can wait on: the read end of a pipe that turns
// readable, and stays readable, once a stop is requested. SIGINT, SIGTERM and
// SIGHUP (the operator's terminal or SSH session went away) can be routed to
// it; the handler only writes one byte.
#pragma once

#include <expected>
#include <string>

#include "bin/server/unique_fd.hpp"

namespace vantor_bet::bin::server {

class StopSignal {
  public:
    [[nodiscard]] static std::expected<StopSignal, std::string> create();

    // Routes SIGINT, SIGTERM and SIGHUP of the whole process to this stop signal.
    // At most one StopSignal may do so, and it must outlive the handlers.
    [[nodiscard]] std::expected<void, std::string> catch_termination_signals();

    // Async-signal-safe; idempotent.
    void request_stop() const noexcept;

    [[nodiscard]] bool stop_requested() const noexcept;

    // Poll this for POLLIN to learn of a stop.
    [[nodiscard]] int fd() const noexcept { return read_.get(); }

  private:
    StopSignal(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}

    UniqueFd read_;
    UniqueFd write_;
};

// Writes to a peer that went away must fail with EPIPE, not kill the process.
void ignore_sigpipe() noexcept;

}  // namespace vantor_bet::bin::server
