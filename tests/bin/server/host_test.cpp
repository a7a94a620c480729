// The host in-process, with the engine, TLS and sockets of the real program
// but short limits and a crash round that busts at once.
#include "bin/server/host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/games/registry.hpp"
#include "test_support.hpp"

namespace vantor_bet::bin::server {
namespace {

using namespace vb_test;
using nlohmann::json;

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
    void SetUp() override {
        make_identity(dir_.path() / "id");
        auto tls = ServerTlsContext::load(dir_.path() / "id" / "identity.p12");
        ASSERT_TRUE(tls.has_value()) << tls.error();
        tls_ = std::make_unique<ServerTlsContext>(std::move(*tls));
        auto ledger = dir_.path() / "ledger.db";
        // The first crash round draws u = 0: its crash point is 1.0, reached at once.
        engine_ =
            std::make_unique<Engine>(test_core(ledger).with_crash_uniform(0.0), test_core(ledger));
        auto stop = StopSignal::create();
        ASSERT_TRUE(stop.has_value());
        stop_ = std::make_unique<StopSignal>(std::move(*stop));
        auto listener = listen_on({"127.0.0.1", 0});
        ASSERT_TRUE(listener.has_value()) << listener.error();
        port_ = listener->bound.port;
        ConnectionLimits limits = connection_limits();
        host_ = std::make_unique<Host>(std::move(*listener), *tls_, *engine_, limits, *stop_);
        thread_ = std::thread([this] { host_->run(); });
    }

    virtual ConnectionLimits connection_limits() const {
        ConnectionLimits limits;
        limits.handshake_timeout = 300ms;
        limits.write_timeout = 300ms;
        return limits;
    }

    void TearDown() override {
        if (stop_) stop_->request_stop();
        if (thread_.joinable()) thread_.join();
    }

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
    TlsClient client(port_, {.read_timeout = 2s});
    login(client, "erin");
    auto start = client.request("PLAY_START crash 10");
    ASSERT_TRUE(start.starts_with("CRASH_START ")) << start;

    auto pushed = client.wait_pushed();
    ASSERT_TRUE(pushed.has_value());
    ASSERT_TRUE(pushed->starts_with("CRASH_BUSTED ")) << *pushed;
    auto state = json::parse(pushed->substr(13));
    EXPECT_EQ(state["phase"], "crashed");
    EXPECT_EQ(state["balance"], 990);
    EXPECT_TRUE(client.request("INFO").ends_with(" 990"));
}

TEST_F(HostTest, DropsStalledOrForeignHandshakesAndServesOthers) {
    int silent = tcp_connect(port_);
    int foreign = tcp_connect(port_);
    ASSERT_GE(silent, 0);
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(::send(foreign, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);

    TlsClient client(port_);
    EXPECT_EQ(client.request("PING"), "PONG");
    EXPECT_TRUE(closed_by_peer(foreign, 2s));
    EXPECT_TRUE(closed_by_peer(silent, 2s));
    EXPECT_EQ(client.request("PING"), "PONG");
    ::close(silent);
    ::close(foreign);
}

TEST_F(HostTest, DropsAPeerThatStopsReadingWithoutHoldingOthers) {
    TlsClient stuck(port_, {.receive_buffer = 4096});
    ASSERT_TRUE(stuck.connected());
    stuck.set_write_timeout(5s);
    // Each line is echoed back; nobody reads the echoes.
    std::thread flood([&stuck] {
        std::string line(60'000, 'x');
        for (int i = 0; i < 400 && stuck.write_line(line); ++i) {
        }
    });

    std::this_thread::sleep_for(200ms);
    TlsClient other(port_, {.read_timeout = 2s});
    EXPECT_EQ(other.request("PING"), "PONG");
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

    stop_->request_stop();
    thread_.join();
    EXPECT_TRUE(client.closed_by_server(2s));
    Login finn = "finn";
    EXPECT_EQ(engine_->handle(finn, "INFO").substr(0, 5), "INFO ");
    EXPECT_TRUE(engine_->handle(finn, "INFO").ends_with(" " + std::to_string(balance)));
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
        limits.login_grace = 2s;
        return limits;
    }
};

TEST_F(CrowdedHostTest, GuestsGiveWayToPlayersAndAreClosedAfterTheGrace) {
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

}  // namespace
}  // namespace vantor_bet::bin::server
