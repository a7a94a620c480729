/*
 * Checks trust-on-first-use pinning against certificates made by the openssl command line. The
 * SPKI fingerprint must equal openssl's own SHA-256 of the public key, and certificates re-issued
 * on one key must pin alike. The DER walker must turn every cut or corrupted input into an error.
 * Lower-level tests cover read_tlv's offsets and errors, hex output and the three trust decisions.
 */
#include "tofu.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantor_bet::tofu {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Runs a command through the shell and returns its standard output; a nonzero exit fails the test
// but the output is still returned.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Certificates made by the openssl program, with the fingerprint openssl and
// sha256sum compute for each: the independent reference.
class Certificates : public ::testing::Test {
 protected:
  struct Cert {
    Bytes der;
    std::string fingerprint;
  };

  // Built once per suite in a fresh temporary folder, so the slow key generation runs a single
  // time for every test of this fixture.
  static void SetUpTestSuite() {
    std::string templ = (fs::temp_directory_path() / "vb-tofu-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    const std::string d = dir_.string();
    const std::string q = " 2>/dev/null";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
        "/ec.key -subj /CN=ec.test -days 2 -out " + d + "/ec.pem" + q);
    run("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + d +
        "/rsa.key -subj /CN=rsa.test -days 2 -out " + d + "/rsa.pem" + q);
    // Same EC key, other name and dates: a re-issued certificate.
    run("openssl req -x509 -key " + d + "/ec.key -subj /CN=reissued.test -days 30 -out " + d +
        "/ec2.pem" + q);
    // A version 1 certificate: signing a request without extensions.
    run("openssl req -new -key " + d + "/rsa.key -subj /CN=v1.test -out " + d + "/v1.csr" + q);
    run("openssl x509 -req -in " + d + "/v1.csr -signkey " + d + "/rsa.key -days 2 -out " + d +
        "/v1.pem" + q);
    for (const char* name : {"ec", "rsa", "ec2", "v1"}) {
      const std::string pem = d + "/" + name + ".pem";
      run("openssl x509 -in " + pem + " -outform DER -out " + d + "/" + name + ".der");
      // The reference: the public key re-exported as DER SubjectPublicKeyInfo and hashed by
      // sha256sum, whose first 64 characters are the hex digest before the file name.
      const std::string sum = run("openssl x509 -pubkey -noout -in " + pem +
                                  " | openssl pkey -pubin -outform DER | sha256sum");
      certs_[name] = {read_file(dir_ / (std::string(name) + ".der")), sum.substr(0, 64)};
    }
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static const Cert& cert(const std::string& name) { return certs_.at(name); }

  // Tag of the first element inside the TBSCertificate.
  static std::uint8_t first_tbs_tag(const Bytes& der) {
    // Enters the Certificate and then the TBSCertificate by jumping to each content start instead
    // of past the element, then reads the next tag byte.
    std::size_t pos = 0;
    pos = read_tlv(der, pos)->content_start;
    pos = read_tlv(der, pos)->content_start;
    return der.at(pos);
  }

  static inline fs::path dir_;
  static inline std::map<std::string, Cert> certs_;
};

TEST_F(Certificates, FingerprintIsSha256OfSubjectPublicKeyInfo) {
  // The fixtures cover both layouts: 0xA0 opens an explicit version field, while the v1
  // certificate starts straight with its serial INTEGER.
  ASSERT_EQ(first_tbs_tag(cert("ec").der), 0xA0);
  ASSERT_EQ(first_tbs_tag(cert("v1").der), 0x02) << "fixture should have no version field";
  for (const char* name : {"ec", "rsa", "ec2", "v1"}) {
    SCOPED_TRACE(name);
    const auto& c = cert(name);
    ASSERT_EQ(c.fingerprint.size(), 64u);
    EXPECT_EQ(spki_fingerprint(c.der), c.fingerprint);
  }
}

TEST_F(Certificates, ReissuedCertificateWithSameKeyIsTrusted) {
  const auto first = spki_fingerprint(cert("ec").der);
  const auto reissued = spki_fingerprint(cert("ec2").der);
  ASSERT_TRUE(first && reissued);
  // The DER differs yet the fingerprints agree, since only the key is hashed.
  EXPECT_NE(cert("ec").der, cert("ec2").der);
  EXPECT_EQ(*first, *reissued);
  EXPECT_EQ(decide(*first, *reissued), TrustDecision{Trusted{}});
  EXPECT_NE(*first, *spki_fingerprint(cert("rsa").der));
}

TEST_F(Certificates, EveryTruncationIsAnErrorNotAnOverread) {
  // Each prefix goes into an exact-size heap copy so a sanitizer build sees
  // any read past the end.
  const Bytes& full = cert("ec").der;
  // Every strict prefix, from empty to one byte short, must fail.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const auto result = spki_fingerprint(prefix);
    ASSERT_FALSE(result) << "prefix of " << n << " bytes";
    // A cut inside a long-form length leaves its length bytes missing.
    EXPECT_TRUE(result.error() == "truncated DER" || result.error() == "truncated DER element" ||
                result.error() == "unsupported DER length")
        << n << ": " << result.error();
  }
}

TEST_F(Certificates, CorruptedLengthsNeverCrash) {
  // Every single-byte change to the header region either still parses or
  // fails with one of the walker's errors.
  const Bytes& original = cert("rsa").der;
  // The 400 cap keeps the loop to at most 400 x 7 = 2800 parses.
  const std::size_t limit = std::min<std::size_t>(original.size(), 400);
  for (std::size_t i = 0; i < limit; ++i) {
    // These include 0x80, an indefinite length, and 0x85, five length bytes, both of which
    // read_tlv refuses.
    for (const std::uint8_t v : {0x00, 0x7F, 0x80, 0x84, 0x85, 0xA0, 0xFF}) {
      Bytes der = original;
      der[i] = v;
      const auto result = spki_fingerprint(der);
      if (!result) {
        EXPECT_FALSE(result.error().empty());
      } else {
        // A mutation that still parses must yield a full 64-character hex digest.
        EXPECT_EQ(result->size(), 64u);
      }
    }
  }
}

TEST(ReadTlv, WalksShortAndLongForms) {
  // 0x82 announces two length bytes, 0x010A = 266, so the content starts at 4 and ends at 4 + 266
  // = 270, where pos is left.
  Bytes der = {0x30, 0x82, 0x01, 0x0A};
  der.resize(270);
  std::size_t pos = 0;
  const auto tlv = read_tlv(der, pos);
  ASSERT_TRUE(tlv) << tlv.error();
  EXPECT_EQ(*tlv, (Tlv{0x30, 0, 4, 270}));
  EXPECT_EQ(pos, 270u);

  const Bytes pair = {0x02, 0x01, 0x05, 0x04, 0x81, 0x01, 0xAA};  // long form, non-minimal
  pos = 0;
  EXPECT_EQ(read_tlv(pair, pos), (Tlv{0x02, 0, 2, 3}));
  // The second element starts at 3 with a three-byte header, so its content spans 6 to 7 and pos
  // ends at 7.
  EXPECT_EQ(read_tlv(pair, pos), (Tlv{0x04, 3, 6, 7}));
  EXPECT_EQ(pos, 7u);
}

TEST(ReadTlv, RejectsMalformedElementsAndKeepsPosition) {
  // A long-form length whose bytes are missing counts as an unsupported length, while a length
  // beyond the buffer, even 0xFFFFFFFF, is a truncated element.
  const struct {
    const char* name;
    Bytes der;
    std::size_t pos;
    const char* error;
  } cases[] = {
      {"empty", {}, 0, "truncated DER"},
      {"single byte", {0x30}, 0, "truncated DER"},
      {"position past end", {0x30, 0x00}, 5, "truncated DER"},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, 0, "unsupported DER length"},
      {"five length bytes", {0x30, 0x85, 1, 1, 1, 1, 1}, 0, "unsupported DER length"},
      {"length bytes missing", {0x30, 0x84, 0x01}, 0, "unsupported DER length"},
      {"content short", {0x30, 0x82, 0x01, 0x0A, 0x00}, 0, "truncated DER element"},
      {"huge length", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "truncated DER element"},
      {"short form past end", {0x04, 0x03, 0x01}, 0, "truncated DER element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = c.pos;
    const auto tlv = read_tlv(c.der, pos);
    ASSERT_FALSE(tlv);
    EXPECT_EQ(tlv.error(), c.error);
    // A failed read leaves pos where it was, so a failure never moves the caller's cursor.
    EXPECT_EQ(pos, c.pos);
  }
}

TEST(SpkiFingerprint, NamesTheUnexpectedTagAfterTheSubject) {
  // Certificate { TBS { serial, sig, issuer, validity, subject, <tag> {} } }
  const auto cert_with = [](std::uint8_t tag) {
    return Bytes{0x30, 0x0E, 0x30, 0x0C, 0x02, 0x01, 0x01, 0x30, 0x00,
                 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, tag,  0x00};
  };
  // The tag is printed in lower-case hex without padding, hence 0x2 rather than 0x02.
  EXPECT_EQ(spki_fingerprint(cert_with(0xA3)).error(), "expected SPKI SEQUENCE, got tag 0xa3");
  EXPECT_EQ(spki_fingerprint(cert_with(0x02)).error(), "expected SPKI SEQUENCE, got tag 0x2");

  // With a version field one element more is skipped before the SPKI; a
  // walker that skipped only four would take the subject for the key.
  const Bytes versioned = {0x30, 0x14, 0x30, 0x12, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01,
                           0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0xA3, 0x00};
  EXPECT_EQ(spki_fingerprint(versioned).error(), "expected SPKI SEQUENCE, got tag 0xa3");
}

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
  const Bytes bytes = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
  // Leading zeros are kept, so 0x00 and 0x0F come out as 00 and 0f.
  EXPECT_EQ(hex_encode(bytes), "000fa0ff5c");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Decide, ComparesPinByteForByte) {
  const std::string fp(64, 'a');
  const std::string other(64, 'b');
  const std::string upper(64, 'A');
  // The first argument is the stored pin; only its absence means first contact.
  EXPECT_EQ(decide(std::nullopt, fp), TrustDecision{FirstContact{}});
  EXPECT_EQ(decide(fp, fp), TrustDecision{Trusted{}});
  EXPECT_EQ(decide(other, fp), (TrustDecision{Mismatch{other, fp}}));
  // Matching is exact: the same digest in upper case is a mismatch.
  EXPECT_EQ(decide(upper, fp), (TrustDecision{Mismatch{upper, fp}}));
  // An empty stored pin is a mismatch, not first contact.
  EXPECT_EQ(decide(std::string(""), fp), (TrustDecision{Mismatch{"", fp}}));
}

}  // namespace
}  // namespace vantor_bet::tofu
