/*
 * Runs the client's connect step against a real TLS test server on loopback, with a fresh SQLite
 * store and a temporary config folder for each test. Two certificates are made once per suite, so
 * a test can present the pinned key or a different one. Each test starts a server through serve()
 * and connects through the fixture's connect() wrapper, which captures everything the connection
 * prints. It then checks the returned connection, the printed text, the fingerprints and
 * credentials in the store, and the request lines the server recorded.
 */
#include "client/connection.hpp"

#include "bin/client/support/tls_test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

namespace conn = vantor_bet::bin::client::connection;
namespace db = vantor_bet::client::database;
using namespace std::chrono_literals;
using vb_test::CertFiles;
using vb_test::LineProtocol;
using vb_test::TestTlsServer;

namespace {

// Used as the account secret on the server side and as the saved secret on the client side in the
// login tests, so the AUTH line's secret can be compared with the account table.
const std::string kSecret = "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7";

class ConnectionTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so both certificates are generated only once and every test
  // shares them through the static pointers; TearDownTestSuite deletes them in reverse order of
  // creation.
  static void SetUpTestSuite() {
    certs_dir_ = new vb_test::TempDir();
    key_a_ = new CertFiles(vb_test::make_cert(certs_dir_->path(), "a"));
    key_b_ = new CertFiles(vb_test::make_cert(certs_dir_->path(), "b"));
  }
  static void TearDownTestSuite() {
    delete key_b_;
    delete key_a_;
    delete certs_dir_;
  }

  // Points XDG_CONFIG_HOME into this test's temporary folder and remembers any earlier value so
  // TearDown can put it back. It then opens and initialises a new store file in the same folder.
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_xdg_ = old != nullptr;
    if (had_xdg_) saved_xdg_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    auto opened = db::open_db((dir_.path() / "client.db").string());
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    ASSERT_TRUE(db::init_db(*store_).has_value());
    // Unsafe mode is process-wide state set through conn::set_unsafe_mode, so it is reset here and
    // again in TearDown; a test that turns it on cannot carry it into the next one.
    conn::set_unsafe_mode(false);
  }
  void TearDown() override {
    conn::set_unsafe_mode(false);
    store_.reset();
    // An earlier value is restored as it was, and a variable that was unset before is unset again
    // rather than left set to an empty string.
    if (had_xdg_) {
      ::setenv("XDG_CONFIG_HOME", saved_xdg_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // The server's handler appends each request line it receives to seen_, guarded by seen_mutex_.
  // Both are shared pointers, so the handler on the server's side and the fixture work on the same
  // vector.
  std::unique_ptr<TestTlsServer> serve(const CertFiles& cert, LineProtocol protocol = {}) {
    return std::make_unique<TestTlsServer>(cert, protocol.handler(seen_, seen_mutex_));
  }

  // connect() with its printed text captured.
  std::expected<conn::Connected, conn::ConnectError> connect(const std::string& address,
                                                             std::chrono::milliseconds limit = 10s) {
    // Cleared first so printed_ holds only this call's output, which the assertions compare
    // exactly.
    printed_.clear();
    conn::ConnectOptions options;
    options.wait_limit = limit;
    options.print = [this](std::string_view text) { printed_ += text; };
    return conn::connect(address, *store_, options);
  }

  // Copies the recorded lines under the lock, because the server may still be appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(*seen_mutex_);
    return *seen_;
  }

  // Exact notice printed on the first connection to an address; each of its lines starts with a
  // carriage return.
  static std::string first_contact(const std::string& address, const std::string& fp) {
    return "\rFirst contact with " + address + ": trusting a new certificate.\n\rFingerprint: " + fp +
           "\n\rFuture connections must present the same certificate key.\n";
  }

  static vb_test::TempDir* certs_dir_;
  static CertFiles* key_a_;
  static CertFiles* key_b_;

  vb_test::TempDir dir_;
  std::optional<SQLite::Database> store_;
  std::string printed_;
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> seen_mutex_ = std::make_shared<std::mutex>();
  bool had_xdg_ = false;
  std::string saved_xdg_;
};
vb_test::TempDir* ConnectionTest::certs_dir_ = nullptr;
CertFiles* ConnectionTest::key_a_ = nullptr;
CertFiles* ConnectionTest::key_b_ = nullptr;

// Matches the line printed after a successful connection: any port, and a ping delay with exactly
// one decimal, such as 0.4ms.
const std::regex kConnectedLine(R"(\r\n\rConnected to 127\.0\.0\.1:\d+ with ping delay: \d+\.\dms \(TLS\)\n)");

// Nothing is pinned yet, so the first connection pins key A for the address and prints the notice
// before the connected line. No credentials are saved, so only PING reaches the server and no user
// is logged in.
TEST_F(ConnectionTest, FirstContactPinsThenSecondContactIsQuiet) {
  auto server = serve(*key_a_);
  const std::string address = server->address();

  auto first = connect(address);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->username, std::nullopt);
  EXPECT_EQ(db::get_fingerprint(*store_, address), key_a_->fingerprint);
  std::string notice = first_contact(address, key_a_->fingerprint);
  ASSERT_TRUE(printed_.starts_with(notice)) << printed_;
  EXPECT_TRUE(std::regex_match(printed_.substr(notice.size()), kConnectedLine)) << printed_;
  EXPECT_EQ(seen(), std::vector<std::string>{"PING"});

  // The pin now matches, so the second connection prints only the connected line.
  auto second = connect(address);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(std::regex_match(printed_, kConnectedLine)) << printed_;

  // The stream is ready for requests.
  std::string reply;
  // The default protocol answers this line with the same text.
  ASSERT_TRUE(second->stream.write_line("hello").has_value());
  ASSERT_TRUE(second->stream.read_line(reply).has_value());
  EXPECT_EQ(reply, "hello\n");
}

// With key A pinned and the server presenting key B, the connection fails as a Trust error before
// anything is printed or sent, and the pin is left as it was.
TEST_F(ConnectionTest, ChangedKeyFailsAndLeavesThePin) {
  auto server = serve(*key_b_);
  const std::string address = server->address();
  ASSERT_TRUE(db::save_fingerprint(*store_, address, key_a_->fingerprint).has_value());

  auto result = connect(address);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, conn::ConnectErrorKind::Trust);
  const std::string expected_text = "HOST KEY CHANGED for this server!\nexpected fingerprint: " +
                                    key_a_->fingerprint + "\nobserved fingerprint: " + key_b_->fingerprint +
                                    "\nIf this is intentional (server reinstall), use the client's\n"
                                    "forget-host command to reset trust for this address.";
  EXPECT_NE(result.error().message.find(expected_text), std::string::npos) << result.error().message;
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(db::get_fingerprint(*store_, address), key_a_->fingerprint);
  EXPECT_TRUE(seen().empty());
}

// Unsafe mode accepts key B at an address pinned to key A without replacing the pin, and reports
// the key it saw. The same server reached as localhost:port is a new address, yet no first-contact
// notice is printed and nothing is pinned, so the store still holds one host. The login uses the
// credentials saved under key B's fingerprint.
TEST_F(ConnectionTest, UnsafeModeAcceptsAnyKeyPinsNothingAndStillLogsIn) {
  LineProtocol protocol;
  protocol.accounts["alice"] = kSecret;
  auto server = serve(*key_b_, protocol);
  const std::string pinned_address = server->address();
  const std::string new_address = "localhost:" + std::to_string(server->port());
  ASSERT_TRUE(db::save_fingerprint(*store_, pinned_address, key_a_->fingerprint).has_value());
  ASSERT_TRUE(db::save_credentials(*store_, key_b_->fingerprint, "alice", kSecret).has_value());
  conn::set_unsafe_mode(true);

  auto changed = connect(pinned_address);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(db::get_fingerprint(*store_, pinned_address), key_a_->fingerprint);
  EXPECT_EQ(changed->fingerprint, key_b_->fingerprint);  // what this server presented

  auto fresh = connect(new_address);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(fresh->username, "alice");
  EXPECT_EQ(printed_.find("First contact"), std::string::npos);
  EXPECT_TRUE(printed_.ends_with("\rAuthenticated as alice\n")) << printed_;
  EXPECT_EQ(db::get_fingerprint(*store_, new_address), std::nullopt);
  EXPECT_TRUE(db::get_all_hosts(*store_).size() == 1);
}

// Each case starts a new server. An empty server_reply lets the server check the secret against
// its accounts; any other value forces that reply. A reply of OK with spaces around it logs in, a
// lone O does not, and the escape byte in a reply is printed as the replacement character.
TEST_F(ConnectionTest, AutomaticLoginOutcomes) {
  struct Case {
    const char* name;
    std::string server_reply;  // empty: check the secret against the account table
    std::string saved_secret;
    std::optional<std::string> user;
    std::string last_print;
  };
  const Case cases[] = {
      {"accepted", "", kSecret, "alice", "\rAuthenticated as alice\n"},
      {"bare OK", "  OK  ", kSecret, "alice", "\rAuthenticated as alice\n"},
      {"refused", "", "wrong", std::nullopt, "\rAuthentication failed: ERROR Invalid credentials\n"},
      {"too short", "O", kSecret, std::nullopt, "\rAuthentication failed: O\n"},
      {"server text is defused", "ERROR \x1b[2Jgone", kSecret, std::nullopt,
       "\rAuthentication failed: ERROR \xEF\xBF\xBD[2Jgone\n"},
  };
  for (const auto& c : cases) {
    LineProtocol protocol;
    protocol.accounts["alice"] = kSecret;
    protocol.auth_reply_override = c.server_reply;
    auto server = serve(*key_a_, protocol);
    // The recorded lines are shared by every server in this loop, so they are cleared for each
    // case.
    seen_->clear();
    // Saved again under key A's fingerprint in every case, so the AUTH line carries this case's
    // secret.
    ASSERT_TRUE(db::save_credentials(*store_, key_a_->fingerprint, "alice", c.saved_secret).has_value());

    auto result = connect(server->address());
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    EXPECT_EQ(result->username, c.user) << c.name;
    EXPECT_TRUE(printed_.ends_with(c.last_print)) << c.name << ": " << printed_;
    EXPECT_EQ(seen(), (std::vector<std::string>{"PING", "AUTH alice " + c.saved_secret})) << c.name;

    // Logged out or not, the connection stands.
    std::string reply;
    ASSERT_TRUE(result->stream.write_line("PING").has_value());
    ASSERT_TRUE(result->stream.read_line(reply).has_value());
    EXPECT_EQ(reply, "PONG\n") << c.name;
  }
}

// With saved_login off, the saved credentials are neither sent nor deleted, and only PING goes
// out.
TEST_F(ConnectionTest, WithoutTheSavedLoginOnlyThePingIsSent) {
  LineProtocol protocol;
  protocol.accounts["alice"] = kSecret;
  auto server = serve(*key_a_, protocol);
  ASSERT_TRUE(db::save_credentials(*store_, key_a_->fingerprint, "alice", kSecret).has_value());
  conn::ConnectOptions options;
  options.print = [this](std::string_view text) { printed_ += text; };
  options.saved_login = false;
  auto result = conn::connect(server->address(), *store_, options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->username, std::nullopt);
  EXPECT_EQ(result->fingerprint, key_a_->fingerprint);
  EXPECT_EQ(seen(), std::vector<std::string>{"PING"});
  EXPECT_TRUE(db::get_credentials(*store_, key_a_->fingerprint).has_value());  // still saved
}

// Credentials are stored by fingerprint, so both the numeric address and the localhost address log
// in as bob, while each address gets its own pin.
TEST_F(ConnectionTest, TwoAddressesOfOneServerShareCredentials) {
  LineProtocol protocol;
  protocol.accounts["bob"] = kSecret;
  auto server = serve(*key_a_, protocol);
  ASSERT_TRUE(db::save_credentials(*store_, key_a_->fingerprint, "bob", kSecret).has_value());
  for (const std::string& address : {server->address(), "localhost:" + std::to_string(server->port())}) {
    auto result = connect(address);
    ASSERT_TRUE(result.has_value()) << address << ": " << result.error().message;
    EXPECT_EQ(result->username, "bob") << address;
    EXPECT_EQ(db::get_fingerprint(*store_, address), key_a_->fingerprint);
  }
}

TEST_F(ConnectionTest, UnreachableOrMalformedAddressesAreTrustErrors) {
  // A port nobody listens on: bind one, then let it go.
  std::uint16_t free_port = 0;
  ::close(TestTlsServer::listen_loopback(free_port));

  struct Case {
    std::string address;
    std::string text;
  };
  // A missing port, a refused connection and a port above 65535. Each fails as a Trust error and
  // stores no host.
  const Case cases[] = {
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:" + std::to_string(free_port), "Connection refused"},
      {"127.0.0.1:99999", "invalid port"},
  };
  for (const auto& c : cases) {
    auto result = connect(c.address);
    ASSERT_FALSE(result.has_value()) << c.address;
    EXPECT_EQ(result.error().kind, conn::ConnectErrorKind::Trust) << c.address;
    EXPECT_NE(result.error().message.find(c.text), std::string::npos) << c.address << ": "
                                                                      << result.error().message;
    EXPECT_TRUE(db::get_all_hosts(*store_).empty()) << c.address;
  }
}

// The silent server never answers, so the 300 ms limit decides: the call must return between 290
// ms and 2 s with the time-out kind.
TEST_F(ConnectionTest, SilentServerTimesOutAndTheWorkerLetsGo) {
  vb_test::SilentServer silent;
  auto start = std::chrono::steady_clock::now();
  auto result = connect(silent.address(), 300ms);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, conn::ConnectErrorKind::TimedOut);
  EXPECT_EQ(result.error().message, "Connection timed out after 10 seconds");
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 2s);

  // The worker gives up on its own shortly after and closes its socket.
  for (int i = 0; i < 300 && silent.closed_by_client() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent.closed_by_client(), 1);
}

}  // namespace
