/*
 * Parses the listen address of `server serve` into an Endpoint and prints one back in the same
 * grammar, so a formatted endpoint parses to an equal Endpoint.
 */
#include "bin/server/options.hpp"

#include <fmt/format.h>

#include <charconv>

namespace vantor_bet::bin::server {

// A bracketed host runs to the first ']', which must be followed by ':' and the port. Otherwise
// the last ':' splits host from port: "localhost:80" gives host "localhost" and port 80, while
// "::1:80" is refused because a colon stays in the host.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid listen address '{}': {}", text, why));
    };
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return fail("missing ']'");
        host = text.substr(1, close - 1);
        auto rest = text.substr(close + 1);
        if (!rest.starts_with(':')) return fail("expected ':' and a port after ']'");
        port = rest.substr(1);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail("expected HOST:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return fail("put an IPv6 address in brackets: [::1]:PORT");
    }
    if (host.empty()) return fail("empty host");
    unsigned value = 0;
    // For an unsigned value, from_chars takes no sign and no blanks. "80x" stops before 'x' and is
    // refused by the end check, and a number too big for unsigned sets ec.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
        return fail("the port must be a number from 0 to 65535");
    }
    return Endpoint{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string format_endpoint(const Endpoint& endpoint) {
    // Any colon in the host marks an IPv6 literal, so it gets brackets and parse_endpoint reads
    // the output back unchanged.
    if (endpoint.host.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
    return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

}  // namespace vantor_bet::bin::server
