/*
 * Checks that text meant for the server console shows control bytes and certain other byte
 * sequences as visible escapes. Also checks that the error log escapes each line, ends it with a
 * newline, and holds back lines beyond its limit until a later flush reports how many it dropped.
 */
#include "bin/server/console.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantor_bet::bin::server {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleTest, NetworkTextReachesTheConsoleOnlyAsVisibleEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"alice", "alice"},
        {"J\xc3\xb6rg \xe6\x9d\x8e", "J\xc3\xb6rg \xe6\x9d\x8e"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"a\r\nb\x7f", "a\\x0d\\x0ab\\x7f"},
        {"\xc2\x9b" "2J", "\\u009b2J"},
        {"\xff\xc3", "\\xff\\xc3"},
        {"back\\x1b", "back\\\\x1b"},  // a typed escape cannot pass for a real one
        {std::string("nul\0", 4), "nul\\x00"},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(escape_for_console(raw), shown) << shown;
}

TEST(ConsoleTest, ErrorLinesAreEscapedAndRateLimited) {
    std::vector<std::string> out;
    auto now = std::chrono::steady_clock::time_point{} + 100s;
    // The sink collects the written lines, and the clock reads the test's own variable. The 3 is
    // how many lines pass before the rest are suppressed.
    ErrorLog log([&](std::string_view line) { out.emplace_back(line); }, [&] { return now; }, 3);

    log.write("bcrypt failed for \x1b[2Jroot: boom\n");
    EXPECT_EQ(out.back(), "bcrypt failed for \\x1b[2Jroot: boom\n");
    for (int i = 0; i < 5; ++i) log.write("again");
    EXPECT_EQ(out.size(), 3u);
    log.flush();  // the second is not over yet
    EXPECT_EQ(out.size(), 3u);

    // A second later the flush reports the three dropped "again" lines. Writing then resumes, and
    // a flush with nothing dropped writes nothing.
    now += 1s;
    log.flush();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out.back(), "suppressed 3 lines\n");
    log.write("fresh");
    EXPECT_EQ(out.back(), "fresh\n");
    now += 5s;
    log.flush();
    EXPECT_EQ(out.size(), 5u);  // nothing suppressed, nothing to say
}

}  // namespace
}  // namespace vantor_bet::bin::server
