// Cuts a connection's decrypted bytes into request lines and enforces the
// line limit: a request line longer than the limit (terminator excluded) is
// never handed out. Lines received before it still are, in order; then the
// framer reports the breach and the connection is closed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.hpp"

namespace vantor_bet::bin::server {

class RequestFramer {
  public:
    explicit RequestFramer(std::size_t max_line_bytes) noexcept : max_(max_line_bytes) {}

    // Takes received bytes. Returns false once a line has outgrown the limit;
    // bytes from the offending line on are dropped.
    bool push(std::string_view bytes);

    // The next whole line within the limit, decoded leniently, LF and one CR
    // before it dropped.
    [[nodiscard]] std::optional<std::string> next_line() { return lines_.next_line(); }

    [[nodiscard]] bool overlong() const noexcept { return overlong_; }

  private:
    protocol::LineBuffer lines_;
    std::size_t max_;
    std::size_t pending_ = 0;  // bytes of the unfinished line, pushed earlier
    bool pending_ends_cr_ = false;
    bool overlong_ = false;
};

}  // namespace vantor_bet::bin::server
