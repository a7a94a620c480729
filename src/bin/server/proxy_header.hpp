// The PROXY protocol header (version 2 only) that a trusted balancer puts in
// front of a client's stream, naming the client's own address:
//
//   header    = signature version_command family length body
//   signature = 0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A          (12 bytes)
//   version_command = 0x20 LOCAL (the balancer's own connection, its health
//                     checks: no client behind it) | 0x21 PROXY
//   family    = 0x11 TCP over IPv4 | 0x21 TCP over IPv6 (PROXY); any (LOCAL)
//   length    = 2 bytes, big-endian: the size of body, at most kMaxProxyBody
//   body      = addresses TLV*      (the TLVs are skipped)
//   addresses = IPv4: source(4) destination(4) source_port(2) destination_port(2)
//             | IPv6: source(16) destination(16) source_port(2) destination_port(2)
//
// The text version 1 is not accepted: balancers that speak this protocol speak
// version 2, and one parser is less to get wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace vantor_bet::bin::server {

inline constexpr std::size_t kProxyFixedBytes = 16;
// Addresses and room for the TLVs a balancer adds (a unique id, an authority);
// a longer header is refused before it is read.
inline constexpr std::size_t kMaxProxyBody = 512;

struct ProxyHeader {
    // The client's address as `source_of` writes it (IPv4-mapped IPv6 as
    // IPv4); none for LOCAL, where the connection's own address stands.
    std::optional<std::string> source;
};

// The length of the body announced by the first kProxyFixedBytes bytes, or
// why they are refused (signature, version, command, length).
[[nodiscard]] std::expected<std::size_t, std::string> proxy_body_length(
    std::span<const std::uint8_t> fixed);

// The whole header, fixed part and body, exactly as many bytes as announced.
[[nodiscard]] std::expected<ProxyHeader, std::string> parse_proxy_header(
    std::span<const std::uint8_t> header);

}  // namespace vantor_bet::bin::server
