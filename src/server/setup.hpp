#pragma once
// Creation of the server's TLS identity: a fresh RSA key, a self-signed
// certificate for the host name and a PKCS#12 bundle of both, made once by
// running the `openssl` program. Clients pin the key on first contact, so the
// identity must stay as it is: an existing one is never overwritten.
//
// Files in the target directory:
//   key.pem       RSA 2048 private key, PEM, unencrypted   (owner-only, 0600)
//   cert.pem      self-signed certificate, CN=host, 3650 days
//   identity.p12  key and certificate, empty password       (owner-only, 0600)

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::server::setup {

// Creates the identity in `directory` (made with its parents if missing) for
// `host` (trimmed; empty means "localhost"). Returns the paths of
// identity.p12, key.pem and cert.pem, or a text for the operator.
[[nodiscard]] std::expected<std::array<std::filesystem::path, 3>, std::string> init_identity(
    const std::filesystem::path& directory, std::string_view host);

// Runs `openssl` (found through PATH, no shell involved) with `args` in
// `workdir`, files it creates readable by their owner only. `step` names the
// step in messages; `instructions` tells the operator how to do it by hand.
[[nodiscard]] std::expected<void, std::string> run_openssl(const std::filesystem::path& workdir,
                                                           const std::vector<std::string>& args,
                                                           std::string_view step, std::string_view instructions);

}  // namespace vantor_bet::server::setup
