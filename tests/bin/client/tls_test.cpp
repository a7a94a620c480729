/*
 * Tests the client's TLS connector and stream against an in-process test server that uses
 * certificates generated for the suite. TlsConnector::create checks the server name, and connect
 * runs the handshake over a socket through a TofuVerifier, which accepts a key seen for the first
 * time, refuses a key that differs from the pin unless unsafe is set, and records the observed
 * fingerprint either way. The resulting TlsStream writes lines with write_line and reads them
 * either blocking, through read_line under a read timeout, or without waiting, through
 * read_available_line. Scripted server handlers decide which bytes arrive and how the connection
 * ends, so the tests cover framing, the line cap, closure handling and deadlines.
 */
#include "client/tls.hpp"

#include "bin/client/support/tls_test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

namespace tls = vantor_bet::bin::client::tls;
using namespace std::chrono_literals;
using vb_test::CertFiles;
using vb_test::ServerConn;
using vb_test::TestTlsServer;

namespace {

// The refusal text the client must include when a pinned key differs; host_key_changed fills in
// both placeholders.
const std::string kHostKeyChanged =
    "HOST KEY CHANGED for this server!\nexpected fingerprint: {expected}\nobserved fingerprint: "
    "{observed}\nIf this is intentional (server reinstall), use the client's\nforget-host command to "
    "reset trust for this address.";

std::string host_key_changed(const std::string& expected, const std::string& observed) {
  std::string text = kHostKeyChanged;
  // Both placeholders are ten characters long, so replacing 10 characters at each match swaps out
  // exactly the placeholder.
  text.replace(text.find("{expected}"), 10, expected);
  text.replace(text.find("{observed}"), 10, observed);
  return text;
}

class TlsTest : public ::testing::Test {
 protected:
  // Certificates are generated once for the whole suite; ec uses the default key options and other
  // uses a P-384 key, which gives it a different fingerprint.
  static void SetUpTestSuite() {
    dir_ = new vb_test::TempDir();
    ec_ = new CertFiles(vb_test::make_cert(dir_->path(), "ec"));
    other_ = new CertFiles(
        vb_test::make_cert(dir_->path(), "other", "-newkey ec -pkeyopt ec_paramgen_curve:P-384"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete ec_;
    delete dir_;
  }

  // Connects a TlsConnector to the server; the stream or the handshake error.
  static std::expected<tls::TlsStream, tls::IoError> open(const TestTlsServer& server,
                                                          std::optional<std::string> pinned = std::nullopt,
                                                          bool unsafe = false,
                                                          std::optional<std::string>* observed = nullptr) {
    // Every connection names localhost, and the observed fingerprint is copied after connect
    // whether or not the handshake succeeded, so refusals can still be checked.
    auto connector = tls::TlsConnector::create("localhost", std::move(pinned), unsafe);
    EXPECT_TRUE(connector.has_value());
    auto stream = connector->connect(tls::Socket(server.tcp_connect()));
    if (observed != nullptr) *observed = connector->observed_fingerprint();
    return stream;
  }

  // A server whose one connection sends `script` pieces (one record each),
  // then ends as `ending` says, after the client's "GO" line when `wait_go`.
  enum class Ending { Alert, Abrupt, StayOpen };
  // Each piece is a separate write, so a line spread over pieces tests joining across records; the
  // handler then waits for the client to close, which leaves a StayOpen connection idle until
  // then.
  static vb_test::Handler scripted(std::vector<std::string> script, Ending ending) {
    return [script, ending](ServerConn& c) {
      for (const auto& piece : script) c.write(piece);
      if (ending == Ending::Alert) c.close_notify();
      if (ending == Ending::Abrupt) c.abrupt_close();
      c.wait_for_client_close();
    };
  }

  static vb_test::TempDir* dir_;
  static CertFiles* ec_;
  static CertFiles* other_;
};
vb_test::TempDir* TlsTest::dir_ = nullptr;
CertFiles* TlsTest::ec_ = nullptr;
CertFiles* TlsTest::other_ = nullptr;

TEST_F(TlsTest, ServerNamesMustBeDnsNamesOrIpLiterals) {
  struct Case {
    const char* host;
    bool valid;
  };
  // A trailing dot and an underscore are accepted; empty text, a space, a leading hyphen, an empty
  // label, an incomplete dotted quad and a host with a port are rejected.
  const Case cases[] = {
      {"localhost", true},       {"game.example.org", true}, {"127.0.0.1", true}, {"::1", true},
      {"srv_1.local.", true},    {"[", false},               {"", false},         {"bad host", false},
      {"-lead.example", false},  {"a..b", false},            {"1.2.3", false},    {"x:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls::TlsConnector::create(c.host, std::nullopt, false).has_value(), c.valid) << c.host;
  }
}

TEST_F(TlsTest, OffersExactlyTheNineSignatureSchemesOnTls12And13) {
  // Runs once per protocol version, with the server reporting the client's offered signature
  // scheme codes and the negotiated version through the promise.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    std::promise<std::pair<std::vector<std::uint16_t>, int>> seen;
    auto fut = seen.get_future();
    TestTlsServer server(*ec_, [&](ServerConn& c) {
      seen.set_value({c.client_sigalgs(), c.version()});
      c.wait_for_client_close();
    }, version);
    auto stream = open(server);
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    auto [codes, negotiated] = fut.get();
    EXPECT_EQ(negotiated, version);
    // These are the nine codes in their offered order, and TofuVerifier must advertise the same
    // list.
    const std::vector<std::uint16_t> expected{0x0401, 0x0501, 0x0601, 0x0804, 0x0805,
                                              0x0806, 0x0403, 0x0503, 0x0603};
    EXPECT_EQ(codes, expected);
    auto offered = tls::TofuVerifier::supported_verify_schemes();
    EXPECT_EQ(std::vector<std::uint16_t>(offered.begin(), offered.end()), expected);
  }
}

TEST_F(TlsTest, RsaServerKeysWorkAndEd25519IsNotOffered) {
  auto rsa_cert = vb_test::make_cert(dir_->path(), "rsa", "-newkey rsa:2048");
  TestTlsServer rsa(rsa_cert, [](ServerConn& c) { c.wait_for_client_close(); });
  EXPECT_TRUE(open(rsa).has_value());

  auto ed = vb_test::make_cert(dir_->path(), "ed", "-newkey ed25519");
  TestTlsServer ed_server(ed, [](ServerConn& c) { c.wait_for_client_close(); });
  // The Ed25519 handshake fails because that scheme is not among those offered.
  EXPECT_FALSE(open(ed_server).has_value());
}

TEST_F(TlsTest, FirstContactAndPinnedKeyAreAcceptedAndObserved) {
  TestTlsServer server(*ec_, [](ServerConn& c) { c.wait_for_client_close(); });
  // A re-issued certificate for the same key carries the same fingerprint.
  auto reissued = vb_test::make_cert(dir_->path(), "reissued", "-key " + ec_->key.string(), "/CN=other-name");
  ASSERT_EQ(reissued.fingerprint, ec_->fingerprint);
  TestTlsServer reissued_server(reissued, [](ServerConn& c) { c.wait_for_client_close(); });

  struct Case {
    const char* name;
    const TestTlsServer& server;
    std::optional<std::string> pinned;
  };
  // First contact carries no pin and is accepted, and all three cases observe the same fingerprint
  // because both servers share one key.
  const Case cases[] = {
      {"first contact", server, std::nullopt},
      {"pinned", server, ec_->fingerprint},
      {"re-issued", reissued_server, ec_->fingerprint},
  };
  for (const auto& c : cases) {
    std::optional<std::string> observed;
    auto stream = open(c.server, c.pinned, false, &observed);
    EXPECT_TRUE(stream.has_value()) << c.name << ": " << (stream ? "" : stream.error().message);
    EXPECT_EQ(observed, ec_->fingerprint) << c.name;
  }
}

TEST_F(TlsTest, ChangedKeyStopsTheHandshakeUnlessUnsafe) {
  TestTlsServer server(*other_, [](ServerConn& c) { c.wait_for_client_close(); });

  std::optional<std::string> observed;
  // The connection is pinned to ec but served with other, so it fails as invalid data with a
  // message naming both fingerprints, and the observed one is still recorded.
  auto refused = open(server, ec_->fingerprint, false, &observed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_invalid_data());
  EXPECT_NE(refused.error().message.find(host_key_changed(ec_->fingerprint, other_->fingerprint)),
            std::string::npos)
      << refused.error().message;
  EXPECT_EQ(observed, other_->fingerprint);

  // An upper-case pin is never equal to an observed (lower-case) fingerprint.
  std::string upper = other_->fingerprint;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(open(server, upper).has_value());

  observed.reset();
  // With unsafe set the mismatch is let through, and the recorded fingerprint is still the
  // server's real one.
  auto unsafe = open(server, ec_->fingerprint, true, &observed);
  EXPECT_TRUE(unsafe.has_value());
  EXPECT_EQ(observed, other_->fingerprint);
}

TEST_F(TlsTest, VerifierRejectsAnUnparsableCertificateAndLeavesTheSlot) {
  auto slot = std::make_shared<tls::FingerprintSlot>();
  // The verifier is called directly, without a handshake; even with unsafe set, a certificate that
  // cannot be parsed is rejected and the slot stays empty.
  tls::TofuVerifier verifier(std::nullopt, slot, /*unsafe=*/true);
  const std::uint8_t junk[] = {0x30};
  auto verdict = verifier.verify_server_cert(junk);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error(), "certificate parse failed: truncated DER");
  EXPECT_EQ(slot->get(), std::nullopt);
}

TEST_F(TlsTest, WriteLineSendsTheTextAndOneLineFeed) {
  std::promise<std::string> raw;
  // The server reads two lines and then reports every byte it received, so the test sees the exact
  // bytes sent.
  TestTlsServer server(*ec_, [&](ServerConn& c) {
    (void)c.read_line();
    (void)c.read_line();
    raw.set_value(c.raw_received());
  });
  auto stream = open(server);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->write_line("PING").has_value());
  ASSERT_TRUE(stream->write_line("a\nb").has_value());  // not examined for line feeds
  EXPECT_EQ(raw.get_future().get(), "PING\na\nb\n");
}

TEST_F(TlsTest, ReadLineFramesLines) {
  // The pieces cover CR LF, an empty line, invalid UTF-8, a line split over two records, and a
  // final piece with no line feed before the closure alert.
  TestTlsServer server(*ec_, scripted({"PING\r\n", "\n", "bad \xff\xfe byte\n", "long", " line\nOK"},
                                      Ending::Alert));
  auto stream = open(server);
  ASSERT_TRUE(stream.has_value());
  std::string out;
  // read_line returns the number of bytes appended, so "PING\r\n" yields "PING\n", which is 5
  // bytes with the carriage return dropped.
  EXPECT_EQ(stream->read_line(out).value(), 5u);
  EXPECT_EQ(out, "PING\n");
  out.clear();
  EXPECT_EQ(stream->read_line(out).value(), 1u);
  EXPECT_EQ(out, "\n");
  out.clear();
  ASSERT_TRUE(stream->read_line(out).has_value());
  // Each invalid byte becomes U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(out, "bad \xEF\xBF\xBD\xEF\xBF\xBD byte\n");
  out = "kept:";
  ASSERT_TRUE(stream->read_line(out).has_value());
  EXPECT_EQ(out, "kept:long line\n");  // appended, pieces joined
  // The last piece before the closure alert has no line feed.
  out.clear();
  EXPECT_EQ(stream->read_line(out).value(), 2u);
  EXPECT_EQ(out, "OK");
  out.clear();
  // After the closure alert, read_line returns 0 and appends nothing on every later call.
  EXPECT_EQ(stream->read_line(out).value(), 0u);
  EXPECT_EQ(stream->read_line(out).value(), 0u);
  EXPECT_EQ(out, "");
}

TEST_F(TlsTest, ReadAvailableLineHandsOutBufferedLinesOneByOne) {
  std::promise<void> go;
  auto go_future = go.get_future().share();
  // The server sends two full lines and a fragment, then waits for go before finishing the
  // fragment and sending the closure alert.
  TestTlsServer server(*ec_, [go_future](ServerConn& c) {
    c.write("CRASH_BUSTED {}\nSECOND\npartial");
    go_future.wait();
    c.write(" end\n");
    c.close_notify();
    c.wait_for_client_close();
  });
  auto stream = open(server);
  ASSERT_TRUE(stream.has_value());

  std::optional<std::string> first;
  // read_available_line does not wait, so it is retried up to 2000 times until the first record
  // has arrived; the lines it returns have no line feed.
  for (int i = 0; i < 2000 && !first; ++i) first = stream->read_available_line().value();
  EXPECT_EQ(first, "CRASH_BUSTED {}");
  EXPECT_EQ(stream->read_available_line().value(), "SECOND");
  EXPECT_EQ(stream->read_available_line().value(), std::nullopt);  // "partial" is not a line yet
  go.set_value();

  std::optional<std::string> third;
  for (int i = 0; i < 2000 && !third; ++i) third = stream->read_available_line().value();
  EXPECT_EQ(third, "partial end");
  // After the closure alert: no line and no error, every time.
  for (int i = 0; i < 3; ++i) {
    auto polled = stream->read_available_line();
    ASSERT_TRUE(polled.has_value()) << polled.error().message;
    EXPECT_EQ(*polled, std::nullopt);
  }
}

TEST_F(TlsTest, ReadAvailableLineReturnsAtOnceWhenNothingArrived) {
  TestTlsServer server(*ec_, scripted({}, Ending::StayOpen));
  auto stream = open(server);
  ASSERT_TRUE(stream.has_value());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(stream->read_available_line().value(), std::nullopt);
  // Twenty polls of about a millisecond each; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(TlsTest, CloseWithoutAlertIsAnErrorButNotATimeout) {
  // Half a line followed by a close without the closure alert must fail as an unexpected end of
  // file, not as a time-out.
  TestTlsServer server(*ec_, scripted({"half"}, Ending::Abrupt));
  auto stream = open(server);
  ASSERT_TRUE(stream.has_value());
  std::string out;
  auto read = stream->read_line(out);
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().is_timeout());
  EXPECT_TRUE(read.error().is_unexpected_eof()) << read.error().message;

  TestTlsServer server2(*ec_, scripted({}, Ending::Abrupt));
  auto stream2 = open(server2);
  ASSERT_TRUE(stream2.has_value());
  std::expected<std::optional<std::string>, tls::IoError> polled;
  for (int i = 0; i < 2000; ++i) {
    polled = stream2->read_available_line();
    if (!polled) break;
  }
  ASSERT_FALSE(polled.has_value());
  EXPECT_FALSE(polled.error().is_timeout());
}

TEST_F(TlsTest, ReadLineTimesOutAfterTheReadTimeout) {
  TestTlsServer server(*ec_, scripted({}, Ending::StayOpen));
  auto stream = open(server);
  ASSERT_TRUE(stream.has_value());
  // A zero read timeout is refused.
  EXPECT_FALSE(stream->set_read_timeout(0ms).has_value());
  ASSERT_TRUE(stream->set_read_timeout(150ms).has_value());
  auto start = std::chrono::steady_clock::now();
  std::string out;
  auto read = stream->read_line(out);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is_timeout());
  // The read must have waited out the timeout, with 10 ms allowed below the 150 ms set.
  EXPECT_GE(waited, 140ms);
  // The stream stays usable after a time-out.
  EXPECT_TRUE(stream->write_line("still here").has_value());
}

TEST_F(TlsTest, ATricklingServerStillMeetsTheReadTimeout) {
  std::atomic<bool> stop{false};
  TestTlsServer server(*ec_, [&stop](ServerConn& c) {
    // A byte every 50 ms, never a line end, until the client gives up.
    for (int i = 0; i < 200 && !stop; ++i) {
      c.write("x");
      std::this_thread::sleep_for(50ms);
    }
    c.wait_for_client_close();
  });
  auto stream = open(server);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->set_read_timeout(300ms).has_value());
  // The timeout must bound the whole read_line call, because each byte arrives well within 300 ms
  // of the one before it and a timeout restarted per byte would not fire.
  auto start = std::chrono::steady_clock::now();
  std::string out;
  auto read = stream->read_line(out);
  auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is_timeout());
  EXPECT_LT(waited, 3s);  // 300 ms meant; far below the 10 s the trickle lasts
}

TEST_F(TlsTest, LinesAreCappedAtOneMebibyte) {
  const std::string longest(tls::kMaxLineBytes, 'x');
  TestTlsServer server(*ec_, [&longest](ServerConn& c) {
    // The first line is exactly kMaxLineBytes characters sent in 16384-byte writes, plus a line
    // feed; it is accepted and comes back as kMaxLineBytes + 1 bytes.
    for (std::size_t at = 0; at < longest.size(); at += 16384) c.write(longest.substr(at, 16384));
    c.write("\n");
    // With <=, the last substr starts at the end and is empty when the size is a multiple of
    // 16384, so this line also holds kMaxLineBytes characters before the "yy" that pushes it past
    // the cap.
    for (std::size_t at = 0; at <= longest.size(); at += 16384) c.write(longest.substr(at, 16384));
    c.write("yy");  // one byte too many, then more that never ends the line
    c.wait_for_client_close();
  });
  auto stream = open(server);
  ASSERT_TRUE(stream.has_value());
  std::string out;
  ASSERT_TRUE(stream->read_line(out).has_value());
  EXPECT_EQ(out.size(), tls::kMaxLineBytes + 1);
  out.clear();
  auto read = stream->read_line(out);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is_invalid_data()) << read.error().message;
  // On the cap error, nothing of the oversized line is appended to out.
  EXPECT_TRUE(out.empty());

  TestTlsServer flood(*ec_, [](ServerConn& c) {
    const std::string piece(16384, 'z');
    // 80 pieces of 16384 bytes make 1,310,720 bytes with no line end, so polling must fail as
    // invalid data instead of buffering without limit.
    for (int i = 0; i < 80; ++i) c.write(piece);  // 1.25 MiB without a line end
    c.wait_for_client_close();
  });
  auto polled_stream = open(flood);
  ASSERT_TRUE(polled_stream.has_value());
  std::expected<std::optional<std::string>, tls::IoError> polled;
  for (int i = 0; i < 5000; ++i) {
    polled = polled_stream->read_available_line();
    if (!polled) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(polled.has_value());
  EXPECT_TRUE(polled.error().is_invalid_data()) << polled.error().message;
}

TEST_F(TlsTest, SendsTheServerNameForNamesOnly) {
  std::promise<std::string> name;
  TestTlsServer server(*ec_, [&](ServerConn& c) {
    name.set_value(c.server_name());
    c.wait_for_client_close();
  });
  auto connector = tls::TlsConnector::create("localhost", std::nullopt, false);
  ASSERT_TRUE(connector->connect(tls::Socket(server.tcp_connect())).has_value());
  EXPECT_EQ(name.get_future().get(), "localhost");
}

TEST_F(TlsTest, HandshakeHonoursItsDeadline) {
  vb_test::SilentServer silent;
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(silent.address().substr(10)));
  auto connector = tls::TlsConnector::create("127.0.0.1", std::nullopt, false);
  auto start = std::chrono::steady_clock::now();
  // The second argument is an absolute steady_clock deadline; the silent server never answers, so
  // the handshake must fail with a time-out well within 2 s.
  auto stream = connector->connect(tls::Socket(TestTlsServer::connect_loopback(port)),
                                   std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(stream.error().is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
