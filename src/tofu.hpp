// Trust on first use: the server is known by the SHA-256 fingerprint of its
// certificate's SubjectPublicKeyInfo, pinned on first contact.
//
// Fingerprint = 64 lower-case hex digits of SHA-256 over the DER bytes of the
// SubjectPublicKeyInfo element, tag and length bytes included. It is stored
// and compared as text, byte for byte.
//
// Pure functions only; the TLS verifier that applies them lives with the
// client's TLS module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vantor_bet::tofu {

// One DER element. Offsets count from the start of the certificate's bytes.
struct Tlv {
  std::uint8_t tag = 0;           // single-byte tag (high-tag-number form not recognised)
  std::size_t start = 0;          // offset of the tag byte
  std::size_t content_start = 0;  // offset of the first content byte
  std::size_t end = 0;            // one past the last content byte

  friend bool operator==(const Tlv&, const Tlv&) = default;
};

// Reads one element at `pos` and advances `pos` to its end. Never reads
// outside `der`. Errors: "truncated DER", "unsupported DER length" (indefinite
// form, more than 4 length bytes, or length bytes missing), "DER length
// overflow", "truncated DER element". On error `pos` is left unchanged.
[[nodiscard]] std::expected<Tlv, std::string> read_tlv(std::span<const std::uint8_t> der,
                                                       std::size_t& pos);

// The fingerprint of an end-entity certificate given as DER. Errors are those
// of read_tlv, or "expected SPKI SEQUENCE, got tag 0x{tag}" when the element
// after the subject is not a SEQUENCE.
[[nodiscard]] std::expected<std::string, std::string> spki_fingerprint(
    std::span<const std::uint8_t> cert_der);

// Two lower-case hex digits per byte, in order.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

// What to do with an observed fingerprint.
struct FirstContact {
  friend bool operator==(const FirstContact&, const FirstContact&) = default;
};
struct Trusted {
  friend bool operator==(const Trusted&, const Trusted&) = default;
};
struct Mismatch {
  std::string expected;  // the pinned fingerprint
  std::string observed;
  friend bool operator==(const Mismatch&, const Mismatch&) = default;
};
using TrustDecision = std::variant<FirstContact, Trusted, Mismatch>;

// Nothing pinned -> FirstContact; pinned byte-equal to observed -> Trusted
// (case matters: an upper-case pin never matches); otherwise Mismatch.
[[nodiscard]] TrustDecision decide(std::optional<std::string_view> pinned,
                                   std::string_view observed);

}  // namespace vantor_bet::tofu
