#include "tofu.hpp"

#include <openssl/evp.h>

#include <array>
#include <limits>

#include <fmt/format.h>

namespace vantor_bet::tofu {

// DER element: tag (1 byte), length, content.
//   length < 0x80             short form: the length itself
//   0x81..0x84 then n bytes   long form: n big-endian length bytes
//   0x80 (indefinite), 0x85.. not accepted
// Every bound is checked before a byte is read, so any input is safe.
std::expected<Tlv, std::string> read_tlv(std::span<const std::uint8_t> der, std::size_t& pos) {
  const std::size_t size = der.size();
  if (pos > size || size - pos < 2) return std::unexpected("truncated DER");

  const std::uint8_t tag = der[pos];
  const std::uint8_t first = der[pos + 1];
  std::size_t length = 0;
  std::size_t content_start = 0;
  if (first < 0x80) {
    length = first;
    content_start = pos + 2;
  } else {
    const std::size_t n = first & 0x7F;
    if (n == 0 || n > 4 || size - (pos + 2) < n) return std::unexpected("unsupported DER length");
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | der[pos + 2 + i];
    content_start = pos + 2 + n;
  }

  if (length > std::numeric_limits<std::size_t>::max() - content_start) {
    return std::unexpected("DER length overflow");
  }
  const std::size_t end = content_start + length;
  if (end > size) return std::unexpected("truncated DER element");

  Tlv tlv{tag, pos, content_start, end};
  pos = end;
  return tlv;
}

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
// TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature,
//                               issuer, validity, subject,
//                               subjectPublicKeyInfo, ... }
std::expected<std::string, std::string> spki_fingerprint(std::span<const std::uint8_t> cert_der) {
  std::size_t pos = 0;
  for (int level = 0; level < 2; ++level) {  // into Certificate, then TBSCertificate
    auto outer = read_tlv(cert_der, pos);
    if (!outer) return std::unexpected(outer.error());
    pos = outer->content_start;
  }

  auto first = read_tlv(cert_der, pos);
  if (!first) return std::unexpected(first.error());
  const int to_skip = first->tag == 0xA0 ? 5 : 4;
  for (int i = 0; i < to_skip; ++i) {
    auto skipped = read_tlv(cert_der, pos);
    if (!skipped) return std::unexpected(skipped.error());
  }

  auto spki = read_tlv(cert_der, pos);
  if (!spki) return std::unexpected(spki.error());
  if (spki->tag != 0x30) {
    return std::unexpected(fmt::format("expected SPKI SEQUENCE, got tag {:#x}", unsigned{spki->tag}));
  }

  std::array<std::uint8_t, 32> digest{};
  unsigned int digest_len = 0;
  const auto element = cert_der.subspan(spki->start, spki->end - spki->start);
  if (EVP_Digest(element.data(), element.size(), digest.data(), &digest_len, EVP_sha256(),
                 nullptr) != 1 ||
      digest_len != digest.size()) {
    return std::unexpected("SHA-256 failed");
  }
  return hex_encode(digest);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

TrustDecision decide(std::optional<std::string_view> pinned, std::string_view observed) {
  if (!pinned) return FirstContact{};
  if (*pinned == observed) return Trusted{};
  return Mismatch{std::string(*pinned), std::string(observed)};
}

}  // namespace vantor_bet::tofu
