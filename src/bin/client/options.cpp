/*
 * Parses the client's arguments into a CommandLine, supplies the --help text, completes a typed
 * address with a default port and reads NO_COLOR; the functions share no state.
 */
#include "client/options.hpp"

#include <fmt/format.h>

namespace vantor_bet::bin::client::options {

std::expected<CommandLine, std::string> parse(std::span<const std::string_view> args) {
    CommandLine line;
    // Flags may repeat and appear anywhere; a second non-flag argument fails at once, even when
    // --help was given.
    for (std::string_view arg : args) {
        if (arg == "--unsafe") {
            line.unsafe = true;
        } else if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--version" || arg == "-V") {
            line.version = true;
        } else if (arg.starts_with('-')) {
            // A lone "-" is skipped as well.
            continue;
        } else if (line.address) {
            // e.g. "a:1 b:2" gives "one address at most (a:1 and b:2 given)".
            return std::unexpected(fmt::format("one address at most ({} and {} given)",
                                               *line.address, arg));
        } else {
            line.address.emplace(arg);
        }
    }
    return line;
}

std::string usage() {
    return "Usage: client [--unsafe] [HOST:PORT]\n"
           "\n"
           "The terminal client of Vantor-Bet. It connects at start-up to HOST:PORT when given\n"
           "(PORT defaults to 11525), otherwise to the server it last connected to.\n"
           "\n"
           "Options:\n"
           "  --unsafe       accept any server key and pin nothing (testing only)\n"
           "  -h, --help     show this help and exit\n"
           "  -V, --version  show the version and exit\n"
           "\n"
           "Environment:\n"
           "  CLIENT_DB      the store of known hosts and credentials (default: client.db)\n"
           "  NO_COLOR       when set and not empty, nothing is coloured\n";
}

std::string complete_address(std::string_view address, std::uint16_t default_port) {
    // Only the exact text "localhost" is rewritten, so "localhost:80" keeps its name.
    // "example.org" with 11525 becomes "example.org:11525".
    std::string target = address == "localhost" ? std::string("127.0.0.1") : std::string(address);
    if (target.find(':') == std::string::npos) target += fmt::format(":{}", default_port);
    return target;
}

bool colour_disabled(const char* no_color) {
    // An unset (null) or empty value leaves colours on.
    return no_color != nullptr && *no_color != '\0';
}

}  // namespace vantor_bet::bin::client::options
