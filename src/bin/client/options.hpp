// The client's command line: `client [--unsafe] [HOST:PORT]`, plus --help and --version.
// Arguments that start with '-' and are not known are ignored, so that a switch with anything
// added ("--unsafe=1") or in other letter case changes nothing; a second address is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantor_bet::bin::client::options {

struct CommandLine {
    bool unsafe = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> address;  // as typed; complete_address fills in the rest
};

// The arguments after the program name. The error is a one-line reason for the user.
[[nodiscard]] std::expected<CommandLine, std::string> parse(std::span<const std::string_view> args);

// What --help prints.
[[nodiscard]] std::string usage();

// An address as `connect` takes it: "localhost" alone is 127.0.0.1, and one without a colon
// gets the default port.
[[nodiscard]] std::string complete_address(std::string_view address, std::uint16_t default_port);

// True when NO_COLOR holds a value that is set and not empty (no-color.org).
[[nodiscard]] bool colour_disabled(const char* no_color);

}  // namespace vantor_bet::bin::client::options
