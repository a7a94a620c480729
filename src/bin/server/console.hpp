// What the server prints for its operator. Text that came from the network
// (user names, request pieces) may hold terminal control sequences or bytes
// that are not UTF-8; `escape_for_console` turns all of those into visible
// escapes so that no peer can drive the operator's terminal. Error lines are
// rate-limited, so a peer that provokes them cannot fill the log at network
// speed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vantor_bet::bin::server {

// Printable UTF-8 passes unchanged. A control character (C0, DEL) becomes
// "\xHH", a C1 control "\u00HH", a byte that is not part of valid UTF-8
// "\xHH"; a backslash is doubled so that an escape cannot be faked.
[[nodiscard]] std::string escape_for_console(std::string_view text);

// Error lines, escaped and at most `per_second` of them in each second; the
// rest are counted and reported as one "suppressed N lines" line once the
// second is over (on the next line or the next `flush`). Thread-safe.
class ErrorLog {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(std::string_view)>;  // one line, "\n" included

    static constexpr std::size_t kDefaultPerSecond = 10;

    explicit ErrorLog(Sink sink, Clock clock = std::chrono::steady_clock::now,
                      std::size_t per_second = kDefaultPerSecond);

    // One line; a trailing line feed is optional and not escaped.
    void write(std::string_view line);

    // One line outside the limit, escaped the same way: for lines about money
    // the ledger refused or still owes (an operator must see every one, and
    // no peer can provoke them while the ledger works).
    void write_unlimited(std::string_view line);

    // Reports the lines suppressed in a second that is over.
    void flush();

  private:
    void roll_window(std::chrono::steady_clock::time_point now);  // with mutex_ held

    std::mutex mutex_;
    Sink sink_;
    Clock clock_;
    std::size_t per_second_;
    std::chrono::steady_clock::time_point window_start_{};
    std::size_t written_ = 0;     // in the current window
    std::size_t suppressed_ = 0;  // in the current window
};

// The server's error output (standard error), shared by every thread.
[[nodiscard]] ErrorLog& error_log();

}  // namespace vantor_bet::bin::server
