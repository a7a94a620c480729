/*
 * Implements the provably fair machinery: hex encoding and parsing of server seeds, the SHA-256
 * commitment, client-seed checks, and the HMAC-SHA256 draw stream. A Stream keys one HMAC context
 * with the server seed at construction. It then produces 32-byte blocks on demand for the messages
 * prefix plus block index. next_u64 reads these blocks 8 bytes at a time, and below and unit build
 * unbiased integers and fractions from those numbers. The game functions consume a stream in a
 * fixed order, so the same seed pair, nonce and call sequence give the same outcome. Any OpenSSL
 * failure aborts the process instead of returning.
 */
#include "fair.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "blackjack.hpp"
#include "crash.hpp"

namespace vantor_bet::fair {

namespace {

// A failing MAC cannot be worked around: an outcome drawn any other way would
// not be the published one.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
}

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};

EVP_MAC* hmac() {
    // A function-local static, so it is fetched once, on the first call, and shared by every
    // Stream; a failed fetch aborts on that call.
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) fail("HMAC is not available");
    return mac.get();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

std::optional<ServerSeed> server_seed_from_hex(std::string_view hex) {
    if (hex.size() != SERVER_SEED_SIZE * 2) return std::nullopt;
    ServerSeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        const int high = hex_digit(hex[2 * i]);
        const int low = hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For the pair "a3", high 10 and low 3 give 0xa3 = 163.
        seed[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return seed;
}

std::string commitment(const ServerSeed& seed) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(seed.data(), seed.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        fail("SHA-256 failed");
    }
    return to_hex(std::span(digest.data(), size));
}

bool is_valid_client_seed(std::string_view seed) {
    if (seed.empty() || seed.size() > CLIENT_SEED_MAX) return false;
    for (const char c : seed) {
        // Rejects the space, control characters, DEL and every byte above 0x7e, whether char is
        // signed or unsigned.
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The stream

// A MAC context keyed with the server seed once; each block restarts it with
// the same key (no key given), so the key schedule is not redone per block.
struct Stream::Mac {
    struct CtxFree {
        void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MAC_CTX, CtxFree> keyed;
};

Stream::Stream(const ServerSeed& server_seed, std::string_view client_seed, std::uint64_t nonce)
    : mac_(std::make_unique<Mac>()) {
    mac_->keyed.reset(EVP_MAC_CTX_new(hmac()));
    if (!mac_->keyed) fail("out of memory for HMAC");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (EVP_MAC_init(mac_->keyed.get(), server_seed.data(), server_seed.size(), params) != 1) {
        fail("HMAC-SHA256 could not be keyed");
    }
    prefix_.reserve(client_seed.size() + 24);
    prefix_.append(client_seed);
    prefix_ += ':';
    // Client seed "abc" with nonce 7 gives "abc:7:", so block 0 is the HMAC of "abc:7:0".
    prefix_ += std::to_string(nonce);
    prefix_ += ':';
}

Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

Stream::~Stream() { OPENSSL_cleanse(block_.data(), block_.size()); }

void Stream::refill() {
    if (!mac_) fail("a moved-from draw stream was read");
    const std::uint64_t i = block_index_++;
    const std::string message = prefix_ + std::to_string(i);
    EVP_MAC_CTX* ctx = mac_->keyed.get();
    std::size_t size = 0;
    // Block 0 uses the context exactly as the constructor initialized it; later blocks restart it
    // before the update.
    if ((i > 0 && EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        EVP_MAC_final(ctx, block_.data(), &size, block_.size()) != 1 ||
        size != block_.size()) {
        fail("HMAC-SHA256 failed");
    }
    used_ = 0;
}

std::uint64_t Stream::next_u64() {
    // used_ starts at 32, so the first call refills; each 32-byte block then yields four numbers.
    if (used_ + 8 > block_.size()) refill();
    std::uint64_t x = 0;
    for (std::size_t k = 0; k < 8; ++k) x = x << 8 | block_[used_ + k];
    used_ += 8;
    return x;
}

std::uint64_t Stream::below(std::uint64_t n) {
    // 2^64 mod n, computed without 2^64; 0 when n divides 2^64 (no discards).
    const std::uint64_t rest = n == 0 ? 0 : (std::numeric_limits<std::uint64_t>::max() % n + 1) % n;
    for (;;) {
        const std::uint64_t x = next_u64();
        // This is checked after the read, so n = 0 or 1 still consumes eight bytes, and the stream
        // position matches that of any other n.
        if (n <= 1) return 0;
        // x >= 2^64 - rest, written without overflow.
        if (rest != 0 && x > std::numeric_limits<std::uint64_t>::max() - rest) continue;
        return x % n;
    }
}

// The largest result is (2^53 - 1) / 2^53, so 1.0 never comes out.
double Stream::unit() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

// ---------------------------------------------------------------------------
// The games

std::uint8_t roulette_pocket(Stream& draws) { return static_cast<std::uint8_t>(draws.below(37)); }

std::string slots_reels(Stream& draws) {
    std::string reels(15, ' ');
    for (char& cell : reels) cell = SLOTS_SYMBOLS[draws.below(SLOTS_SYMBOLS.size())];
    return reels;
}

std::vector<std::string> blackjack_shoe(Stream& draws) {
    std::vector<std::string> shoe = blackjack::fresh_shoe();
    // This is a Fisher-Yates shuffle: each position from the end swaps with itself or a lower one,
    // and each step takes at least one number, more when below() discards.
    for (std::size_t i = shoe.size() - 1; i >= 1; --i) {
        const auto j = static_cast<std::size_t>(draws.below(i + 1));
        std::swap(shoe[i], shoe[j]);
    }
    return shoe;
}

double crash_point(Stream& draws) { return crash::crash_point_from_uniform(draws.unit()); }

}  // namespace vantor_bet::fair
