// The PROXY header a trusted balancer sends before TLS, read the way a
// connection reads it: the fixed part first, then exactly the body it
// announces. Every read gets a buffer of exactly its size, so a read past
// what was given is a fault. Beyond that:
//   - the fixed part decides alone: more bytes after it change nothing, and a
//     header it refuses is refused whole with the same reason;
//   - a header is accepted only at exactly its announced length, only with the
//     binary signature (never the text form), and only as LOCAL (no address)
//     or PROXY over TCP on IPv4 or IPv6;
//   - an accepted address is the one in the header: it reads back to the same
//     bytes (an IPv4-mapped IPv6 address as its IPv4 form), a fresh header
//     written for it reads as the same address, and nothing after the source
//     address (destination, ports, TLVs) changes what is read.
//
// Input: the bytes the balancer's connection carries, header first.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bin/server/proxy_header.hpp"
#include "fuzz_check.hpp"

namespace {

using vantor_bet::bin::server::kMaxProxyBody;
using vantor_bet::bin::server::kProxyFixedBytes;
using vantor_bet::bin::server::parse_proxy_header;
using vantor_bet::bin::server::proxy_body_length;
using vantor_bet::bin::server::ProxyHeader;

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kLocal = 0x20;
constexpr std::uint8_t kProxy = 0x21;
constexpr std::uint8_t kTcp4 = 0x11;
constexpr std::uint8_t kTcp6 = 0x21;

// A copy in a heap block of exactly its size: AddressSanitizer faults a read
// one byte past it.
std::vector<std::uint8_t> exact(std::span<const std::uint8_t> bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool plain_text(const std::string& s) {
    return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F;
    });
}

// The header as a balancer would write it for this source, no TLVs.
std::vector<std::uint8_t> header_for(const std::string& source) {
    std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
    out.push_back(kProxy);
    std::array<std::uint8_t, 16> address{};
    std::size_t address_bytes = 0;
    if (inet_pton(AF_INET, source.c_str(), address.data()) == 1) {
        out.push_back(kTcp4);
        address_bytes = 4;
    } else if (inet_pton(AF_INET6, source.c_str(), address.data()) == 1) {
        out.push_back(kTcp6);
        address_bytes = 16;
    } else {
        return {};
    }
    std::size_t body = 2 * address_bytes + 4;
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(body));
    out.insert(out.end(), address.begin(), address.begin() + address_bytes);  // source
    out.insert(out.end(), address_bytes, 0x5A);                               // destination
    out.insert(out.end(), {0xC3, 0x50, 0x01, 0xBB});                          // ports
    return out;
}

// An accepted PROXY header's source against the bytes it came from.
void check_source(std::span<const std::uint8_t> header, const std::string& source) {
    VB_FUZZ_CHECK(plain_text(source) && source.size() < INET6_ADDRSTRLEN,
                  "source '%s' is no address text", source.c_str());
    auto body = header.subspan(kProxyFixedBytes);
    std::array<std::uint8_t, 16> read_back{};
    if (header[13] == kTcp4) {
        VB_FUZZ_CHECK(inet_pton(AF_INET, source.c_str(), read_back.data()) == 1,
                      "IPv4 header gave '%s'", source.c_str());
        VB_FUZZ_CHECK(std::equal(read_back.begin(), read_back.begin() + 4, body.begin()),
                      "'%s' is not the header's IPv4 source", source.c_str());
    } else {
        static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xFF, 0xFF};
        bool mapped = std::equal(kMapped.begin(), kMapped.end(), body.begin());
        if (mapped) {
            VB_FUZZ_CHECK(inet_pton(AF_INET, source.c_str(), read_back.data()) == 1,
                          "IPv4-mapped source written as '%s'", source.c_str());
            VB_FUZZ_CHECK(std::equal(read_back.begin(), read_back.begin() + 4, body.begin() + 12),
                          "'%s' is not the header's mapped IPv4 source", source.c_str());
        } else {
            VB_FUZZ_CHECK(inet_pton(AF_INET6, source.c_str(), read_back.data()) == 1,
                          "IPv6 header gave '%s'", source.c_str());
            VB_FUZZ_CHECK(std::equal(read_back.begin(), read_back.end(), body.begin()),
                          "'%s' is not the header's IPv6 source", source.c_str());
        }
    }

    auto again = exact(header_for(source));
    auto reparsed = parse_proxy_header(again);
    VB_FUZZ_CHECK(reparsed && reparsed->source == source,
                  "a fresh header for '%s' does not read back as it", source.c_str());
}

// Whatever follows the source address is skipped: flipping all of it (and
// the LOCAL header's family and addresses) reads the same.
void check_rest_ignored(std::span<const std::uint8_t> header, const ProxyHeader& parsed) {
    auto flipped = exact(header);
    std::size_t keep = kProxyFixedBytes;
    if (header[12] == kProxy) keep += header[13] == kTcp4 ? 4 : 16;
    else flipped[13] ^= 0xFF;
    for (std::size_t i = keep; i < flipped.size(); ++i) flipped[i] ^= 0xFF;
    auto again = parse_proxy_header(flipped);
    VB_FUZZ_CHECK(again && again->source == parsed.source,
                  "bytes past the source address changed what was read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> stream(data, size);
    if (vb_fuzz::verbose()) std::fprintf(stderr, "%zu bytes\n", size);

    // Whole: only a header of exactly the announced length can be accepted.
    auto whole = exact(stream);
    auto whole_result = parse_proxy_header(whole);

    if (stream.size() < kProxyFixedBytes) {
        auto fixed = exact(stream);
        auto length = proxy_body_length(fixed);
        VB_FUZZ_CHECK(!length && !whole_result, "%zu bytes taken as a PROXY header", size);
        return 0;
    }

    // The connection's first read: the fixed part alone.
    auto fixed = exact(stream.first(kProxyFixedBytes));
    auto length = proxy_body_length(fixed);
    auto length_with_more = proxy_body_length(whole);
    VB_FUZZ_CHECK(length.has_value() == length_with_more.has_value() &&
                      (length ? *length == *length_with_more
                              : length.error() == length_with_more.error()),
                  "bytes after the fixed part changed its reading");

    bool text_form = vb_fuzz::as_text(data, size).starts_with("PROXY");
    if (!length) {
        VB_FUZZ_CHECK(plain_text(length.error()), "refusal without a plain reason");
        VB_FUZZ_CHECK(!whole_result && whole_result.error() == length.error(),
                      "a refused fixed part, yet the whole reads '%s'",
                      whole_result ? "accepted" : whole_result.error().c_str());
        if (vb_fuzz::verbose()) std::fprintf(stderr, "refused: %s\n", length.error().c_str());
        return 0;
    }
    VB_FUZZ_CHECK(!text_form, "the text form passed the fixed part");
    VB_FUZZ_CHECK(std::equal(kSignature.begin(), kSignature.end(), stream.begin()),
                  "accepted without the signature");
    VB_FUZZ_CHECK(stream[12] == kLocal || stream[12] == kProxy, "command 0x%02x accepted",
                  stream[12]);
    std::size_t announced = (std::size_t{stream[14]} << 8) | stream[15];
    VB_FUZZ_CHECK(*length == announced && *length <= kMaxProxyBody,
                  "body length %zu, header announces %zu", *length, announced);
    VB_FUZZ_CHECK(whole_result.has_value() == false || size == kProxyFixedBytes + *length,
                  "%zu bytes accepted for a %zu-byte header", size, kProxyFixedBytes + *length);

    // The second read: exactly the body, if the stream holds that much.
    if (size < kProxyFixedBytes + *length) return 0;
    auto header_bytes = stream.first(kProxyFixedBytes + *length);
    auto header = exact(header_bytes);
    auto parsed = parse_proxy_header(header);
    if (size == header.size()) {
        VB_FUZZ_CHECK(parsed.has_value() == whole_result.has_value(), "same bytes, other result");
    }
    if (!parsed) {
        VB_FUZZ_CHECK(plain_text(parsed.error()), "refusal without a plain reason");
        VB_FUZZ_CHECK(parsed.error() != "truncated PROXY header",
                      "the announced length called truncated");
        if (vb_fuzz::verbose()) std::fprintf(stderr, "refused: %s\n", parsed.error().c_str());
        return 0;
    }
    // Accepted: which family, and enough body for its addresses.
    if (header[12] == kLocal) {
        VB_FUZZ_CHECK(!parsed->source, "LOCAL header named a source");
    } else {
        VB_FUZZ_CHECK(parsed->source, "PROXY header without a source");
        VB_FUZZ_CHECK(header[13] == kTcp4 || header[13] == kTcp6, "family 0x%02x accepted",
                      header[13]);
        std::size_t addresses = header[13] == kTcp4 ? 12 : 36;
        VB_FUZZ_CHECK(*length >= addresses, "%zu-byte body accepted for %zu bytes of addresses",
                      *length, addresses);
        check_source(header, *parsed->source);
    }
    check_rest_ignored(header, *parsed);
    if (vb_fuzz::verbose())
        std::fprintf(stderr, "accepted: %s\n",
                     parsed->source ? parsed->source->c_str() : "LOCAL");
    return 0;
}
