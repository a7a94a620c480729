/*
 * Table-driven checks of three helpers. parse_endpoint and format_endpoint turn listen text into a
 * host and port and back. data_dir picks the data directory from a DataEnvironment made of an XDG
 * data home and a home directory. Each case compares the parsed value or the error prefix, and for
 * endpoints also the printed form.
 */
#include "bin/server/options.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "bin/server/data_dir.hpp"

namespace vantor_bet::bin::server {
namespace {

TEST(ParseEndpoint, AcceptsHostPortForms) {
    struct Case {
        std::string_view text;
        Endpoint want;
        std::string_view printed;
    };
    // An IPv6 host is bracketed: the host is stored without brackets and printed with them again.
    // Ports 0 and 65535 are both accepted.
    const Case cases[] = {
        {"127.0.0.1:11525", {"127.0.0.1", 11525}, "127.0.0.1:11525"},
        {"localhost:0", {"localhost", 0}, "localhost:0"},
        {"[::1]:65535", {"::1", 65535}, "[::1]:65535"},
    };
    for (const auto& c : cases) {
        auto got = parse_endpoint(c.text);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
        EXPECT_EQ(format_endpoint(*got), c.printed) << c.text;
    }
}

TEST(ParseEndpoint, RefusesMalformedAddresses) {
    // The refused forms are: no port, no host, an empty port, a port above 65535, a non-digit
    // port, a negative port, bare IPv6 with colons, a bracket with no colon, an unclosed bracket,
    // and empty brackets.
    for (std::string_view text : {"127.0.0.1", ":11525", "host:", "host:65536", "host:12a",
                                  "host:-1", "::1:80", "[::1]80", "[::1:80", "[]:80"}) {
        auto got = parse_endpoint(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_TRUE(got.error().starts_with("invalid listen address '" + std::string(text) + "'"))
            << got.error();
    }
}

TEST(DataDir, FollowsTheBaseDirectoryConvention) {
    struct Case {
        DataEnvironment env;
        std::optional<std::string> want;
    };
    // The first field of each environment is the XDG data home and the second is the home
    // directory. An absolute XDG path wins. Otherwise the home is used with .local/share, and a
    // missing or relative home gives no directory.
    const std::vector<Case> cases = {
        {{"/x/data", "/home/u"}, "/x/data/vantor-bet"},
        {{std::nullopt, "/home/u"}, "/home/u/.local/share/vantor-bet"},
        // Empty or relative XDG_DATA_HOME is invalid and ignored.
        {{"", "/home/u"}, "/home/u/.local/share/vantor-bet"},
        {{"rel/data", "/home/u"}, "/home/u/.local/share/vantor-bet"},
        {{std::nullopt, std::nullopt}, std::nullopt},
        {{std::nullopt, "relative-home"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = data_dir(c.env);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << *c.want;
            EXPECT_EQ(got->string(), *c.want);
        } else {
            EXPECT_FALSE(got.has_value()) << (got ? got->string() : "");
        }
    }
}

}  // namespace
}  // namespace vantor_bet::bin::server
