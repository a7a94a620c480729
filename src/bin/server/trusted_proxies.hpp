// The balancers whose PROXY headers the server believes (`--trusted-proxy`).
//
//   range   = address [ "/" prefix ]
//   address = IPv4 dotted quad | IPv6 text (no brackets, no zone)
//   prefix  = 0..32 for IPv4, 0..128 for IPv6 (default: the whole address)
//
// An IPv4-mapped IPv6 range is kept as the IPv4 range it maps, as sources are
// shown (admission.hpp `source_of`), so either spelling matches one host.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::bin::server {

struct AddressRange {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; the first 4 for IPv4, host bits zero
    unsigned prefix = 32;

    // True when `source`, a numeric address as `source_of` writes it, lies in the range.
    [[nodiscard]] bool contains(std::string_view source) const;
    // "address/prefix", the address as inet_ntop writes it.
    [[nodiscard]] std::string text() const;
};

// Errors name the offending text: "invalid trusted proxy '{text}': {why}".
[[nodiscard]] std::expected<AddressRange, std::string> parse_address_range(std::string_view text);

class TrustedProxies {
  public:
    TrustedProxies() = default;
    explicit TrustedProxies(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {}

    // Parses every range, or the first error.
    [[nodiscard]] static std::expected<TrustedProxies, std::string> parse(
        const std::vector<std::string>& texts);

    [[nodiscard]] bool trusts(std::string_view source) const;
    [[nodiscard]] bool empty() const noexcept { return ranges_.empty(); }
    [[nodiscard]] const std::vector<AddressRange>& ranges() const noexcept { return ranges_; }

  private:
    std::vector<AddressRange> ranges_;
};

}  // namespace vantor_bet::bin::server
