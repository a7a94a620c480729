#include "server/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "server/random.hpp"

namespace vantor_bet::server::password {
namespace {

constexpr std::size_t kSaltBytes = 16;

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// crypt_r's work area is about 32 KiB: keep it off the stack.
std::unique_ptr<crypt_data> work_area() { return std::make_unique<crypt_data>(); }

// libxcrypt reports failure either as NULL or as a "*"-prefixed token.
bool failed(const char* out) { return out == nullptr || out[0] == '*'; }

std::array<unsigned char, EVP_MAX_MD_SIZE> sha256(std::string_view text, unsigned int& size) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) size = 0;
  return digest;
}

}  // namespace

std::expected<std::string, std::string> hash(std::string_view password, int cost) {
  if (holds_nul(password)) return std::unexpected(std::string("password contains a NUL byte"));
  std::array<std::byte, kSaltBytes> entropy;
  random::fill(entropy);
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  errno = 0;
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(entropy.data()),
                       static_cast<int>(entropy.size()), setting.data(), static_cast<int>(setting.size())) ==
      nullptr) {
    return std::unexpected(std::string("cannot make a salt: ") + std::strerror(errno));
  }
  const std::string clear(password);
  auto data = work_area();
  errno = 0;
  const char* out = crypt_r(clear.c_str(), setting.data(), data.get());
  if (failed(out)) return std::unexpected(std::string("hashing failed: ") + std::strerror(errno));
  return std::string(out);
}

std::expected<bool, std::string> verify(std::string_view password, std::string_view hash) {
  if (holds_nul(password)) return std::unexpected(std::string("password contains a NUL byte"));
  // Only bcrypt: anything else could select one of crypt's weak legacy schemes.
  if (!is_bcrypt(hash) || holds_nul(hash)) return std::unexpected(std::string("not a bcrypt hash"));
  const std::string clear(password);
  const std::string stored(hash);
  auto data = work_area();
  const char* out = crypt_r(clear.c_str(), stored.c_str(), data.get());
  if (failed(out)) return std::unexpected(std::string("malformed or unsupported hash"));
  const std::size_t n = std::strlen(out);
  return n == stored.size() && CRYPTO_memcmp(out, stored.data(), n) == 0;
}

bool is_bcrypt(std::string_view stored) { return stored.size() >= 2 && stored.starts_with("$2"); }

bool equals_in_constant_time(std::string_view a, std::string_view b) {
  // Compare digests so that neither the position of the first difference nor
  // the length of the stored text shows in the timing.
  unsigned int na = 0;
  unsigned int nb = 0;
  const auto da = sha256(a, na);
  const auto db = sha256(b, nb);
  if (na == 0 || na != nb) return false;
  return CRYPTO_memcmp(da.data(), db.data(), na) == 0 && a.size() == b.size();
}

}  // namespace vantor_bet::server::password
