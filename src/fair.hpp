// Provably fair draws: every random outcome of a play is derived from a seed
// pair the player can check once the server reveals its seed.
//
// A seed pair:
//   server seed   32 random bytes, secret until the pair is rotated
//   commitment    SHA-256 of the 32 server-seed bytes, lower-case hex,
//                 published before the player bets
//   client seed   1 to 64 printable ASCII characters without blanks
//                 (0x21 .. 0x7e), chosen by the player
//   nonce         0 for a new pair, plus one for every play under it
//
// The draws of one play come from the byte stream
//   HMAC-SHA256(key = server seed, message = "{client seed}:{nonce}:{i}")
// for i = 0, 1, 2, ... (decimal i, the 32-byte outputs concatenated), read
// 8 bytes at a time as a big-endian unsigned 64-bit number x:
//   integer in 0 .. n-1   discard x while x >= 2^64 - (2^64 mod n), then x mod n
//   number in [0, 1)      (x >> 11) / 2^53
//
// The games:
//   roulette   the pocket, an integer in 0 .. 36
//   slots      15 cells in cell order (down reel 1, then reel 2, ...), each
//              "CLOGDS"[integer in 0 .. 5]
//   blackjack  the fresh six-deck shoe in its built order, then for i from
//              311 down to 1: j = integer in 0 .. i, swap cards i and j
//   crash      crash::crash_point_from_uniform(number in [0, 1))
//
// The client recomputes outcomes with the same functions the server draws
// with, so both sides cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::fair {

inline constexpr std::size_t SERVER_SEED_SIZE = 32;
inline constexpr std::size_t CLIENT_SEED_MAX = 64;
inline constexpr std::string_view SLOTS_SYMBOLS = "CLOGDS";

using ServerSeed = std::array<std::uint8_t, SERVER_SEED_SIZE>;

// Lower-case hexadecimal of `bytes`.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// A server seed from exactly 64 hexadecimal digits (either case).
[[nodiscard]] std::optional<ServerSeed> server_seed_from_hex(std::string_view hex);
// The published commitment: SHA-256 of the seed bytes, lower-case hex.
[[nodiscard]] std::string commitment(const ServerSeed& seed);
// 1 to 64 characters, each printable ASCII other than the space.
[[nodiscard]] bool is_valid_client_seed(std::string_view seed);

// The byte stream of one play and the draws read from it. Not thread-safe;
// one play, one stream. The key is wiped when the stream goes away.
class Stream {
  public:
    Stream(const ServerSeed& server_seed, std::string_view client_seed, std::uint64_t nonce);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // The next 8 bytes as a big-endian number.
    std::uint64_t next_u64();
    // An integer in 0 .. n-1, every value equally likely. `n` must not be 0
    // (0 is returned after reading, as for n = 1).
    std::uint64_t below(std::uint64_t n);
    // A number in [0, 1) from the top 53 bits of the next 8 bytes.
    double unit();

  private:
    struct Mac;
    void refill();

    std::unique_ptr<Mac> mac_;
    std::string prefix_;  // "{client seed}:{nonce}:"
    std::uint64_t block_index_ = 0;
    std::array<std::uint8_t, 32> block_{};
    std::size_t used_ = 32;
};

[[nodiscard]] std::uint8_t roulette_pocket(Stream& draws);
[[nodiscard]] std::string slots_reels(Stream& draws);
[[nodiscard]] std::vector<std::string> blackjack_shoe(Stream& draws);
[[nodiscard]] double crash_point(Stream& draws);

}  // namespace vantor_bet::fair
