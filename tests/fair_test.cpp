/*
 * Checks the fair draws against an independent Python script and pins down which seed texts are
 * accepted. A batch of JSON requests is written to a temporary file and piped through the script
 * by reference(). ours() answers the same requests with Stream and the game draw functions, and
 * the two arrays are compared position by position. Further tests tie crash_point to the stream's
 * first unit draw and fix which server and client seed texts parse.
 */
#include "fair.hpp"

#include "crash.hpp"
#include "test_paths.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantor_bet::fair {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the standard-library Python rendering of the scheme on `requests`.
Json reference(const Json& requests) {
    // The process id in the file name keeps test processes running at the same time from sharing
    // one request file.
    const fs::path input =
        fs::temp_directory_path() / ("fair_requests_" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script opens the file.
    std::ofstream(input) << requests.dump();
    const std::string command = "python3 '" + (vantor_bet::test::source_dir() / "tests/fair_reference.py").string() +
                                "' < '" + input.string() + "'";
    std::string out;
    // If popen fails, out stays empty and the parse below yields a non-array, which the caller's
    // assertion then reports.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
        std::array<char, 4096> chunk{};
        std::size_t n;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
        // A non-zero exit status counts as a failure even when the script printed something.
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    fs::remove(input);
    // With exceptions turned off, empty or malformed output parses to a discarded value instead of
    // throwing, so the test fails on is_array rather than aborting.
    return Json::parse(out, nullptr, false);
}

// Records a test failure on bad hex and falls back to a default-constructed seed so the caller can
// go on.
ServerSeed seed_of(const std::string& hex) {
    const auto seed = server_seed_from_hex(hex);
    EXPECT_TRUE(seed.has_value()) << hex;
    return seed.value_or(ServerSeed{});
}

template <typename F>
Json repeat(std::size_t count, F draw) {
    Json out = Json::array();
    for (std::size_t k = 0; k < count; ++k) out.push_back(draw());
    return out;
}

// What this code answers to one request of the reference script.
Json ours(const Json& r) {
    const ServerSeed seed = seed_of(r["seed"]);
    const std::string kind = r["draw"];
    // A commitment needs only the seed, so it returns before any stream is built from client and
    // nonce.
    if (kind == "commitment") return commitment(seed);
    Stream s(seed, r["client"].get<std::string>(), r["nonce"].get<std::uint64_t>());
    // count is optional in a request and defaults to a single draw.
    const std::size_t count = r.value("count", 1);
    // 64-bit results are written as decimal text, the form in which the expected entries are
    // compared.
    if (kind == "u64") return repeat(count, [&] { return std::to_string(s.next_u64()); });
    if (kind == "below") {
        // The range arrives as text and is read with stoull, so bounds up to 2^64 - 1 are taken
        // exactly.
        const std::uint64_t n = std::stoull(r["n"].get<std::string>());
        return repeat(count, [&] { return std::to_string(s.below(n)); });
    }
    if (kind == "unit") return repeat(count, [&] { return s.unit(); });
    if (kind == "roulette") return roulette_pocket(s);
    if (kind == "slots") return slots_reels(s);
    if (kind == "blackjack") return blackjack_shoe(s);
    if (kind == "crash") return crash_point(s);
    // An unknown draw kind answers JSON null.
    return nullptr;
}

TEST(FairDrawsTest, MatchAnIndependentRenderingOfTheScheme) {
    const std::vector<std::string> seeds{
        std::string(64, '0'),
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        std::string(64, 'f'),
    };
    // A client seed may hold the separator itself; the nonce runs to 2^64 - 1.
    const std::vector<std::pair<std::string, std::uint64_t>> pairs{
        {"a", 0}, {"0123456789abcdef", 1}, {"x:y", 42}, {std::string(64, '~'), UINT64_MAX}};
    // Small ranges, one that is a power of two, and ranges that discard about
    // half the draws (2^63 + 1) or almost none (2^64 - 1).
    const std::vector<std::string> ranges{"1",  "2",  "6",  "37",  "312",
                                          "256", "9223372036854775809", "18446744073709551615"};

    // Per seed: one commitment plus, for each of the four client/nonce pairs, u64, unit, eight
    // below ranges and four games, so 1 + 4 × 14 = 57 requests and 171 in all.
    Json requests = Json::array();
    for (const auto& seed : seeds) {
        requests.push_back({{"seed", seed}, {"draw", "commitment"}});
        for (const auto& [client, nonce] : pairs) {
            const Json base{{"seed", seed}, {"client", client}, {"nonce", nonce}};
            // Merges seed, client and nonce into a request's own keys; the two key sets never
            // overlap, so update only adds.
            auto with = [&base](Json extra) {
                extra.update(base);
                return extra;
            };
            // 20 numbers cross five HMAC blocks.
            requests.push_back(with({{"draw", "u64"}, {"count", 20}}));
            requests.push_back(with({{"draw", "unit"}, {"count", 12}}));
            for (const auto& n : ranges) requests.push_back(with({{"draw", "below"}, {"n", n}, {"count", 16}}));
            for (const char* game : {"roulette", "slots", "blackjack", "crash"}) {
                requests.push_back(with({{"draw", game}}));
            }
        }
    }
    const Json expected = reference(requests);
    ASSERT_TRUE(expected.is_array()) << "the reference script failed";
    // Answers are matched by position, so the script must return exactly one per request.
    ASSERT_EQ(expected.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Puts the failing request's JSON into the failure message.
        SCOPED_TRACE(requests[i].dump());
        EXPECT_EQ(ours(requests[i]), expected[i]);
    }
}

TEST(FairDrawsTest, CrashPointsComeFromTheUnitDrawThroughTheCurve) {
    // The stream's first number decides the round, whatever the seeds.
    const ServerSeed seed = seed_of(std::string(64, '1'));
    for (std::uint64_t nonce = 0; nonce < 50; ++nonce) {
        // Two streams built from the same inputs give the same sequence, so a's first unit is the
        // value b's crash draw starts from.
        Stream a(seed, "c", nonce);
        Stream b(seed, "c", nonce);
        const double u = a.unit();
        EXPECT_EQ(crash_point(b), crash::crash_point_from_uniform(u));
    }
}

TEST(FairSeedsTest, ServerSeedHexRoundTripsAndRefusesMalformedText) {
    // Leading zeros and mixed digits and letters check that byte order and leading zeros survive
    // the round trip.
    const std::string hex = "00ff10ab" + std::string(56, '7');
    const auto seed = server_seed_from_hex(hex);
    ASSERT_TRUE(seed);
    // to_hex writes lowercase, so it reproduces the lowercase input.
    EXPECT_EQ(to_hex(*seed), hex);
    // Uppercase hex is accepted and parses to the same seed.
    EXPECT_EQ(server_seed_from_hex("00FF10AB" + std::string(56, '7')), seed);
    // Lengths of 0, 62 and 66, a non-hex digit and a leading space are each refused.
    for (const std::string& bad : {std::string(), std::string(62, '0'), std::string(66, '0'),
                                  std::string(63, '0') + "g", " " + std::string(63, '0')}) {
        EXPECT_FALSE(server_seed_from_hex(bad)) << '"' << bad << '"';
    }
}

TEST(FairSeedsTest, ClientSeedsArePrintableAsciiWithoutBlanks) {
    const struct {
        std::string seed;
        bool valid;
    } cases[] = {
        {"a", true},
        {std::string(64, 'z'), true},
        {"!~:{}\"\\", true},
        {"", false},
        {std::string(65, 'z'), false},
        {"two words", false},
        {"tab\there", false},
        {"del\x7f", false},
        {"nul" + std::string(1, '\0'), false},
        {"caf\xc3\xa9", false},
    };
    // Accepted seeds here run from 1 to 64 characters; space, tab, DEL, NUL and multi-byte UTF-8
    // are refused.
    for (const auto& c : cases) EXPECT_EQ(is_valid_client_seed(c.seed), c.valid) << c.seed;
}

}  // namespace
}  // namespace vantor_bet::fair
