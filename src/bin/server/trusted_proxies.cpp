/*
 * Parses the trusted-proxy address ranges and tests source addresses against them.
 * parse_address_range reads the address with inet_pton, folds an IPv4-mapped IPv6 address into
 * plain IPv4, checks the optional prefix and zeroes the host bits. AddressRange::contains reparses
 * the source the same way and compares the leading prefix bits. TrustedProxies::parse builds the
 * list and stops at the first bad text, and trusts accepts a source when any range contains it.
 */
#include "bin/server/trusted_proxies.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace vantor_bet::bin::server {

namespace {

// With v6 false only the first four bytes are used and the other twelve stay zero.
struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

// IPv4-mapped IPv6 (::ffff:a.b.c.d) reads as the IPv4 address.
std::optional<Address> parse_address(std::string_view text) {
    // No valid numeric address is that long. The copy into a std::string gives inet_pton the
    // NUL-terminated text it needs.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string z(text);
    Address a;
    // IPv4 is tried first, and inet_pton writes just four bytes into the array.
    if (::inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) return a;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, z.c_str(), &v6) != 1) return std::nullopt;
    // For ::ffff:a.b.c.d the IPv4 address is the last four bytes, and v6 stays false, so both
    // spellings compare equal.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(a.bytes.data(), &v6.s6_addr[12], 4);
        return a;
    }
    a.v6 = true;
    std::memcpy(a.bytes.data(), v6.s6_addr, 16);
    return a;
}

// parse_address hides whether the text was written in mapped form; the prefix offset needs to
// know.
bool mapped_v4(std::string_view text) {
    in6_addr v6{};
    std::string z(text);
    return ::inet_pton(AF_INET6, z.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

// The first `prefix` bits of `a` and `b` agree.
bool same_prefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                 unsigned prefix) {
    // For example, prefix 20 compares two whole bytes, then the top four bits of byte 2 with mask
    // 0xF0. Prefix 128 gives whole 16 and rest 0, so it returns before indexing byte 16.
    unsigned whole = prefix / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
    unsigned rest = prefix % 8;
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::expected<AddressRange, std::string> parse_address_range(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid trusted proxy '{}': {}", text, why));
    };
    // Without a slash, npos makes substr take the whole text.
    auto slash = text.find('/');
    auto address_text = text.substr(0, slash);
    auto address = parse_address(address_text);
    if (!address) return fail("expected an IPv4 or IPv6 address, optionally with /PREFIX");
    AddressRange range{address->v6, address->bytes, address->v6 ? 128u : 32u};
    if (slash != std::string_view::npos) {
        auto digits = text.substr(slash + 1);
        unsigned prefix = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // A mapped address's prefix counts the 96 bits of its IPv6 form.
        unsigned offset = !address->v6 && mapped_v4(address_text) ? 96 : 0;
        // This rejects an empty or non-numeric suffix, trailing characters, or a prefix outside
        // offset..offset+32 (or 0..128 for IPv6). Checking prefix < offset first keeps the
        // subtraction from wrapping.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
            prefix < offset || prefix - offset > range.prefix) {
            return fail(fmt::format("the prefix must be a number from {} to {}", offset,
                                    range.prefix + offset));
        }
        range.prefix = prefix - offset;
    }
    // Host bits are cleared, so 10.0.0.7/24 is 10.0.0.0/24.
    for (unsigned bit = range.prefix; bit < 128; ++bit)
        range.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    return range;
}

bool AddressRange::contains(std::string_view source) const {
    auto address = parse_address(source);
    // The families must match. A mapped source was already folded to IPv4, so it meets IPv4 ranges
    // only.
    return address && address->v6 == v6 && same_prefix(address->bytes, bytes, prefix);
}

std::string AddressRange::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
    return fmt::format("{}/{}", out, prefix);
}

std::expected<TrustedProxies, std::string> TrustedProxies::parse(
    const std::vector<std::string>& texts) {
    std::vector<AddressRange> ranges;
    for (const auto& text : texts) {
        auto range = parse_address_range(text);
        // On the first error the whole parse fails and no partial list is returned.
        if (!range) return std::unexpected(range.error());
        ranges.push_back(*range);
    }
    return TrustedProxies(std::move(ranges));
}

bool TrustedProxies::trusts(std::string_view source) const {
    // An empty list trusts no source.
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const AddressRange& r) { return r.contains(source); });
}

}  // namespace vantor_bet::bin::server
