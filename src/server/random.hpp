#pragma once
// Randomness for the server engine: seeds, account numbers, session ids and
// salts come from OpenSSL's CSPRNG. Game outcomes are drawn from the seeded
// stream of fair.hpp under seeds made here. Draws in a range are unbiased
// (rejection sampling, never `%` on a raw value).
//
// Thread safety: every function may be called from any thread.
// A failing CSPRNG is not recoverable: the functions abort the process rather
// than hand out predictable numbers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fair.hpp"

namespace vantor_bet::server::random {

// Fills `out` with bytes from the CSPRNG.
void fill(std::span<std::byte> out);

// A uniformly distributed 32-bit / 64-bit value.
std::uint32_t next_u32();
std::uint64_t next_u64();

// A uniform integer in [0, bound). `bound` must be greater than 0.
std::uint64_t uniform_below(std::uint64_t bound);

// A uniform double in [0, 1) built from 53 random bits.
double uniform_unit();

// The 36-character lower-case text of a random (version 4) UUID.
std::string uuid_v4();

// A fresh secret server seed (32 bytes).
fair::ServerSeed server_seed();
// A fresh client seed: 16 lower-case hexadecimal digits.
std::string client_seed();
// A stream under a fresh one-off seed pair (nonce 0): for draws nobody will
// verify, such as a game played outside any player's seed pair.
fair::Stream one_off_stream();

// Shuffles `items` in place; every order is equally likely (Fisher-Yates).
template <typename T>
void shuffle(std::vector<T>& items) {
  for (std::size_t i = items.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(uniform_below(i));
    using std::swap;
    swap(items[i - 1], items[j]);
  }
}

}  // namespace vantor_bet::server::random
