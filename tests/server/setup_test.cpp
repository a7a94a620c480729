/*
 * Drives TLS identity setup through the real openssl program. It checks the new key, certificate
 * and PKCS#12 bundle with openssl itself, and shows that existing files are never overwritten. A
 * missing openssl, a failing command or an uncreatable folder each give their own message. Helpers
 * run shell commands, read permission bits and swap PATH.
 */
#include "server/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "server/test_support.hpp"

namespace vantor_bet::server::setup {
namespace {

using testing::TempDir;

// Runs a shell command of the test's own making; its output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  // Stderr is folded into the output so openssl's error text is captured; the status is pclose's
  // raw wait status, 0 on success.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  return {out, ::pclose(pipe)};
}

unsigned mode_of(const std::filesystem::path& p) {
  // Zero-initialised, so a failed stat yields mode 0 and the permission checks fail instead of
  // reading garbage.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Rebuilds the manual fallback text for a given host; the export ends at an empty -passout, the
// same empty password the bundle test opens with.
std::string instructions(const std::string& host) {
  return "Install openssl, or run these commands manually:\n"
         "  openssl req -x509 -newkey rsa:2048 -keyout key.pem -out cert.pem \\\n"
         "    -days 3650 -nodes -subj \"/CN=" +
         host +
         "\"\n"
         "  openssl pkcs12 -export -out identity.p12 -inkey key.pem -in cert.pem \\\n"
         "    -passout pass:";
}

// Points PATH somewhere else for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(InitIdentityTest, CreatesAPrivateKeyCertificateAndBundle) {
  TempDir dir;
  const auto target = dir / "etc/vantor";  // missing parents are created
  // Blanks around the host are trimmed: the subject checked below is CN = games.example.
  const auto made = init_identity(target, "  games.example  ");
  ASSERT_TRUE(made) << made.error();
  // The paths come back in a fixed order: bundle, key, certificate.
  EXPECT_EQ((*made)[0], target / "identity.p12");
  EXPECT_EQ((*made)[1], target / "key.pem");
  EXPECT_EQ((*made)[2], target / "cert.pem");

  // Secrets are owner-only from the moment they exist.
  EXPECT_EQ(mode_of(target / "key.pem"), 0600u);
  EXPECT_EQ(mode_of(target / "identity.p12"), 0600u);

  const std::string cert = (target / "cert.pem").string();
  const auto [subject, subject_status] = run("openssl x509 -noout -subject -in '" + cert + "'");
  EXPECT_EQ(subject_status, 0);
  EXPECT_EQ(subject, "subject=CN = games.example\n");
  const auto [bits, bits_status] = run("openssl pkey -noout -text -in '" + (target / "key.pem").string() + "'");
  EXPECT_EQ(bits_status, 0);
  EXPECT_NE(bits.find("2048 bit"), std::string::npos);
  // The bundle opens with the empty password and holds the same certificate.
  const auto [bundled, bundle_status] =
      run("openssl pkcs12 -in '" + (target / "identity.p12").string() +
          "' -passin pass: -nokeys -clcerts | openssl x509 -noout -fingerprint -sha256");
  const auto [direct, direct_status] = run("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'");
  EXPECT_EQ(bundle_status, 0) << bundled;
  // Both sides pass through the same fingerprint command, so equal text means the bundle holds
  // this very certificate.
  EXPECT_EQ(bundled, direct);

  // An identity is never replaced.
  const auto again = init_identity(target, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Refusing to overwrite existing TLS files: " + (target / "identity.p12").string() +
                               ", " + (target / "key.pem").string() + ", " + cert +
                               "\nRemove them first if you really want a new identity.");
}

TEST(InitIdentityTest, RefusesWhenAnyIdentityFileExistsAndRunsNothing) {
  TempDir dir;
  std::ofstream(dir / "cert.pem") << "keep me";
  const auto refused = init_identity(dir.path(), "host");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing to overwrite existing TLS files: " + (dir / "cert.pem").string() +
                                 "\nRemove them first if you really want a new identity.");
  // No key appeared, so the refusal came before any openssl call.
  EXPECT_FALSE(std::filesystem::exists(dir / "key.pem"));
}

TEST(InitIdentityTest, WithoutOpensslTheOperatorGetsManualInstructions) {
  TempDir dir;
  std::filesystem::create_directory(dir / "empty-bin");
  // PATH points at an empty folder, so openssl cannot be found for as long as the guard lives.
  const ScopedPath path((dir / "empty-bin").string());
  // A host of only blanks falls back to localhost, as the expected instructions show.
  const auto result = init_identity(dir / "id", " \t ");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not run openssl to generate the certificate: No such file or directory\n\n" +
                                instructions("localhost"));
  // The target folder is made before openssl is tried, and it stays.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "id"));
}

TEST(RunOpensslTest, AFailingCommandReportsItsErrorOutput) {
  TempDir dir;
  // The error wraps openssl's own output between the "failed to <action>" line and the help text
  // after a blank line.
  const auto failed = run_openssl(dir.path(), {"x509", "-in", "missing.pem"}, "read a file", "do it by hand");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("openssl failed to read a file:\n")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("\n\ndo it by hand")) << failed.error();
  EXPECT_NE(failed.error().find("missing.pem"), std::string::npos) << failed.error();

  // Arguments reach the program as they are: no shell reads them.
  const auto literal = run_openssl(dir.path(), {"rand", "-out", "$(touch pwned).bin", "4"}, "draw", "");
  ASSERT_TRUE(literal) << literal.error();
  // The check is two-sided: the odd name exists verbatim and no pwned file was made by
  // substitution.
  EXPECT_TRUE(std::filesystem::exists(dir / "$(touch pwned).bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(InitIdentityTest, ReportsADirectoryThatCannotBeCreated) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // A regular file stands where a parent folder should be, so folder creation must fail.
  const auto result = init_identity(dir / "file" / "sub", "host");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not create " + (dir / "file" / "sub").string() + ": "))
      << result.error();
}

}  // namespace
}  // namespace vantor_bet::server::setup
