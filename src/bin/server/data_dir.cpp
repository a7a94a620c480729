/*
 * Finds the per-user data folder from XDG_DATA_HOME, then HOME, then the password database, and
 * accepts only non-empty absolute paths. The environment is read once into a DataEnvironment, and
 * resolving the path uses only that value. ensure_private_dir creates the missing folders of a
 * path with owner-only permissions and then checks that the result is a directory.
 */
#include "bin/server/data_dir.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vantor_bet::bin::server {

namespace {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> home_from_passwd() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit; 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A failed lookup, no entry or no home directory all give an empty value; data_dir reports the
    // lack.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

bool usable(const std::optional<std::string>& dir) {
    // For example, "data" or "" fails and "/srv/x" passes.
    return dir.has_value() && !dir->empty() && std::filesystem::path(*dir).is_absolute();
}

}  // namespace

DataEnvironment process_data_environment() {
    DataEnvironment env{env_var("XDG_DATA_HOME"), env_var("HOME")};
    if (!usable(env.home)) env.home = home_from_passwd();
    return env;
}

std::expected<std::filesystem::path, std::string> data_dir(const DataEnvironment& env) {
    // A relative XDG_DATA_HOME is invalid by the base-directory convention and is ignored.
    if (usable(env.xdg_data_home)) return std::filesystem::path(*env.xdg_data_home) / "vantor-bet";
    if (usable(env.home))
        return std::filesystem::path(*env.home) / ".local" / "share" / "vantor-bet";
    return std::unexpected(std::string("cannot find a data folder: set XDG_DATA_HOME or HOME"));
}

std::filesystem::path default_ledger_path(const std::filesystem::path& data) {
    return data / "ledger.db";
}

std::filesystem::path default_identity_dir(const std::filesystem::path& data) {
    return data / "identity";
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    // Walks upward and collects each path that does not exist, stopping at the first one that
    // does; an error from exists counts as missing. For /a/b/c with only /a present, missing holds
    // /a/b/c and then /a/b.
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) break;
        missing.push_back(p);
        // The root is its own parent, so the walk stops there.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Created from the outermost down with mode 0700, which the umask can only narrow; EEXIST
        // is accepted if another process created the folder meanwhile. Folders that already
        // existed keep their permissions.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(
                fmt::format("Could not create {}: {}", it->string(), std::strerror(errno)));
        }
    }
    std::error_code ec;
    // Catches a path that exists but is a file.
    if (!std::filesystem::is_directory(dir, ec)) {
        return std::unexpected(fmt::format("Could not create {}: not a directory", dir.string()));
    }
    return {};
}

}  // namespace vantor_bet::bin::server
