/*
 * Escapes text for a terminal by walking it one UTF-8 step at a time, and passes error lines
 * through a per-second budget guarded by one mutex. roll_window resets the budget once a second
 * has passed, first reporting how many lines it dropped. Escaping happens before the lock is
 * taken, so only the counting and the sink call are serialized.
 */
#include "bin/server/console.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "protocol.hpp"

namespace vantor_bet::bin::server {

std::string escape_for_console(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto step = protocol::decode_utf8_step(text);
        const char32_t cp = step.code_point;
        if (!step.valid) {
            // Every byte the decoder consumed for an invalid sequence is shown as its own \xHH.
            for (std::size_t i = 0; i < step.length; ++i)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        } else if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else if (cp == '\\') {
            out += "\\\\";
        } else {
            out.append(text.substr(0, step.length));
        }
        text.remove_prefix(step.length);
    }
    return out;
}

ErrorLog::ErrorLog(Sink sink, Clock clock, std::size_t per_second)
    : sink_(std::move(sink)), clock_(std::move(clock)), per_second_(per_second) {}

void ErrorLog::roll_window(std::chrono::steady_clock::time_point now) {
    // The window restarts at the first call a full second after it began, not on a fixed grid;
    // with 10 per second, an 11th line inside the window is only counted.
    if (now - window_start_ < std::chrono::seconds(1)) return;
    if (suppressed_ > 0) sink_(fmt::format("suppressed {} lines\n", suppressed_));
    window_start_ = now;
    written_ = 0;
    suppressed_ = 0;
}

void ErrorLog::write(std::string_view line) {
    // One trailing line feed is removed before escaping, otherwise it would be printed as \x0a.
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::string text = escape_for_console(line);
    text += '\n';
    std::lock_guard lock(mutex_);
    roll_window(clock_());
    if (written_ >= per_second_) {
        ++suppressed_;
        return;
    }
    ++written_;
    sink_(text);
}

void ErrorLog::write_unlimited(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::string text = escape_for_console(line);
    text += '\n';
    std::lock_guard lock(mutex_);
    // Neither counted nor checked against the budget, and it never triggers the suppressed report.
    sink_(text);
}

void ErrorLog::flush() {
    std::lock_guard lock(mutex_);
    roll_window(clock_());
}

ErrorLog& error_log() {
    // A function-local static, built once on first use with thread-safe initialization; each line
    // is flushed at once.
    static ErrorLog log([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
    return log;
}

}  // namespace vantor_bet::bin::server
