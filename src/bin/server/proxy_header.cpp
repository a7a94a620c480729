/*
 * Reads a PROXY protocol version 2 header in two steps. proxy_body_length checks the first
 * kProxyFixedBytes bytes and yields the body size, so the caller knows how many more bytes to
 * read. parse_proxy_header then checks the whole header and takes the client's source address out
 * of the body, formatted by source_of.
 */
#include "bin/server/proxy_header.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "bin/server/admission.hpp"

namespace vantor_bet::bin::server {

namespace {

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kLocal = 0x20;
constexpr std::uint8_t kProxy = 0x21;
constexpr std::uint8_t kTcp4 = 0x11;
constexpr std::uint8_t kTcp6 = 0x21;
// Source and destination addresses plus two 2-byte ports: 4+4+2+2 for IPv4 and 16+16+2+2 for IPv6.
constexpr std::size_t kTcp4Addresses = 12;
constexpr std::size_t kTcp6Addresses = 36;

}  // namespace

std::expected<std::size_t, std::string> proxy_body_length(std::span<const std::uint8_t> fixed) {
    if (fixed.size() < kProxyFixedBytes) return std::unexpected("truncated PROXY header");
    if (!std::equal(kSignature.begin(), kSignature.end(), fixed.begin()))
        return std::unexpected("no PROXY protocol version 2 signature");
    // Byte 12 holds the version in its high four bits and the command in its low four. The version
    // is tested first, so an unknown version gets its own message.
    if ((fixed[12] & 0xF0) != 0x20) return std::unexpected("PROXY protocol version other than 2");
    if (fixed[12] != kLocal && fixed[12] != kProxy)
        return std::unexpected("PROXY header command neither LOCAL nor PROXY");
    // Bytes 14 and 15 hold the body length, big-endian, so up to 65535 before the kMaxProxyBody
    // cap applies.
    std::size_t length = (std::size_t{fixed[14]} << 8) | fixed[15];
    if (length > kMaxProxyBody) return std::unexpected("PROXY header longer than allowed");
    return length;
}

std::expected<ProxyHeader, std::string> parse_proxy_header(std::span<const std::uint8_t> header) {
    auto length = proxy_body_length(header);
    if (!length) return std::unexpected(length.error());
    // The span must be exactly the fixed part plus the announced body; a longer span is refused
    // just like a short one.
    if (header.size() != kProxyFixedBytes + *length)
        return std::unexpected("truncated PROXY header");
    // A balancer's own connection: whatever it says of addresses is ignored.
    if (header[12] == kLocal) return ProxyHeader{};

    auto body = header.subspan(kProxyFixedBytes);
    if (header[13] == kTcp4) {
        if (body.size() < kTcp4Addresses) return std::unexpected("PROXY header shorter than its addresses");
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        // Only the source address, the first field of the body, is kept. The destination, the
        // ports and any TLVs after the addresses are ignored.
        std::memcpy(&v4.sin_addr, body.data(), 4);
        return ProxyHeader{source_of(reinterpret_cast<const sockaddr*>(&v4), sizeof v4)};
    }
    if (header[13] == kTcp6) {
        if (body.size() < kTcp6Addresses) return std::unexpected("PROXY header shorter than its addresses");
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, body.data(), 16);
        return ProxyHeader{source_of(reinterpret_cast<const sockaddr*>(&v6), sizeof v6)};
    }
    return std::unexpected("PROXY header for a family other than TCP over IPv4 or IPv6");
}

}  // namespace vantor_bet::bin::server
