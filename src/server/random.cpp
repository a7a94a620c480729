#include "server/random.hpp"

#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vantor_bet::server::random {

void fill(std::span<std::byte> out) {
  if (out.empty()) return;
  if (out.size() > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the random number generator failed\n", stderr);
    std::abort();
  }
}

std::uint32_t next_u32() {
  std::uint32_t v;
  fill(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

std::uint64_t next_u64() {
  std::uint64_t v;
  fill(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

std::uint64_t uniform_below(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Values at or above `limit` would favour the low residues; draw again.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    const std::uint64_t v = next_u64();
    if (v <= limit) return v % bound;
  }
}

double uniform_unit() {
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace vantor_bet::server::random
