// The client's command line, parsed without starting anything.
#include "client/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantor_bet::bin::client::options {
namespace {

// Flags given in another case, with a value attached, or as an unknown switch still parse, and
// none of them sets anything. Flags and the address may come in any order.
TEST(CommandLineOptions, TableOfArgumentLists) {
    struct Case {
        std::vector<std::string_view> args;
        bool unsafe, help, version;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {{}, false, false, false, std::nullopt},
        {{"--unsafe"}, true, false, false, std::nullopt},
        {{"--UNSAFE", "--unsafe=1", "-x"}, false, false, false, std::nullopt},
        {{"10.0.0.5:7000", "--unsafe"}, true, false, false, "10.0.0.5:7000"},
        {{"-h"}, false, true, false, std::nullopt},
        {{"--help", "--version"}, false, true, true, std::nullopt},
        {{"-V", "localhost"}, false, false, true, "localhost"},
    };
    for (const auto& c : cases) {
        // Failure messages name each row by its first argument.
        const std::string row = c.args.empty() ? "(none)" : std::string(c.args.front());
        auto parsed = parse(c.args);
        ASSERT_TRUE(parsed) << row;
        EXPECT_EQ(parsed->unsafe, c.unsafe) << row;
        EXPECT_EQ(parsed->help, c.help) << row;
        EXPECT_EQ(parsed->version, c.version) << row;
        EXPECT_EQ(parsed->address, c.address) << row;
    }
    // A second address is an error that names both addresses.
    const std::vector<std::string_view> two{"a:1", "b:2"};
    EXPECT_EQ(parse(two).error(), "one address at most (a:1 and b:2 given)");
}

TEST(CommandLineOptions, AddressesAreCompletedAsConnectDoes) {
    EXPECT_EQ(complete_address("localhost", 11525), "127.0.0.1:11525");
    EXPECT_EQ(complete_address("10.0.0.2", 11525), "10.0.0.2:11525");
    EXPECT_EQ(complete_address("localhost:9", 11525), "localhost:9");
}

TEST(CommandLineOptions, NoColorCountsWhenSetAndNotEmpty) {
    // The variable counts only when it is set and not empty. Any such value disables colour.
    EXPECT_FALSE(colour_disabled(nullptr));
    EXPECT_FALSE(colour_disabled(""));
    EXPECT_TRUE(colour_disabled("1"));
    EXPECT_TRUE(colour_disabled("0"));  // any value, per the convention
}

}  // namespace
}  // namespace vantor_bet::bin::client::options
