/*
 * Tests for parsing trusted proxy ranges. Each accepted text is shown in network/prefix form and
 * checked for which addresses it covers. Each refused text must give an error that quotes it, and
 * one bad entry makes the whole list fail to parse.
 */
#include "bin/server/trusted_proxies.hpp"

#include <gtest/gtest.h>

namespace vantor_bet::bin::server {
namespace {

TEST(TrustedProxies, RangesMatchTheAddressesTheyCover) {
    struct Case {
        std::string_view range;
        std::string_view shown;
        std::vector<std::string_view> inside;
        std::vector<std::string_view> outside;
    };
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.5/32", {"10.0.0.5"}, {"10.0.0.4", "10.0.0.6", "::ffff:10.0.0.6", "unknown"}},
        {"10.0.0.77/24", "10.0.0.0/24", {"10.0.0.1", "10.0.0.255"}, {"10.0.1.1", "::a00:1"}},
        {"172.16.0.0/12", "172.16.0.0/12", {"172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
        {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4"}, {"::1"}},
        {"::1", "::1/128", {"::1"}, {"::2", "127.0.0.1"}},
        {"2001:db8::/33", "2001:db8::/33", {"2001:db8:7fff::1"}, {"2001:db8:8000::1"}},
        // The mapped form of an IPv4 address is that address, as sources are shown.
        {"::ffff:192.0.2.1", "192.0.2.1/32", {"192.0.2.1"}, {"192.0.2.2"}},
        {"::ffff:192.0.2.0/120", "192.0.2.0/24", {"192.0.2.200"}, {"192.0.3.1"}},
    };
    for (const auto& c : cases) {
        auto range = parse_address_range(c.range);
        ASSERT_TRUE(range.has_value()) << c.range << ": " << range.error();
        EXPECT_EQ(range->text(), c.shown) << c.range;
        for (auto in : c.inside) EXPECT_TRUE(range->contains(in)) << c.range << " " << in;
        for (auto out : c.outside) EXPECT_FALSE(range->contains(out)) << c.range << " " << out;
    }
}

// A mapped address with a prefix below 96, such as /95, is refused, since it has no IPv4 form; the
// /120 mapped case above is accepted. Ports, brackets, host names, signs, stray suffixes and a
// second slash are all refused.
TEST(TrustedProxies, RefusesWhatIsNotAnAddressRange) {
    for (std::string_view text : {"", "localhost", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1",
                                  "10.0.0.1/8x", "::1/129", "[::1]", "10.0.0.1:80",
                                  "::ffff:10.0.0.1/95", "10.0.0.0/8/8"}) {
        auto range = parse_address_range(text);
        ASSERT_FALSE(range.has_value()) << text;
        EXPECT_TRUE(range.error().starts_with("invalid trusted proxy '" + std::string(text) + "'"))
            << range.error();
    }
    // One unparsable entry makes the whole list fail, and the error quotes the offending entry.
    auto list = TrustedProxies::parse({"10.0.0.1", "nonsense"});
    ASSERT_FALSE(list.has_value());
    EXPECT_NE(list.error().find("'nonsense'"), std::string::npos);
}

}  // namespace
}  // namespace vantor_bet::bin::server
