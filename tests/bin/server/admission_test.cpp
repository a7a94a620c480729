/*
 * Checks the server's admission rules: whether a newcomer is admitted, refused or admitted after
 * evicting a given occupant; which connections have outlived the login grace without logging in;
 * and how a peer address becomes the source text that the per-source cap counts. Every time point
 * is an offset from one zero time, t0.
 */
#include "bin/server/admission.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace vantor_bet::bin::server {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0{};

// Guests and players differ only in the flag. Both are accepted at t0, and the last field is set
// from idle_since, so a smaller value means an earlier time and a longer idle spell.
Occupant guest(std::string source, std::chrono::seconds idle_since) {
    return {std::move(source), false, t0, t0 + idle_since};
}
Occupant player(std::string source, std::chrono::seconds idle_since) {
    return {std::move(source), true, t0, t0 + idle_since};
}

std::string describe(const Admission& a) {
    if (std::holds_alternative<Admit>(a)) return "admit";
    if (std::holds_alternative<Refuse>(a)) return "refuse";
    // The victim is an index into the occupant list passed in, so "evict 1" names the second
    // occupant.
    return "evict " + std::to_string(std::get<AdmitAfterEvicting>(a).victim);
}

TEST(AdmissionTest, LoggedInPlayersNeverLoseTheirSlot) {
    ConnectionLimits limits;
    limits.max_connections = 3;
    limits.max_per_source = 2;
    struct Case {
        const char* what;
        std::vector<Occupant> occupants;
        std::string source;
        std::string expected;
    };
    // In the third case, index 1 is evicted: it is a guest idle since t0 + 2s, earlier than index
    // 0's t0 + 5s, and the player is passed over. In the last case, the newcomer's source holds
    // one slot, under its cap of 2, so that source's own idle guest may still be the one to go.
    const Case cases[] = {
        {"room left", {guest("10.0.0.2", 1s)}, "10.0.0.1", "admit"},
        {"source at its cap", {guest("10.0.0.2", 1s), player("10.0.0.2", 2s)}, "10.0.0.2", "refuse"},
        {"full: the longest idle guest goes",
         {guest("10.0.0.2", 5s), guest("10.0.0.3", 2s), player("10.0.0.4", 1s)}, "10.0.0.1", "evict 1"},
        {"full of players: the newcomer goes",
         {player("10.0.0.2", 1s), player("10.0.0.3", 2s), player("10.0.0.4", 3s)}, "10.0.0.1", "refuse"},
        {"full: a guest of the newcomer's own source may go",
         {player("10.0.0.2", 1s), guest("10.0.0.1", 9s), player("10.0.0.4", 3s)}, "10.0.0.1", "evict 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(decide_admission(c.occupants, c.source, limits)), c.expected) << c.what;
}

TEST(AdmissionTest, LoginGraceClosesOnlyThoseWhoNeverLoggedIn) {
    ConnectionLimits limits;
    limits.login_grace = 30s;
    std::vector<Occupant> occupants = {guest("a", 0s), player("b", 0s), guest("c", 0s)};
    occupants[2].accepted_at = t0 + 10s;
    EXPECT_TRUE(past_login_grace(occupants, t0 + 29s, limits).empty());
    // The bound is inclusive. At 30s the first guest has waited exactly the 30s grace. The third
    // guest, accepted at 10s, reaches the grace only at 40s. The player is never listed.
    EXPECT_EQ(past_login_grace(occupants, t0 + 30s, limits), std::vector<std::size_t>{0});
    EXPECT_EQ(past_login_grace(occupants, t0 + 40s, limits), (std::vector<std::size_t>{0, 2}));
}

TEST(AdmissionTest, OneHostIsOneSourceWhicheverWayItConnects) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.5", &v4.sin_addr);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.5", &mapped.sin6_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);

    EXPECT_EQ(source_of(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "127.0.0.5");
    // An IPv4-mapped IPv6 address gives the same text as the plain IPv4 address, so both count as
    // one source.
    EXPECT_EQ(source_of(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), "127.0.0.5");
    EXPECT_EQ(source_of(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "2001:db8::1");
    // A length of 2 is too short to hold an address, and the fixed text "unknown" comes back.
    EXPECT_EQ(source_of(reinterpret_cast<sockaddr*>(&v4), 2), "unknown");
}

}  // namespace
}  // namespace vantor_bet::bin::server
