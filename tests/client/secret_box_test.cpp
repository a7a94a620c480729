/*
 * Exercises the secret_box API. load_key derives a SealingKey from a key file and a machine id,
 * seal and unseal protect a string bound to a context, and helpers find the default key file and
 * read the machine id. Each test gets a fresh directory from mkdtemp, which TearDown removes. The
 * key() helper creates the key file on first use, so later calls in the same test reuse it. One
 * check shells out to od and openssl to recompute the derived key independently.
 */
#include "client/secret_box.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace sb = vantor_bet::client::secret_box;
namespace fs = std::filesystem;

namespace {

// Runs a shell command and returns its standard output with trailing CR and LF stripped. It
// returns an empty string if the pipe could not be opened.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Produces lower-case hex, two digits per byte, high nibble first. This is the same form the
// openssl output is normalised to.
std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Keeps only the permission bits (mask 0777), so the result compares directly with 0600 or 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class SecretBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable buffer that then
    // holds the created path.
    std::string tmpl = (fs::temp_directory_path() / "vb-seal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creation is allowed here. The default path nests two directories, so missing parents must be
  // made as well.
  sb::SealingKey key(const std::string& machine = "m1", const std::string& file = "cfg/app/secret.key") {
    auto k = sb::load_key(dir_ / file, machine, /*create=*/true);
    EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().message);
    // On failure the EXPECT has already marked the test failed. A key built from an empty argument
    // lets the caller carry on.
    return k ? *k : sb::SealingKey({});
  }

  fs::path dir_;
};

TEST_F(SecretBoxTest, RoundTripWithFreshNonceEachTime) {
  auto k = key();
  auto a = sb::seal(k, "s3cret", "ctx");
  auto b = sb::seal(k, "s3cret", "ctx");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(sb::is_sealed(*a));
  // Two seals of the same secret must differ because each uses a new nonce, and neither may
  // contain the plaintext.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  EXPECT_EQ(sb::unseal(k, *a, "ctx").value(), "s3cret");
  EXPECT_EQ(sb::unseal(k, *b, "ctx").value(), "s3cret");
  // Empty secrets seal too.
  EXPECT_EQ(sb::unseal(k, sb::seal(k, "", "ctx").value(), "ctx").value(), "");
}

TEST_F(SecretBoxTest, RefusesWhatItCannotAuthenticate) {
  auto k = key();
  std::string sealed = sb::seal(k, "0123456789abcdef", "ctx").value();
  std::string flipped = sealed;
  // Index 10 lies in the body after the three-character "v1:" prefix. Choosing B when the
  // character is already A guarantees the text really changes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string text;
    std::string context;
    sb::SealingKey key;
  };
  // Each case changes one input the seal is bound to: the context, the machine id, the key file, a
  // ciphertext byte, the length, the encoding or the version prefix.
  const Case cases[] = {
      {"other context", sealed, "ctx2", k},
      {"other machine", sealed, "ctx", key("m2")},
      {"other key file", sealed, "ctx", key("m1", "other/secret.key")},
      {"flipped byte", flipped, "ctx", k},
      {"truncated", sealed.substr(0, sealed.size() - 4), "ctx", k},
      {"too short", "v1:AAAA", "ctx", k},
      {"not base64", "v1:@@@@", "ctx", k},
      {"no prefix", sealed.substr(3), "ctx", k},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(sb::unseal(c.key, c.text, c.context).has_value()) << c.name;
  }
}

TEST_F(SecretBoxTest, KeyFileIsOwnerOnlyAndReused) {
  auto k1 = key();
  fs::path file = dir_ / "cfg/app/secret.key";
  // The key file holds 32 raw bytes readable only by its owner, inside a directory only the owner
  // can enter.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(file), 32u);
  // No temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);

  auto k2 = key();
  // A second load reads the existing file instead of generating a new key.
  EXPECT_EQ(k1.bytes(), k2.bytes());
}

TEST_F(SecretBoxTest, KeyFileReachableByOthersIsRefused) {
  (void)key();
  fs::path file = dir_ / "cfg/app/secret.key";
  // Adding a single group-read bit is enough for load_key to refuse, even with create set.
  fs::permissions(file, fs::perms::group_read, fs::perm_options::add);
  auto k = sb::load_key(file, "m1", /*create=*/true);
  ASSERT_FALSE(k.has_value());
  EXPECT_NE(k.error().message.find("accessible to other users"), std::string::npos);
}

TEST_F(SecretBoxTest, MissingKeyIsNotCreatedForReading) {
  auto k = sb::load_key(dir_ / "none/secret.key", "m1", /*create=*/false);
  EXPECT_FALSE(k.has_value());
  // Without create, neither the key file nor its parent directory is made.
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

// The derived key must be plain HKDF-SHA256 so that it can be checked (and
// recomputed by hand) with standard tools.
TEST_F(SecretBoxTest, DerivationIsHkdfSha256OfKeyFileSaltedWithMachineId) {
  auto k = key("0123abcd");
  // od dumps the 32 file bytes as hex and tr strips the spacing, giving 64 characters.
  std::string file_hex = run_command("od -An -tx1 -v '" + (dir_ / "cfg/app/secret.key").string() +
                                     "' | tr -d ' \\n'");
  ASSERT_EQ(file_hex.size(), 64u);
  // openssl prints colon-separated upper-case hex, and tr turns it into the form hex() produces.
  std::string expected = run_command(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + file_hex +
      " -kdfopt salt:0123abcd -kdfopt 'info:vantor-bet login secret sealing v1' HKDF | tr -d ':' "
      "| tr 'A-F' 'a-f'");
  EXPECT_EQ(hex(k.bytes()), expected);
}

TEST_F(SecretBoxTest, DefaultKeyFileFollowsXdgConfigHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // The values are copied out because later setenv calls may invalidate the pointers getenv
  // returned.
  std::string saved_xdg = old_xdg ? old_xdg : "";
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";

  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg/conf", 1);
  EXPECT_EQ(sb::default_key_file().value(), fs::path("/xdg/conf/vantor-bet/secret.key"));
  ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // not absolute: ignored
  EXPECT_EQ(sb::default_key_file().value(), fs::path("/home/someone/.config/vantor-bet/secret.key"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(sb::default_key_file().value(), fs::path("/home/someone/.config/vantor-bet/secret.key"));

  // Restores the variables that were set before the test began.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(SecretBoxTest, MachineIdIsTrimmedAndOptional) {
  // Surrounding spaces and the newline are trimmed. A file holding only whitespace, or no file at
  // all, yields no id.
  std::ofstream(dir_ / "id") << "  abc123 \n";
  std::ofstream(dir_ / "blank") << "\n";
  EXPECT_EQ(sb::read_machine_id(dir_ / "id"), "abc123");
  EXPECT_EQ(sb::read_machine_id(dir_ / "blank"), std::nullopt);
  EXPECT_EQ(sb::read_machine_id(dir_ / "missing"), std::nullopt);
}

}  // namespace
