/*
 * Seals and opens saved login secrets with AES-256-GCM under a key bound to this user and this
 * machine. load_key reads a 32-byte key file, creating it first when asked and when it is absent.
 * It checks the file's owner, type, mode and size, then derive runs HKDF-SHA256 over the bytes
 * with the machine id as salt to give a SealingKey. seal lays out nonce, ciphertext and tag in one
 * buffer, base64-encodes it and adds kSealedPrefix. unseal reverses that and returns text only
 * when the tag verifies for the same key and context.
 */
#include "client/secret_box.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace vantor_bet::client::secret_box {
namespace {

// The 12-byte nonce and 16-byte tag together make the 28-byte overhead that unseal requires at
// minimum; the 32-byte file key matches the HKDF output length.
constexpr std::size_t kFileKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kAppFolder = "vantor-bet";
constexpr std::string_view kKeyFileName = "secret.key";
// The HKDF info string is fixed; changing it would change every derived key, so values sealed
// earlier could no longer be opened.
constexpr std::string_view kKdfInfo = "vantor-bet login secret sealing v1";

std::string errno_text(int err) { return std::generic_category().message(err); }

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later failure does
// not report a stale reason; with nothing queued it returns only `what`.
std::string openssl_text(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

SealError fail(std::string message) { return SealError{std::move(message)}; }

// Owns a descriptor for the length of one function.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // Copying is deleted so one descriptor is never closed twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes a byte array when leaving scope (file key, derived bytes).
template <std::size_t N>
struct Wiped {
  std::array<std::uint8_t, N> bytes{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // OPENSSL_cleanse is used so the wipe is not dropped as a dead store just before the array goes
  // away.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Creates `dir` and any missing ancestors, parents first through recursion, each with mode 0700.
// Folders that already exist are left as they are, and EEXIST from a concurrent creator counts as
// success.
std::expected<void, SealError> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // The parent of '/' is '/' itself, so this test ends the recursion at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = make_private_dir(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fail("cannot create " + dir.string() + ": " + errno_text(errno)));
  }
  return {};
}

std::expected<void, SealError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  // Loops because write may store fewer bytes than asked; EINTR retries without advancing.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail("cannot write key file: " + errno_text(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a fresh key under a temporary name and links it into place, so the
// key file is never seen half written and a concurrent creator's key wins
// cleanly (link fails with EEXIST and both read the same file).
std::expected<void, SealError> create_key_file(const std::filesystem::path& key_file) {
  if (auto r = make_private_dir(key_file.parent_path()); !r) return r;
  // mkostemp replaces the six X's in place with a unique suffix, which is why tmp is a mutable
  // string.
  std::string tmp = key_file.string() + ".XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);  // O_CREAT|O_EXCL, mode 0600
  if (raw < 0) {
    return std::unexpected(fail("cannot create key file in " + key_file.parent_path().string() +
                                ": " + errno_text(errno)));
  }
  Fd fd(raw);
  // Removes the temporary name on every exit. After a successful link the key stays reachable
  // under key_file, so only the temporary entry disappears.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  Wiped<kFileKeySize> key;
  if (RAND_priv_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return std::unexpected(fail(openssl_text("cannot draw a key")));
  }
  if (auto r = write_all(fd.fd, key.bytes.data(), key.bytes.size()); !r) return r;
  // The key bytes are flushed to storage before the file gains its real name.
  if (::fsync(fd.fd) != 0) {
    return std::unexpected(fail("cannot write key file: " + errno_text(errno)));
  }
  // link, unlike rename, never replaces an existing name. EEXIST means another process linked its
  // key first, and the caller then reads that one.
  if (::link(tmp.c_str(), key_file.c_str()) != 0 && errno != EEXIST) {
    return std::unexpected(fail("cannot create " + key_file.string() + ": " + errno_text(errno)));
  }
  return {};
}

// Reads the 32 key bytes, refusing anything but a regular file of this user
// that no one else can read or write.
std::expected<void, SealError> read_key_file(const std::filesystem::path& key_file,
                                             std::array<std::uint8_t, kFileKeySize>& out) {
  // O_NOFOLLOW makes open fail on a symbolic link at key_file. The checks below use fstat on this
  // descriptor, so they describe the very file that is read.
  int raw = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    return std::unexpected(fail("cannot open " + key_file.string() + ": " + errno_text(errno)));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) {
    return std::unexpected(fail("cannot examine " + key_file.string() + ": " + errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fail(key_file.string() + " is not a file of this user"));
  }
  // 077 selects the group and other permission bits; any one of them set, even read-only, refuses
  // the file.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(fail(key_file.string() + " is accessible to other users"));
  }
  // Exactly 32 bytes are required; a truncated or padded file is refused rather than partly used.
  if (st.st_size != static_cast<off_t>(kFileKeySize)) {
    return std::unexpected(fail(key_file.string() + " does not hold a key"));
  }
  std::size_t got = 0;
  // Short reads are continued; end of file before all 32 bytes fails.
  while (got < out.size()) {
    ssize_t n = ::read(fd.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fail("cannot read " + key_file.string()));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<SealingKey, SealError> derive(const std::array<std::uint8_t, kFileKeySize>& file_key,
                                            std::optional<std::string_view> machine_id) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::unexpected(fail(openssl_text("HKDF unavailable")));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::unexpected(fail(openssl_text("HKDF unavailable")));

  // OSSL_PARAM constructors store pointers, not copies, so digest, info, salt and the file key
  // must stay alive until EVP_KDF_derive below.
  char digest[] = "SHA256";
  std::string info(kKdfInfo);
  std::string salt(machine_id.value_or(""));
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(file_key.data()), file_key.size()));
  params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()));
  // Salt is passed only for a non-empty machine id. Without it the key depends on the file key
  // alone, so a machine with no id still gets a working key.
  if (!salt.empty()) {
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());

  // The 32 output bytes become the AES-256 key. This buffer is wiped when derive returns, and the
  // SealingKey keeps its own copy.
  Wiped<32> out;
  int ok = EVP_KDF_derive(ctx, out.bytes.data(), out.bytes.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::unexpected(fail(openssl_text("key derivation failed")));
  return SealingKey(out.bytes);
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
  // extra byte; the resize drops the NUL. Example: 33 bytes give a 4*11+1 = 45 byte buffer and n =
  // 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Only whole 4-character groups are accepted, and an empty text is refused as well.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes; drop them.
  std::size_t pad = 0;
  // Example: a final group ending in "==" is counted by EVP_DecodeBlock as 3 bytes; pad becomes 2,
  // leaving 1 real byte.
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

// Looks only at the prefix; the remainder may still be damaged or sealed under another key.
bool is_sealed(std::string_view stored) noexcept { return stored.starts_with(kSealedPrefix); }

SealingKey::~SealingKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// XDG_CONFIG_HOME is used only when it is absolute; otherwise HOME is used, and then the password
// database.
std::expected<std::filesystem::path, SealError> default_key_file() {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_dir = home != nullptr ? home : "";
    if (home_dir.empty()) {
      passwd pw{};
      passwd* found = nullptr;
      // 16384 bytes hold the passwd strings. If getpwuid_r fails or finds no entry, home_dir stays
      // empty and the function fails below.
      std::vector<char> buf(16384);
      if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr) {
        home_dir = found->pw_dir;
      }
    }
    // A relative home is refused as well, so the key file path is always absolute.
    if (home_dir.empty() || home_dir[0] != '/') {
      return std::unexpected(fail("no home folder to keep the sealing key in"));
    }
    config = std::filesystem::path(home_dir) / ".config";
  }
  return config / kAppFolder / kKeyFileName;
}

// Only the first line counts, with blanks, tabs, CR and LF trimmed at both ends. An unreadable
// file, an empty file or a blank first line gives nullopt, which means no salt.
std::optional<std::string> read_machine_id(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string id;
  if (!in || !std::getline(in, id)) return std::nullopt;
  auto first = id.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  auto last = id.find_last_not_of(" \t\r\n");
  return id.substr(first, last - first + 1);
}

std::expected<SealingKey, SealError> load_key(const std::filesystem::path& key_file,
                                              std::optional<std::string_view> machine_id,
                                              bool create) {
  // The file key sits in a Wiped buffer, so it is cleansed on every return path, including errors.
  Wiped<kFileKeySize> file_key;
  auto read = read_key_file(key_file, file_key.bytes);
  if (!read && create) {
    struct stat st {};
    // Only a truly absent file is created. One that exists but failed the checks, such as a wrong
    // owner, mode or size, or a symbolic link seen by lstat, is reported, not replaced.
    if (::lstat(key_file.c_str(), &st) != 0 && errno == ENOENT) {
      if (auto made = create_key_file(key_file); !made) return std::unexpected(made.error());
      // The file is read again because, if another process won the link race, its key is the one
      // on disk.
      read = read_key_file(key_file, file_key.bytes);
    }
  }
  if (!read) return std::unexpected(read.error());
  return derive(file_key.bytes, machine_id);
}

std::expected<SealingKey, SealError> user_key(bool create) {
  auto file = default_key_file();
  if (!file) return std::unexpected(file.error());
  auto id = read_machine_id();
  // The string_view points into `id`, which lives until load_key returns.
  return load_key(*file, id ? std::optional<std::string_view>(*id) : std::nullopt, create);
}

std::expected<std::string, SealError> seal(const SealingKey& key, std::string_view secret,
                                           std::string_view context) {
  // One buffer holds nonce | ciphertext | tag, and GCM ciphertext is as long as the plaintext.
  // Example: a 5-byte secret gives 33 bytes, 44 base64 characters, and 47 with the prefix.
  std::vector<std::uint8_t> out(kNonceSize + secret.size() + kTagSize);
  std::uint8_t* nonce = out.data();
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + secret.size();
  // A fresh random nonce on each call makes sealing the same secret twice give different texts.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return std::unexpected(fail(openssl_text("cannot draw a nonce")));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The first update, with a null output, feeds `context` as associated data. It is authenticated
  // but not stored, so unseal must be given the same context. Final adds no bytes for GCM, and the
  // tag is read only after it.
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len,
                              reinterpret_cast<const unsigned char*>(secret.data()),
                              static_cast<int>(secret.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return std::unexpected(fail(openssl_text("sealing failed")));
  return std::string(kSealedPrefix) + base64_encode(out);
}

std::expected<std::string, SealError> unseal(const SealingKey& key, std::string_view sealed,
                                             std::string_view context) {
  if (!is_sealed(sealed)) return std::unexpected(fail("value is not sealed"));
  auto raw = base64_decode(sealed.substr(kSealedPrefix.size()));
  // Anything shorter than nonce plus tag (28 bytes) cannot be a sealed value; an empty secret
  // seals to exactly 28.
  if (!raw || raw->size() < kNonceSize + kTagSize) {
    return std::unexpected(fail("sealed value is damaged"));
  }
  const std::uint8_t* nonce = raw->data();
  const std::uint8_t* body = nonce + kNonceSize;
  std::size_t body_size = raw->size() - kNonceSize - kTagSize;
  const std::uint8_t* tag = body + body_size;

  std::string plain(body_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                              static_cast<int>(body_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<std::uint8_t*>(tag)) == 1;
  int tail = 0;
  // The tag check happens in Final: nothing is returned unless it passes.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                 &tail) == 1;
  // Clears errors left by a failed tag check so a later openssl_text does not pick them up.
  ERR_clear_error();
  if (!ok) {
    // Wipes any plaintext written before the failure was known. The message does not say whether
    // the key, the context or the data was at fault.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(fail("sealed value cannot be opened here"));
  }
  return plain;
}

}  // namespace vantor_bet::client::secret_box
