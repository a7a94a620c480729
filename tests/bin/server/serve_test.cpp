// The real server executable on a free loopback port with a temporary ledger
// and identity, driven by a scripted TLS client.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "bin/server/serve.hpp"
#include "test_support.hpp"

namespace vb_test {
namespace {

using nlohmann::json;

// The JSON after the first space is parsed, for example the object in "CRASH_START {...}".
json payload(const std::string& reply) {
    return json::parse(reply.substr(reply.find(' ') + 1));
}

class ServeTest : public ::testing::Test {
  protected:
    fs::path ledger() const { return dir_.path() / "ledger.db"; }
    fs::path identity() const { return dir_.path() / "identity"; }
    fs::path err_log() const { return dir_.path() / "stderr.txt"; }

    // Starts `server serve` on a free port (or `listen`); fails the test when it
    // does not come up.
    std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {},
                                         std::string listen = "127.0.0.1:0") {
        std::vector<std::string> args{
            "serve",      "--listen",         listen, "--db", ledger().string(),
            "--identity", identity().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // If the server never listens, port_ becomes 0 and the failure is recorded, but the
        // process is still returned.
        auto server = std::make_unique<ServerProcess>(args, err_log());
        auto port = server->wait_listening();
        EXPECT_TRUE(port.has_value()) << read_file(err_log());
        port_ = port.value_or(0);
        return server;
    }

    // Registers `user` (first time only) and logs the client in.
    void login(TlsClient& client, const std::string& user) {
        ASSERT_EQ(register_and_login(client, user), "");
    }

    // An open blackjack hand (a natural settles at once, so deal again).
    std::string open_hand(TlsClient& client, int bet) {
        // A natural ends the hand before the "player" phase, so up to 20 deals are tried. Each
        // hand dealt and settled at once stays in plays.
        for (int i = 0; i < 20; ++i) {
            auto reply = client.request("PLAY_START blackjack " + std::to_string(bet));
            EXPECT_TRUE(reply.starts_with("BLACKJACK_STATE ")) << reply;
            if (!reply.starts_with("BLACKJACK_STATE ")) return {};
            auto state = payload(reply);
            if (state["phase"] == "player") return state["session_id"];
        }
        ADD_FAILURE() << "no open hand in 20 deals";
        return {};
    }

    std::string open_crash_round(TlsClient& client, int bet) {
        auto reply = client.request("PLAY_START crash " + std::to_string(bet));
        EXPECT_TRUE(reply.starts_with("CRASH_START ")) << reply;
        return reply.starts_with("CRASH_START ") ? payload(reply)["session_id"].get<std::string>()
                                                 : "";
    }

    std::int64_t sql_int(const std::string& query) {
        // Each query opens a new read-only connection, so it sees what the server process has
        // committed by then.
        SQLite::Database db(ledger().string(), SQLite::OPEN_READONLY);
        return db.execAndGet(query).getInt64();
    }
    std::int64_t pending_plays() { return sql_int("SELECT COUNT(*) FROM pending_plays"); }
    std::string play_details(const std::string& session) {
        SQLite::Database db(ledger().string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(
            db, "SELECT details || ' winnings=' || winnings FROM plays WHERE session_id = ?");
        q.bind(1, session);
        return q.executeStep() ? q.getColumn(0).getString() : "<no play>";
    }

    // Disconnects settle asynchronously; waits until no stake is reserved.
    bool wait_no_pending(std::chrono::milliseconds limit = 5s) {
        // The count of pending plays is polled every 20ms until it reaches zero or the limit
        // passes.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pending_plays() == 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    TempDir dir_;
    int port_ = 0;
};

// The first start finds no identity and creates one. The fingerprint it prints must equal the
// certificate file's, which openssl shows as 64 hex characters, and it must equal what a TLS
// client sees.
TEST_F(ServeTest, CreatesIdentityPrintsPinnedFingerprintAndKeepsIt) {
    auto server = start();
    const auto& lines = server->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines.front().find("no server identity in " + identity().string()), std::string::npos)
        << lines.front();

    std::string expected = openssl_fingerprint(identity() / "cert.pem");
    ASSERT_EQ(expected.size(), 64u);
    std::smatch m;
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    // The lines are joined with newlines so a single regex can find the fingerprint on any line.
    ASSERT_TRUE(std::regex_search(all, m, std::regex("fingerprint[^\n]*: ([0-9a-f]{64})\n")))
        << all;
    EXPECT_EQ(m[1].str(), expected);

    TlsClient client(port_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.peer_fingerprint(), expected);

    // The identity survives a restart: no new key, same fingerprint.
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(), 0);
    // The restart uses the same identity directory, so no line may say that none was found.
    server = start();
    for (const auto& l : server->lines())
        EXPECT_EQ(l.find("no server identity"), std::string::npos) << l;
    TlsClient again(port_);
    ASSERT_TRUE(again.connected());
    EXPECT_EQ(again.peer_fingerprint(), expected);
}

// A Postgres URI gets the requested number of cores or kDefaultLedgerConnections. A file ledger
// always gets one core, and a request for more than one adds a note.
TEST(ServeGameCores, PostgresPlaysOnSeveralConnectionsAFileOnOne) {
    using vantor_bet::bin::server::kDefaultLedgerConnections;
    using vantor_bet::bin::server::plan_game_cores;
    struct Case {
        const char* ledger;
        std::optional<std::size_t> requested;
        std::size_t cores;
        bool note;
    };
    const Case cases[] = {
        {"postgresql://vb@db.example/ledger", std::nullopt, kDefaultLedgerConnections, false},
        {"postgres:///ledger?host=/run/pg", 3, 3, false},
        {"/var/lib/vb/ledger.db", std::nullopt, 1, false},
        {"/var/lib/vb/ledger.db", 1, 1, false},
        {"/var/lib/vb/ledger.db", 4, 1, true},
        {"postgresql.db", 4, 1, true},  // a file whose name merely starts so
    };
    for (const auto& c : cases) {
        const auto plan = plan_game_cores(c.ledger, c.requested);
        EXPECT_EQ(plan.cores, c.cores) << c.ledger;
        EXPECT_EQ(plan.note.has_value(), c.note) << c.ledger;
    }
}

TEST(InitIdentity, PrintsThreePathsAndRefusesToOverwrite) {
    TempDir dir;
    auto target = dir.path() / "made" / "here";
    // The host is padded with spaces, and the certificate subject must show it trimmed. "; echo
    // rc=$?" adds the exit status to the captured output.
    auto cmd = server_binary().string() + " init-identity '" + target.string() +
               "' --host ' game.example ' 2>&1";
    auto out = run_capture(cmd + "; echo rc=$?");
    EXPECT_EQ(out, (target / "identity.p12").string() + "\n" + (target / "key.pem").string() +
                       "\n" + (target / "cert.pem").string() + "\nrc=0\n");
    auto subject =
        run_capture("openssl x509 -in '" + (target / "cert.pem").string() + "' -noout -subject");
    EXPECT_NE(subject.find("CN = game.example"), std::string::npos) << subject;

    // A second run over the same directory must be refused with exit status 1.
    out = run_capture(cmd + "; echo rc=$?");
    EXPECT_NE(out.find("Refusing to overwrite existing TLS files"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("rc=1\n")) << out;
}

class ServeEachTlsVersion : public ServeTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServeEachTlsVersion, PlaysOneRoundOfEachGame) {
    auto server = start();
    // The client's highest TLS version is capped at the parameter. A 1.2 cap must negotiate
    // TLSv1.2, and otherwise TLSv1.3 is used.
    TlsClient client(port_, {.max_version = GetParam()});
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.version(), GetParam() == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");

    EXPECT_EQ(client.request("PING"), "PONG");
    EXPECT_EQ(client.request("INFO"), "ERROR Not logged in");
    login(client, "alice");
    // A new account's INFO ends in the balance 1000. The middle number is only required to be
    // digits.
    EXPECT_TRUE(std::regex_match(client.request("INFO"), std::regex("INFO alice [0-9]+ 1000")));

    auto slots = client.request("PLAY_START slots 10");
    EXPECT_TRUE(slots.starts_with("GAME_RESULT ")) << slots;
    auto roulette = client.request(
        R"(PLAY_START roulette 5 {"chips":[{"target":{"bet":"outside","kind":"red"},"amount":5}]})");
    EXPECT_TRUE(roulette.starts_with("ROULETTE_RESULT ")) << roulette;

    auto round = open_crash_round(client, 20);
    ASSERT_FALSE(round.empty());
    // A second crash round is refused while one is still open.
    EXPECT_EQ(client.request("PLAY_START crash 1"), "ERROR Crash round already in progress");
    auto cashed = client.request("CRASH_CASHOUT " + round);
    ASSERT_TRUE(cashed.starts_with("CRASH_STATE ")) << cashed;
    // After a cash-out the round is no longer "running", whether it cashed or had already crashed.
    EXPECT_NE(payload(cashed)["phase"], "running");

    auto hand = open_hand(client, 30);
    ASSERT_FALSE(hand.empty());
    auto stood = client.request("BLACKJACK_ACTION " + hand + " stand");
    ASSERT_TRUE(stood.starts_with("BLACKJACK_STATE ")) << stood;
    EXPECT_NE(payload(stood)["phase"], "player");

    // Lines ended CRLF are read as well; unknown verbs are echoed.
    EXPECT_TRUE(client.write_raw("PING\r\nhello  there\n"));
    EXPECT_EQ(client.read_reply(), "PONG");
    EXPECT_EQ(client.read_reply(), "hello  there");

    // The client's view of the balance is the ledger's.
    auto info = client.request("INFO");
    // The last field of INFO is the balance, and it must equal users.balance.
    EXPECT_EQ(std::stoll(info.substr(info.rfind(' ') + 1)),
              sql_int("SELECT balance FROM users WHERE username = 'alice'"));
}

INSTANTIATE_TEST_SUITE_P(Tls, ServeEachTlsVersion,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION), [](const auto& info) {
                             // The parameter values are mapped to readable test-name suffixes.
                             return info.param == TLS1_2_VERSION ? "v12" : "v13";
                         });

TEST_F(ServeTest, ConnectionEndSettlesOpenGames) {
    auto server = start();
    std::string hand, round;
    {
        TlsClient client(port_);
        login(client, "bob");
        hand = open_hand(client, 40);
        round = open_crash_round(client, 25);
        // Both stakes are reserved as pending plays until they are settled.
        EXPECT_EQ(pending_plays(), 2);
    }  // dropped without a word
    // The server settles them after the close, so the test waits instead of checking at once.
    ASSERT_TRUE(wait_no_pending());
    EXPECT_NE(play_details(hand).find("winnings=0"), std::string::npos);
    EXPECT_NE(play_details(round).find("winnings=0"), std::string::npos);

    // Both stakes are gone and nothing came back for them. (Deals that ended
    // at once while looking for an open hand were settled on the spot.)
    EXPECT_EQ(sql_int("SELECT 1000 + SUM(winnings - bet_amount) FROM plays WHERE username = 'bob'"),
              sql_int("SELECT balance FROM users WHERE username = 'bob'"));
    TlsClient client(port_);
    login(client, "bob");
    auto info = client.request("INFO");
    EXPECT_EQ(std::stoll(info.substr(info.rfind(' ') + 1)),
              sql_int("SELECT balance FROM users WHERE username = 'bob'"));
}

TEST_F(ServeTest, OverlongLineClosesOnlyThatConnection) {
    auto server = start();
    TlsClient bystander(port_);
    TlsClient client(port_);
    ASSERT_TRUE(bystander.connected() && client.connected());

    // A line of exactly 64 KiB is echoed back, because an unknown verb is echoed. One byte more
    // must close only this connection, while the bystander and a new client are still served.
    std::string at_limit(64 * 1024, 'x');
    EXPECT_EQ(client.request(at_limit), at_limit);
    EXPECT_TRUE(client.write_line(at_limit + "x"));
    EXPECT_TRUE(client.closed_by_server(5s));

    EXPECT_EQ(bystander.request("PING"), "PONG");
    TlsClient next(port_);
    EXPECT_EQ(next.request("PING"), "PONG");
}

TEST_F(ServeTest, AFullServerMakesRoomOnlyAtTheExpenseOfGuests) {
    // With two slots, one is taken by a logged-in player and one by a guest that only pinged.
    auto server = start({"--max-connections", "2"});
    TlsClient player(port_);
    login(player, "ann");
    TlsClient guest(port_);
    ASSERT_EQ(guest.request("PING"), "PONG");

    // Full: the newcomer takes the guest's slot, never the player's.
    auto newcomer = std::make_unique<TlsClient>(port_, TlsClient::Options{.read_timeout = 5s});
    EXPECT_EQ(newcomer->request("PING"), "PONG");
    EXPECT_TRUE(guest.closed_by_server(2s));
    login(*newcomer, "ben");

    // Full of players: a further connection is closed at once.
    {
        TlsClient third(port_, {.read_timeout = 5s});
        EXPECT_FALSE(third.connected() && third.request("PING") == "PONG");
    }
    EXPECT_EQ(player.request("PING"), "PONG");
    // A slot freed is a slot available again.
    newcomer.reset();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        std::this_thread::sleep_for(50ms);
        TlsClient retry(port_, {.read_timeout = 2s});
        served = retry.connected() && retry.request("PING") == "PONG";
    }
    EXPECT_TRUE(served);
}

TEST_F(ServeTest, TrustedProxiesMustLeadWithAHeader) {
    auto server = start({"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "2001:db8::/32"});
    bool listed = false;
    for (const auto& l : server->lines())
        listed |= l.ends_with("must begin with a PROXY header): 127.0.0.1/32, 2001:db8::/32");
    EXPECT_TRUE(listed);
    TlsClient direct(port_, {.read_timeout = 2s});
    EXPECT_FALSE(direct.connected());
    TlsClient other(port_, {.read_timeout = 2s, .source = "127.0.0.2"});
    EXPECT_EQ(other.request("PING"), "PONG");
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(), 0);
    // The drop is written to stderr; the log is read after SIGTERM and a clean exit.
    EXPECT_NE(read_file(err_log()).find("dropped a connection from trusted proxy 127.0.0.1: no PROXY "
                                        "protocol version 2 signature"),
              std::string::npos)
        << read_file(err_log());

    // A proxy address with a port is invalid, and the server exits with 1 before listening.
    ServerProcess refused({"serve", "--listen", "127.0.0.1:0", "--db", ledger().string(),
                           "--identity", identity().string(), "--trusted-proxy", "10.0.0.1:80"},
                          err_log());
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_NE(read_file(err_log()).find("invalid trusted proxy '10.0.0.1:80'"), std::string::npos);
}

TEST_F(ServeTest, SighupStopsLikeSigterm) {
    // A closed terminal or SSH session must not kill the server with games open.
    auto server = start();
    TlsClient client(port_);
    login(client, "hal");
    auto round = open_crash_round(client, 40);
    server->signal(SIGHUP);
    EXPECT_TRUE(client.closed_by_server(5s));
    EXPECT_EQ(server->wait_exit(), 0) << read_file(err_log());
    EXPECT_EQ(pending_plays(), 0);
    // SIGHUP must settle the open crash round as a loss and exit with 0, as SIGTERM does.
    EXPECT_NE(play_details(round).find("winnings=0"), std::string::npos);
}

TEST_F(ServeTest, SigtermSettlesOpenGamesExitsZeroAndTheAddressIsFreeAtOnce) {
    auto server = start();
    TlsClient client(port_);
    login(client, "carol");
    auto hand = open_hand(client, 50);
    auto round = open_crash_round(client, 50);
    // The open hand and the crash round are both reserved before the signal.
    ASSERT_EQ(pending_plays(), 2);

    server->signal(SIGTERM);
    EXPECT_TRUE(client.closed_by_server(5s));
    EXPECT_EQ(server->wait_exit(), 0) << read_file(err_log());
    EXPECT_EQ(pending_plays(), 0);
    EXPECT_NE(play_details(hand).find("winnings=0"), std::string::npos);
    EXPECT_NE(play_details(round).find("winnings=0"), std::string::npos);
    // Deals that ended at once while looking for an open hand were settled on
    // the spot, so the balance is the start plus the net of every play.
    EXPECT_EQ(sql_int("SELECT balance FROM users WHERE username = 'carol'"),
              1000 + sql_int("SELECT COALESCE(SUM(winnings - bet_amount), 0) FROM plays "
                             "WHERE username = 'carol'"));

    // The server closed first, so its port sits in TIME_WAIT: address reuse
    // lets a new server take it at once.
    int old_port = port_;
    // The old port is requested explicitly, and the server must bind exactly that port again.
    server = start({}, "127.0.0.1:" + std::to_string(old_port));
    EXPECT_EQ(port_, old_port);
    TlsClient again(port_);
    EXPECT_EQ(again.request("PING"), "PONG");
}

TEST_F(ServeTest, RestartRecordsPlaysAbandonedByACrash) {
    auto server = start();
    std::string round;
    {
        TlsClient client(port_);
        login(client, "dave");
        round = open_crash_round(client, 70);
        // SIGKILL gives the server no chance to settle, so the reserved play stays pending.
        server->signal(SIGKILL);
        ASSERT_EQ(server->wait_exit(), -2);
    }
    ASSERT_EQ(pending_plays(), 1);

    // The next start finds the pending play, logs it as abandoned by dave, and records it with
    // reason server_restart and winnings 0.
    server = start();
    bool reported = false;
    for (const auto& line : server->lines()) {
        reported |= line.find("abandoned crash play " + round + " of dave") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(pending_plays(), 0);
    auto details = play_details(round);
    EXPECT_NE(details.find("\"reason\":\"server_restart\""), std::string::npos) << details;
    EXPECT_NE(details.find("winnings=0"), std::string::npos) << details;
    // A 70 stake lost from the starting 1000 leaves a balance of 930.
    EXPECT_EQ(sql_int("SELECT balance FROM users WHERE username = 'dave'"), 930);
}

}  // namespace
}  // namespace vb_test
