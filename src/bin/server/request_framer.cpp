/*
 * Keeps only the length of the unfinished line across pushes, not its bytes. It hands each
 * accepted chunk, or the part before an overlong line, to the LineBuffer, which does the
 * splitting.
 */
#include "bin/server/request_framer.hpp"

#include <cstring>

namespace vantor_bet::bin::server {

bool RequestFramer::push(std::string_view bytes) {
    if (overlong_) return false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto* lf =
            static_cast<const char*>(std::memchr(bytes.data() + pos, '\n', bytes.size() - pos));
        if (lf == nullptr) break;
        auto end = static_cast<std::size_t>(lf - bytes.data());
        std::size_t raw = pending_ + (end - pos);
        // When the LF is the first byte of this chunk, the CR before it, if any, ended an earlier
        // push.
        bool ends_cr = end > pos ? bytes[end - 1] == '\r' : pending_ends_cr_;
        std::size_t content = raw - (ends_cr && raw > 0 ? 1 : 0);
        if (content > max_) {
            lines_.push(bytes.substr(0, pos));
            overlong_ = true;
            return false;
        }
        pending_ = 0;
        pending_ends_cr_ = false;
        pos = end + 1;
    }
    // Bytes after the last LF only grow pending_. With a limit of 4, a pending "abcd\r" (5 bytes)
    // is kept because its CR may be the line ending, but "abcde" is refused.
    std::size_t tail = bytes.size() - pos;
    if (tail > 0) {
        pending_ += tail;
        pending_ends_cr_ = bytes.back() == '\r';
    }
    // One byte of slack: the CR of a CRLF ending may still follow.
    if (pending_ > max_ + 1 || (pending_ == max_ + 1 && !pending_ends_cr_)) {
        lines_.push(bytes.substr(0, pos));
        overlong_ = true;
        return false;
    }
    lines_.push(bytes);
    return true;
}

}  // namespace vantor_bet::bin::server
