#include "server/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantor_bet::server::random {

void fill(std::span<std::byte> out) {
  if (out.empty()) return;
  if (out.size() > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the random number generator failed\n", stderr);
    std::abort();
  }
}

namespace {

// Each call into the CSPRNG costs microseconds whatever its size, and a shoe
// shuffle makes hundreds of draws; small draws are served from a per-thread
// block of its output instead. The block is wiped when the thread ends.
class DrawPool {
 public:
  ~DrawPool() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  template <typename T>
  T take() {
    static_assert(sizeof(T) <= kSize);
    if (kSize - used_ < sizeof(T)) {
      fill(bytes_);
      used_ = 0;
    }
    T v;
    std::memcpy(&v, bytes_.data() + used_, sizeof(T));
    OPENSSL_cleanse(bytes_.data() + used_, sizeof(T));
    used_ += sizeof(T);
    return v;
  }

 private:
  static constexpr std::size_t kSize = 1024;
  std::array<std::byte, kSize> bytes_{};
  std::size_t used_ = kSize;
};

thread_local DrawPool pool;

}  // namespace

std::uint32_t next_u32() {
  return pool.take<std::uint32_t>();
}

std::uint64_t next_u64() {
  return pool.take<std::uint64_t>();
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

fair::ServerSeed server_seed() {
  fair::ServerSeed seed;
  fill(std::as_writable_bytes(std::span(seed)));
  return seed;
}

std::string client_seed() {
  std::array<std::uint8_t, 8> bytes;
  fill(std::as_writable_bytes(std::span(bytes)));
  return fair::to_hex(bytes);
}

fair::Stream one_off_stream() {
  fair::ServerSeed seed = server_seed();
  fair::Stream stream(seed, client_seed(), 0);
  OPENSSL_cleanse(seed.data(), seed.size());
  return stream;
}

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace vantor_bet::server::random
