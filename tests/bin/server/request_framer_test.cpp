/*
 * Feeds chunks to a RequestFramer with an 8-byte limit. After each push it collects every line
 * next_line gives, and at the end it reads the overlong flag. The cases show that the limit counts
 * the line without its ending and that CRLF may be split across chunks. They also show that once a
 * line breaches the limit, nothing after it is handed out, while lines finished earlier still are.
 * Another test shows that invalid bytes are replaced instead of refused.
 */
#include "bin/server/request_framer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor_bet::bin::server {
namespace {

// The limit is small, so cases at and just past it stay short.
constexpr std::size_t kMax = 8;

// Pushes `chunks` in order and collects every line handed out.
struct Outcome {
    std::vector<std::string> lines;
    bool overlong = false;
};
Outcome feed(const std::vector<std::string_view>& chunks) {
    RequestFramer framer(kMax);
    Outcome out;
    for (auto chunk : chunks) {
        framer.push(chunk);
        while (auto line = framer.next_line()) out.lines.push_back(*line);
    }
    out.overlong = framer.overlong();
    return out;
}

TEST(RequestFramer, EnforcesTheLineLimit) {
    struct Case {
        const char* name;
        // A vector, not an initializer_list: the list's array would not outlive
        // the table's construction.
        std::vector<std::string_view> chunks;
        std::vector<std::string> lines;
        bool overlong;
    };
    // "12345678\r" may still become CRLF, so its nine bytes are not yet over the limit. In
    // "12345678\rx" the CR is data, which makes the line too long. After a breach, a later line
    // such as C or D is never returned.
    const std::vector<Case> cases = {
        {"at the limit", {"12345678\n"}, {"12345678"}, false},
        {"at the limit with CRLF", {"12345678\r\n"}, {"12345678"}, false},
        {"CR of CRLF in a later chunk", {"12345678\r", "\nPING\n"}, {"12345678", "PING"}, false},
        {"one over", {"123456789\n"}, {}, true},
        {"one over, split", {"1234", "56789\n"}, {}, true},
        {"unfinished and too long", {"123456789"}, {}, true},
        {"unfinished ending in CR may still be CRLF", {"12345678\r"}, {}, false},
        {"CR that is not before LF counts", {"12345678\rx"}, {}, true},
        {"earlier lines still answered", {"A\nB\r\n0123456789\nC\n"}, {"A", "B"}, true},
        {"nothing after the breach", {"0123456789\n", "D\n"}, {}, true},
        {"many short lines", {"a\nb\n\nc"}, {"a", "b", ""}, false},
    };
    for (const auto& c : cases) {
        auto out = feed(c.chunks);
        EXPECT_EQ(out.lines, c.lines) << c.name;
        EXPECT_EQ(out.overlong, c.overlong) << c.name;
    }
}

TEST(RequestFramer, DecodesLinesLeniently) {
    auto out =
        feed({"\xff"
              "ok\n"});
    ASSERT_EQ(out.lines.size(), 1u);
    // The 0xff byte comes out as the UTF-8 replacement character, and the rest of the line is
    // kept.
    EXPECT_EQ(out.lines[0],
              "\xef\xbf\xbd"
              "ok");
}

}  // namespace
}  // namespace vantor_bet::bin::server
