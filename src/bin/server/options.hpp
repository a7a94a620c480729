// The settings of `server serve` and the parsing of its listen address.
//
//   address = host ":" port | "[" ipv6 "]" ":" port
//   port    = 0..65535 in decimal (0: any free port, chosen when binding)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantor_bet::bin::server {

struct Endpoint {
    std::string host;  // name or address literal, without brackets
    std::uint16_t port = 0;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

inline constexpr std::string_view kDefaultListen = "127.0.0.1:11525";

// Errors name the offending text: "invalid listen address '{text}': {why}".
[[nodiscard]] std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

// "host:port", with brackets around an IPv6 literal.
[[nodiscard]] std::string format_endpoint(const Endpoint& endpoint);

// Limits that keep one connection from hurting the others.
struct ConnectionLimits {
    std::size_t max_connections = 1024;
    std::size_t max_per_source = 32;                       // connections of one address
    std::chrono::milliseconds login_grace{300'000};        // accept to a successful "AUTH"
    std::chrono::milliseconds handshake_timeout{10'000};  // accept to finished TLS handshake
    std::chrono::milliseconds write_timeout{10'000};      // one reply or pushed line
    std::chrono::milliseconds poll_interval{100};         // pushed lines of a logged-in connection
    std::size_t max_line_bytes = 64 * 1024;               // one request line, terminator excluded
};

struct ServeOptions {
    Endpoint listen;
    std::filesystem::path ledger;
    std::filesystem::path identity_dir;
    ConnectionLimits limits;
};

}  // namespace vantor_bet::bin::server
