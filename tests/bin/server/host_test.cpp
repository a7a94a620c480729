// The host in-process, with the engine, TLS and sockets of the real program
// but short limits and a crash round that busts at once.
#include "bin/server/host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "server/games/registry.hpp"
#include "test_support.hpp"

namespace vantor_bet::bin::server {
namespace {

using namespace vb_test;
using nlohmann::json;

// Builds one ServerCore on the ledger file and initialises the schema first. SetUp calls it twice
// on the same path: one core serves the engine, the other the login service. EXPECT is used rather
// than ASSERT because gtest's ASSERT macros only compile in functions that return void.
ServerCore test_core(const fs::path& ledger) {
    auto conn = vantor_bet::server::database::Connection::open(ledger);
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(vantor_bet::server::database::init_db(*conn).has_value());
    // A low bcrypt cost keeps logins quick.
    return ServerCore::with_registry(std::move(*conn),
                                     vantor_bet::server::games::GameRegistry::with_defaults(), 4);
}

class HostTest : public ::testing::Test {
  protected:
    // The TLS context, engine and stop signal are handed to Host by reference, so they are built
    // before it. Members are destroyed in reverse order, so host_ goes before what it refers to.
    // The virtual limit hooks are called here rather than in a constructor, so the subclasses'
    // overrides take effect.
    void SetUp() override {
        make_identity(dir_.path() / "id");
        auto tls = ServerTlsContext::load(dir_.path() / "id" / "identity.p12");
        ASSERT_TRUE(tls.has_value()) << tls.error();
        tls_ = std::make_unique<ServerTlsContext>(std::move(*tls));
        auto ledger = dir_.path() / "ledger.db";
        std::vector<ServerCore> login_cores;
        login_cores.push_back(test_core(ledger));
        // The first crash round draws u = 0: its crash point is 1.0, reached at once.
        engine_ = std::make_unique<Engine>(
            test_core(ledger).with_crash_uniform(0.0),
            std::make_unique<LoginService>(std::move(login_cores), login_limits()));
        auto stop = StopSignal::create();
        ASSERT_TRUE(stop.has_value());
        stop_ = std::make_unique<StopSignal>(std::move(*stop));
        // Port 0 lets the system pick a free port. port_ is read from the bound address before the
        // listener is moved into the host.
        auto listener = listen_on({"127.0.0.1", 0});
        ASSERT_TRUE(listener.has_value()) << listener.error();
        port_ = listener->bound.port;
        ConnectionLimits limits = connection_limits();
        host_ = std::make_unique<Host>(std::move(*listener), *tls_, *engine_, limits, *stop_,
                                       trusted_proxies());
        // The host serves on its own thread until a test or TearDown requests a stop.
        thread_ = std::thread([this] { host_->run(); });
    }

    // Short handshake and write timeouts let the drop tests finish well inside their 2 to 3 second
    // waits.
    virtual ConnectionLimits connection_limits() const {
        ConnectionLimits limits;
        limits.handshake_timeout = 300ms;
        limits.write_timeout = 300ms;
        return limits;
    }

    virtual LoginLimits login_limits() const { return {}; }
    virtual TrustedProxies trusted_proxies() const { return {}; }

    void TearDown() override {
        // SetUp may have stopped at a failed assertion before stop_ or thread_ were set, hence
        // both checks.
        if (stop_) stop_->request_stop();
        if (thread_.joinable()) thread_.join();
    }

    // Registers, then authenticates with the password "pw". A failed ASSERT here returns from this
    // helper only, and the calling test goes on.
    void login(TlsClient& client, const std::string& user) {
        ASSERT_EQ(client.request("REGISTER " + user + " pw"), "REGISTERED " + user);
        ASSERT_EQ(client.request("AUTH " + user + " pw"), "OK " + user);
    }

    TempDir dir_;
    std::unique_ptr<ServerTlsContext> tls_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<StopSignal> stop_;
    std::unique_ptr<Host> host_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(HostTest, PushesABustedCrashRoundUnasked) {
    // The 2 s read timeout bounds the wait for the pushed line.
    TlsClient client(port_, {.read_timeout = 2s});
    login(client, "erin");
    auto start = client.request("PLAY_START crash 10");
    ASSERT_TRUE(start.starts_with("CRASH_START ")) << start;

    // No request is sent: the host pushes the bust on its own, because the round's crash point is
    // reached at once.
    auto pushed = client.wait_pushed();
    ASSERT_TRUE(pushed.has_value());
    ASSERT_TRUE(pushed->starts_with("CRASH_BUSTED ")) << *pushed;
    // 13 is the length of "CRASH_BUSTED "; the rest of the line is the round's JSON state.
    auto state = json::parse(pushed->substr(13));
    EXPECT_EQ(state["phase"], "crashed");
    // The stake of 10 is lost. INFO reports the same 990, so the settlement reached the ledger and
    // not only the pushed state.
    EXPECT_EQ(state["balance"], 990);
    EXPECT_TRUE(client.request("INFO").ends_with(" 990"));
}

// Two raw TCP connections hold handshakes open: one sends nothing, the other sends an 18-byte HTTP
// request instead of a TLS hello.
TEST_F(HostTest, DropsStalledOrForeignHandshakesAndServesOthers) {
    int silent = tcp_connect(port_);
    int foreign = tcp_connect(port_);
    ASSERT_GE(silent, 0);
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(::send(foreign, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);

    TlsClient client(port_);
    // This PING is answered while both bad handshakes are still pending, so a stalled handshake
    // does not hold up a new client.
    EXPECT_EQ(client.request("PING"), "PONG");
    // Both are closed within 2 s by the 300 ms handshake timeout. The second PING shows the served
    // client survived the drops.
    EXPECT_TRUE(closed_by_peer(foreign, 2s));
    EXPECT_TRUE(closed_by_peer(silent, 2s));
    EXPECT_EQ(client.request("PING"), "PONG");
    ::close(silent);
    ::close(foreign);
}

TEST_F(HostTest, DropsAPeerThatStopsReadingWithoutHoldingOthers) {
    // The 4096-byte receive buffer makes the server's echoes back up quickly, so its writes to
    // this peer stall.
    TlsClient stuck(port_, {.receive_buffer = 4096});
    ASSERT_TRUE(stuck.connected());
    stuck.set_write_timeout(5s);
    // Each line is echoed back; nobody reads the echoes.
    std::thread flood([&stuck] {
        std::string line(60'000, 'x');
        // Up to 400 lines of 60 000 bytes, about 24 MB. The loop ends early once write_line fails,
        // that is once the server has dropped the peer.
        for (int i = 0; i < 400 && stuck.write_line(line); ++i) {
        }
    });

    // Gives the flood time to fill the buffers before the other client connects.
    std::this_thread::sleep_for(200ms);
    TlsClient other(port_, {.read_timeout = 2s});
    EXPECT_EQ(other.request("PING"), "PONG");
    // Joined before the close is checked, so the flood thread no longer uses stuck.
    flood.join();
    EXPECT_TRUE(stuck.closed_by_server(3s));
    EXPECT_EQ(other.request("PING"), "PONG");
}

TEST_F(HostTest, StopEndsConnectionsAndSettlesTheirGames) {
    TlsClient client(port_);
    login(client, "finn");
    std::string hand;
    // Deals that end at once are settled on the spot; the open hand's state
    // tells the balance with its stake taken.
    std::int64_t balance = 0;
    // Up to 20 deals. A deal that ends at once is settled and skipped; the loop stops at the first
    // hand still in the "player" phase and keeps its id and balance.
    for (int i = 0; i < 20 && hand.empty(); ++i) {
        auto reply = client.request("PLAY_START blackjack 10");
        ASSERT_TRUE(reply.starts_with("BLACKJACK_STATE ")) << reply;
        auto state = json::parse(reply.substr(16));
        if (state["phase"] == "player") {
            hand = state["session_id"];
            balance = state["balance"];
        }
    }
    ASSERT_FALSE(hand.empty());

    // Stopping and joining the host ends every connection. The engine outlives the host and is
    // queried directly afterwards.
    stop_->request_stop();
    thread_.join();
    EXPECT_TRUE(client.closed_by_server(2s));
    // A Login holding "finn" lets the test speak to the engine as that user without a connection.
    Login finn = "finn";
    EXPECT_EQ(engine_->handle(finn, "INFO").substr(0, 5), "INFO ");
    // The balance is still the one seen when the hand opened: closing the hand on stop did not
    // return the stake.
    EXPECT_TRUE(engine_->handle(finn, "INFO").ends_with(" " + std::to_string(balance)));
    // The hand's session no longer exists after the stop.
    EXPECT_EQ(engine_->handle(finn, "BLACKJACK_ACTION " + hand + " stand"),
              "ERROR Session not found");
}

// Four slots, two per source, a short login grace.
class CrowdedHostTest : public HostTest {
  protected:
    ConnectionLimits connection_limits() const override {
        auto limits = HostTest::connection_limits();
        limits.max_connections = 4;
        limits.max_per_source = 2;
        // The closing checks of the crowded test wait up to 4 s each, twice this grace.
        limits.login_grace = 2s;
        return limits;
    }
};

TEST_F(CrowdedHostTest, GuestsGiveWayToPlayersAndAreClosedAfterTheGrace) {
    // Each client gets its own loopback source address, so the per-source cap can be exercised
    // from one machine.
    TlsClient player(port_, {.source = "127.0.0.1"});
    login(player, "gina");
    TlsClient oldest(port_, {.source = "127.0.0.2"});
    ASSERT_TRUE(oldest.connected());
    std::this_thread::sleep_for(50ms);
    TlsClient second(port_, {.source = "127.0.0.2"});
    ASSERT_TRUE(second.connected());
    TlsClient over_cap(port_, {.read_timeout = 2s, .source = "127.0.0.2"});
    EXPECT_FALSE(over_cap.connected() && over_cap.request("PING") == "PONG");

    // Full: a newcomer takes the slot of the guest idle longest, never the player's.
    TlsClient third(port_, {.source = "127.0.0.3"});
    EXPECT_EQ(third.request("PING"), "PONG");  // active, so not the next to go
    // player, oldest, second and third fill the four slots. The newcomer displaces oldest, idle
    // since it connected. second connected 50 ms later, and third has just been active.
    TlsClient newcomer(port_, {.source = "127.0.0.4"});
    EXPECT_EQ(newcomer.request("PING"), "PONG");
    EXPECT_TRUE(oldest.closed_by_server(2s));
    EXPECT_EQ(player.request("PING"), "PONG");
    EXPECT_EQ(third.request("PING"), "PONG");

    // Whoever has not logged in is gone after the grace; the player stays.
    EXPECT_TRUE(second.closed_by_server(4s));
    EXPECT_TRUE(third.closed_by_server(4s));
    EXPECT_TRUE(newcomer.closed_by_server(4s));
    EXPECT_TRUE(player.request("INFO").starts_with("INFO gina "));
}

// A balancer's header, laid out by hand from the protocol's description:
// signature, version and command, family, length (big-endian), body.
std::string proxy_v2(unsigned char command, unsigned char family, const std::string& body,
                     std::optional<std::size_t> declared = std::nullopt) {
    // The 12-byte signature of the binary PROXY protocol. The length is passed explicitly because
    // the signature contains a NUL byte.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    auto length = declared.value_or(body.size());
    header += static_cast<char>(command);
    header += static_cast<char>(family);
    // The length is written high byte first. declared lets a case claim a length other than the
    // body actually sent.
    header += static_cast<char>(length >> 8);
    header += static_cast<char>(length & 0xFF);
    return header + body;
}

// Source and destination addresses, then their ports.
std::string addresses(int family, const char* client) {
    // The client address takes 4 bytes for IPv4 and 16 for IPv6; only that many bytes of each
    // buffer go into the body.
    unsigned char bytes[16];
    ::inet_pton(family, client, bytes);
    unsigned char ours[16] = {};
    ::inet_pton(family, family == AF_INET ? "127.0.0.1" : "::1", ours);
    std::size_t size = family == AF_INET ? 4 : 16;
    std::string body(reinterpret_cast<char*>(bytes), size);
    body.append(reinterpret_cast<char*>(ours), size);
    body += std::string("\xC3\x50\x2D\x05", 4);  // ports 50000 and 11525
    return body;
}
std::string from_v4(const char* client) {
    // Version 2 with the PROXY command and the IPv4 family. The cases below vary each of these
    // bytes.
    return proxy_v2(0x21, 0x11, addresses(AF_INET, client));
}
std::string from_v6(const char* client) {
    return proxy_v2(0x21, 0x21, addresses(AF_INET6, client));
}

// The balancer is 127.0.0.1; two connections per source, one new account
// per source.
class ProxiedHostTest : public HostTest {
  protected:
    ConnectionLimits connection_limits() const override {
        auto limits = HostTest::connection_limits();
        // Two connections per client address; TheClientsAddressTakesThePerSourceRules fills
        // exactly that.
        limits.max_per_source = 2;
        return limits;
    }
    LoginLimits login_limits() const override {
        LoginLimits limits;
        // One new account per hour per client address.
        limits.registrations_per_hour = 1;
        return limits;
    }
    TrustedProxies trusted_proxies() const override {
        return TrustedProxies({*parse_address_range("127.0.0.1")});
    }

    // Connects from `source` with `preamble` before the handshake: true when PING is answered.
    bool served(const std::string& preamble, const char* source = "127.0.0.1") {
        // The client closes when served returns, so a probe does not keep a slot. The 2 s read
        // timeout bounds the wait when the host drops it.
        TlsClient client(port_, {.read_timeout = 2s, .source = source, .preamble = preamble});
        return client.connected() && client.request("PING") == "PONG";
    }
};

TEST_F(ProxiedHostTest, ServesOnlyBehindAWellFormedHeader) {
    // A 5-byte TLV follows the 12-byte address block and is counted in the declared length, so the
    // host has to skip it.
    auto v4_with_tlvs =
        proxy_v2(0x21, 0x11, addresses(AF_INET, "203.0.113.3") + std::string("\x04\x00\x02" "ab", 5));
    auto wrong_signature = from_v4("203.0.113.9");
    // Index 7 is the 'Q' of the signature; lowercasing it breaks the match.
    wrong_signature[7] = 'q';
    struct Case {
        const char* what;
        std::string header;
        bool served;
    };
    // Sizes behind these cases: the fixed part is 16 bytes, an IPv4 address block 12 and an IPv6
    // one 36. "truncated" stops 4 bytes into the body. "addresses cut short" declares IPv6 but
    // carries only 12 bytes. "oversized length" declares 65535 bytes and sends 12. A 513-byte body
    // is refused.
    const Case cases[] = {
        {"IPv4", from_v4("203.0.113.1"), true},
        {"IPv6", from_v6("2001:db8::2"), true},
        {"TLVs after the addresses", v4_with_tlvs, true},
        {"LOCAL, the balancer's own check", proxy_v2(0x20, 0x00, ""), true},
        {"LOCAL with addresses", proxy_v2(0x20, 0x11, addresses(AF_INET, "203.0.113.4")), true},
        {"no header, a handshake at once", "", false},
        {"truncated", from_v4("203.0.113.5").substr(0, 20), false},
        {"fixed part only", from_v4("203.0.113.6").substr(0, 16), false},
        {"wrong signature", wrong_signature, false},
        {"text version 1", "PROXY TCP4 203.0.113.7 127.0.0.1 50000 11525\r\n", false},
        {"version 1 in the binary form", proxy_v2(0x11, 0x11, addresses(AF_INET, "203.0.113.8")), false},
        {"unknown command", proxy_v2(0x22, 0x11, addresses(AF_INET, "203.0.113.10")), false},
        {"oversized length", proxy_v2(0x21, 0x11, addresses(AF_INET, "203.0.113.11"), 0xFFFF), false},
        {"length past the limit", proxy_v2(0x21, 0x11, std::string(513, '\0')), false},
        {"unknown family: local socket", proxy_v2(0x21, 0x31, std::string(216, '\0')), false},
        {"unknown family: datagrams", proxy_v2(0x21, 0x12, addresses(AF_INET, "203.0.113.12")), false},
        {"unspecified family with PROXY", proxy_v2(0x21, 0x00, ""), false},
        {"addresses cut short", proxy_v2(0x21, 0x21, addresses(AF_INET, "203.0.113.13")), false},
    };
    // Each case opens a fresh connection, and a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(served(c.header), c.served) << c.what;
}

TEST_F(ProxiedHostTest, AHeaderFromAnUntrustedPeerIsNotBelieved) {
    EXPECT_FALSE(served(from_v4("203.0.113.20"), "127.0.0.2"));
    EXPECT_TRUE(served("", "127.0.0.2"));
}

TEST_F(ProxiedHostTest, TheClientsAddressTakesThePerSourceRules) {
    // Five connections from the balancer: its own address has no cap.
    TlsClient first(port_, {.preamble = from_v4("198.51.100.1")});
    TlsClient second(port_, {.preamble = from_v4("198.51.100.1")});
    EXPECT_EQ(first.request("PING"), "PONG");
    EXPECT_EQ(second.request("PING"), "PONG");
    EXPECT_FALSE(served(from_v4("198.51.100.1")));
    // The IPv4-mapped IPv6 form is counted as the same client, so it is refused too.
    EXPECT_FALSE(served(from_v6("::ffff:198.51.100.1")));  // the same host, mapped
    TlsClient other(port_, {.preamble = from_v4("198.51.100.2")});
    EXPECT_EQ(other.request("PING"), "PONG");
    TlsClient v6(port_, {.preamble = from_v6("2001:db8::5")});
    EXPECT_EQ(v6.request("PING"), "PONG");
    // A LOCAL header is served even though the balancer's own address already carries four open
    // connections.
    EXPECT_TRUE(served(proxy_v2(0x20, 0x00, "")));

    // New accounts are counted per client too.
    EXPECT_EQ(first.request("REGISTER hana pw"), "REGISTERED hana");
    // second shares first's client address, whose one registration hana used. The reply is the
    // existing-user error, although other registers ivan right after.
    EXPECT_EQ(second.request("REGISTER ivan pw"), "ERROR User already exists");
    EXPECT_EQ(other.request("REGISTER ivan pw"), "REGISTERED ivan");
}

TEST_F(ProxiedHostTest, ASilentBalancerConnectionIsDroppedAtTheHandshakeLimit) {
    // silent sends nothing, and half sends 10 bytes of the 12-byte signature, then stops.
    int silent = tcp_connect(port_);
    ASSERT_GE(silent, 0);
    int half = tcp_connect(port_);
    ASSERT_GE(half, 0);
    auto header = from_v4("203.0.113.30");
    ASSERT_EQ(::send(half, header.data(), 10, MSG_NOSIGNAL), 10);
    // Another client is served meanwhile. Both stalled connections are closed within 2 s by the
    // 300 ms handshake timeout.
    EXPECT_TRUE(served(from_v4("203.0.113.31")));
    EXPECT_TRUE(closed_by_peer(silent, 2s));
    EXPECT_TRUE(closed_by_peer(half, 2s));
    ::close(silent);
    ::close(half);
}

}  // namespace
}  // namespace vantor_bet::bin::server

