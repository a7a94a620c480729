// The DER walk under the key fingerprint, on hostile certificates: every
// element read stays inside its buffer and the cursor only moves forward;
// an error leaves the cursor where it was. Where OpenSSL also reads the bytes
// as a certificate, both must name the same key bytes.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "tofu.hpp"

namespace {

using vantor_bet::tofu::read_tlv;

constexpr int kMaxDepth = 16;

// Reads every element of der[from, to), descending into constructed ones.
void walk(std::span<const std::uint8_t> der, std::size_t from, std::size_t to, int depth) {
    auto bounded = der.first(to);
    std::size_t pos = from;
    while (pos < to) {
        std::size_t before = pos;
        auto tlv = read_tlv(bounded, pos);
        if (!tlv) {
            VB_FUZZ_CHECK(pos == before, "an error moved the cursor from %zu to %zu", before, pos);
            return;
        }
        VB_FUZZ_CHECK(tlv->start == before, "element starts at %zu, cursor was %zu", tlv->start,
                      before);
        VB_FUZZ_CHECK(
            tlv->start < tlv->content_start && tlv->content_start <= tlv->end && tlv->end <= to,
            "element [%zu %zu %zu] outside [%zu, %zu)", tlv->start, tlv->content_start, tlv->end,
            from, to);
        VB_FUZZ_CHECK(pos == tlv->end, "cursor %zu, element ends at %zu", pos, tlv->end);
        if ((tlv->tag & 0x20) != 0 && depth < kMaxDepth)
            walk(der, tlv->content_start, tlv->end, depth + 1);
    }
}

// OpenSSL's reading of the same bytes: SHA-256 of its SubjectPublicKeyInfo,
// or empty when it is no certificate to OpenSSL. OpenSSL hands the key back
// re-encoded, which differs from what was sent when that was not canonical
// DER (a bit string with unused bits, say): only when its encoding appears
// as such in the certificate do both name the same bytes.
std::string openssl_fingerprint(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert) return {};
    unsigned char* spki = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (len <= 0) return {};
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
        spki, [](unsigned char* q) { OPENSSL_free(q); });
    std::span<const std::uint8_t> encoded(spki, static_cast<std::size_t>(len));
    if (std::search(der.begin(), der.end(), encoded.begin(), encoded.end()) == der.end()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(spki, encoded.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1)
        return {};
    return vantor_bet::tofu::hex_encode(std::span<const std::uint8_t>(digest, digest_len));
}

bool lower_hex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> der(data, size);
    walk(der, 0, size, 0);

    auto fingerprint = vantor_bet::tofu::spki_fingerprint(der);
    if (fingerprint) {
        VB_FUZZ_CHECK(fingerprint->size() == 64 && lower_hex(*fingerprint),
                      "malformed fingerprint %s", fingerprint->c_str());
        std::string theirs = openssl_fingerprint(der);
        VB_FUZZ_CHECK(theirs.empty() || theirs == *fingerprint, "fingerprint %s, OpenSSL says %s",
                      fingerprint->c_str(), theirs.c_str());
    } else {
        VB_FUZZ_CHECK(!fingerprint.error().empty(), "an error without a message");
    }
    return 0;
}
