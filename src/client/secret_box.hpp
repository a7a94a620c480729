// Sealing of saved login secrets: only the same user on the same machine can
// open what was sealed.
//
// Key material: 32 random bytes in an owner-only file (mode 0600, refused when
// group or others can reach it) at $XDG_CONFIG_HOME/vantor-bet/secret.key, or
// ~/.config/vantor-bet/secret.key, created on first use. The sealing key is
// HKDF-SHA256 of those bytes salted with this machine's id (/etc/machine-id;
// the file key alone where there is none).
//
// Sealed text form:
//   sealed = "v1:" base64( nonce(12) || ciphertext || tag(16) )
// AES-256-GCM under a fresh random nonce, with a caller-given context as
// associated data, so a sealed value only opens where it was stored (the
// credentials row of one server key). A text without the "v1:" prefix was
// never sealed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantor_bet::client::secret_box {

struct SealError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
};

inline constexpr std::string_view kSealedPrefix = "v1:";

// True when the stored text is in the sealed form (it may still fail to open).
[[nodiscard]] bool is_sealed(std::string_view stored) noexcept;

// A derived sealing key; wiped from memory when it goes away.
class SealingKey {
 public:
  explicit SealingKey(const std::array<std::uint8_t, 32>& bytes) noexcept : bytes_(bytes) {}
  SealingKey(const SealingKey&) = default;
  SealingKey& operator=(const SealingKey&) = default;
  ~SealingKey();

  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

// The key file of this user: under $XDG_CONFIG_HOME when it is an absolute
// path, else under $HOME/.config (the password database's home when HOME is
// unset). Fails when no home folder can be found.
[[nodiscard]] std::expected<std::filesystem::path, SealError> default_key_file();

// This machine's id: /etc/machine-id trimmed; none when missing or empty.
[[nodiscard]] std::optional<std::string> read_machine_id(
    const std::filesystem::path& file = "/etc/machine-id");

// Reads the key file and derives the sealing key. With `create`, a missing
// file (and its folder, mode 0700) is made first; the file appears whole or
// not at all, and when two processes race both end up with the same key.
[[nodiscard]] std::expected<SealingKey, SealError> load_key(
    const std::filesystem::path& key_file, std::optional<std::string_view> machine_id, bool create);

// load_key with default_key_file() and read_machine_id().
[[nodiscard]] std::expected<SealingKey, SealError> user_key(bool create);

// Seals `secret` for `context`; the result is in the sealed text form.
[[nodiscard]] std::expected<std::string, SealError> seal(const SealingKey& key,
                                                         std::string_view secret,
                                                         std::string_view context);

// Opens a sealed text for the same `context`. Fails for a text not in the
// sealed form, a damaged one, another key or another context.
[[nodiscard]] std::expected<std::string, SealError> unseal(const SealingKey& key,
                                                           std::string_view sealed,
                                                           std::string_view context);

}  // namespace vantor_bet::client::secret_box
