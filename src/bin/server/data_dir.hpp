// Where the server keeps its files when the operator names none:
//   $XDG_DATA_HOME/vantor-bet   when XDG_DATA_HOME is an absolute path,
//   $HOME/.local/share/vantor-bet otherwise (HOME from the password
//                                 database when the variable is unset).
//   {data}/ledger.db            the account ledger
//   {data}/identity/            identity.p12, key.pem, cert.pem
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vantor_bet::bin::server {

// The environment the data folder is derived from; passed in so tests need
// not touch the process's own.
struct DataEnvironment {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
};

// XDG_DATA_HOME and HOME of this process (HOME falling back to the password
// database entry of the current user).
[[nodiscard]] DataEnvironment process_data_environment();

// The data folder for `env`, or an error text when neither variable gives an
// absolute path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir(
    const DataEnvironment& env);

[[nodiscard]] std::filesystem::path default_ledger_path(const std::filesystem::path& data);
[[nodiscard]] std::filesystem::path default_identity_dir(const std::filesystem::path& data);

// Creates `dir` and its missing parents; the folders this call creates are
// readable by their owner only (the ledger and the private key live there).
[[nodiscard]] std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace vantor_bet::bin::server
