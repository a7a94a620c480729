#include "client/tls.hpp"

#include "tofu.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <variant>

namespace vantor_bet::bin::client::tls {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The signature schemes offered for the server's handshake signature: code
// point and OpenSSL's name for it, in order of preference.
struct Scheme {
  std::uint16_t code;
  const char* name;
};
constexpr std::array<Scheme, 9> kSchemes{{
    {0x0401, "rsa_pkcs1_sha256"},
    {0x0501, "rsa_pkcs1_sha384"},
    {0x0601, "rsa_pkcs1_sha512"},
    {0x0804, "rsa_pss_rsae_sha256"},
    {0x0805, "rsa_pss_rsae_sha384"},
    {0x0806, "rsa_pss_rsae_sha512"},
    {0x0403, "ecdsa_secp256r1_sha256"},
    {0x0503, "ecdsa_secp384r1_sha384"},
    {0x0603, "ecdsa_secp521r1_sha512"},
}};
constexpr std::array<std::uint16_t, 9> kSchemeCodes = [] {
  std::array<std::uint16_t, 9> codes{};
  for (std::size_t i = 0; i < kSchemes.size(); ++i) codes[i] = kSchemes[i].code;
  return codes;
}();

// A connection worker may still be in a handshake when the program exits
// (the caller stopped waiting for it). OpenSSL's exit-time clean-up would
// free what that thread is using, so it is turned off; the system reclaims
// the memory anyway. Runs before main, ahead of any other OpenSSL use.
[[maybe_unused]] const bool kNoExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::string sigalgs_list() {
  std::string list;
  for (const auto& s : kSchemes) {
    if (!list.empty()) list += ':';
    list += s.name;
  }
  return list;
}

// Text of the first queued OpenSSL error (and clears the queue).
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// ---------------------------------------------------------------------------
// Socket BIO: plain send/recv on a non-blocking descriptor that the session
// owns. Our own rather than OpenSSL's so that writes to a closed peer never
// raise SIGPIPE (MSG_NOSIGNAL) and so the last errno and end of file are kept
// for telling the error kinds apart.

struct BioState {
  int fd = -1;
  bool eof = false;
  int last_errno = 0;
};

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_write(BIO* bio, const char* data, int size) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(st->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0) {
    st->last_errno = errno;
    if (retryable(errno)) BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(st->fd, data, static_cast<std::size_t>(size), 0);
  if (n < 0) {
    st->last_errno = errno;
    if (retryable(errno)) BIO_set_retry_read(bio);
    return -1;
  }
  if (n == 0) st->eof = true;
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return st != nullptr && st->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_data(bio, new BioState{});
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) {
  delete static_cast<BioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantor-bet socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

BioState& bio_state(SSL* ssl) { return *static_cast<BioState*>(BIO_get_data(SSL_get_rbio(ssl))); }

// ---------------------------------------------------------------------------
// Waiting on the socket

std::optional<milliseconds> remaining(std::optional<Clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds{0};
}

// Waits until the socket is ready for `events` (errors and hang-ups count as
// ready: the next call reports them). False when `timeout` ran out first; no
// time-out waits for good.
std::expected<bool, IoError> wait_ready(int fd, short events, std::optional<milliseconds> timeout) {
  auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    pollfd p{fd, events, 0};
    auto left = remaining(deadline);
    int rc = ::poll(&p, 1, left ? static_cast<int>(std::min<long long>(left->count(), 1LL << 30)) : -1);
    if (rc > 0) return true;
    if (rc == 0) {
      if (!left || left->count() > 0) continue;  // woke early; wait the rest
      return false;
    }
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "poll"));
  }
}

// One step of the TLS engine: what an SSL_* call asked for next.
enum class Step { Done, WantRead, WantWrite, Closed };

// Classifies the result of an SSL_* call; errors become IoError values.
std::expected<Step, IoError> classify(SSL* ssl, int rc) {
  if (rc > 0) return Step::Done;
  int err = SSL_get_error(ssl, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Step::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Step::Closed;
    case SSL_ERROR_SYSCALL: {
      ERR_clear_error();
      BioState& st = bio_state(ssl);
      if (st.eof || st.last_errno == 0) {
        return std::unexpected(IoError::unexpected_eof("connection ended without a TLS closure alert"));
      }
      return std::unexpected(IoError::from_errno(st.last_errno));
    }
    case SSL_ERROR_SSL: {
      unsigned long code = ERR_peek_error();
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return std::unexpected(IoError::unexpected_eof("connection ended without a TLS closure alert"));
      }
      return std::unexpected(IoError::invalid_data(openssl_error("TLS error")));
    }
    default:
      return std::unexpected(IoError::other(openssl_error("TLS error")));
  }
}

// Waits for what the TLS engine asked for. False when the wait ran out.
std::expected<bool, IoError> wait_for_step(SSL* ssl, Step step, std::optional<milliseconds> timeout) {
  return wait_ready(bio_state(ssl).fd, step == Step::WantWrite ? POLLOUT : POLLIN, timeout);
}

IoError timed_out() { return IoError::timed_out("timed out waiting for the server"); }

IoError line_too_long() {
  return IoError::invalid_data("the server sent a line longer than 1 MiB");
}

// ---------------------------------------------------------------------------
// Server names

bool is_ip_literal(std::string_view host) {
  std::string text(host);
  in6_addr addr{};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1 || ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// Host names as DNS allows them: dot-separated labels of 1-63 letters,
// digits, hyphens (not at either end) and underscores, 253 bytes at most, an
// optional final dot.
bool is_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  bool all_numeric = true;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (!alpha && !digit && c != '-' && c != '_') return false;
    }
    bool numeric = label.find_first_not_of("0123456789") == std::string_view::npos;
    all_numeric = all_numeric && numeric;
    start = end + 1;
  }
  return !all_numeric;  // "1.2.3" is a malformed address, not a name
}

// ---------------------------------------------------------------------------
// The verifier hook

// Where the callback leaves the verifier's rejection text for the handshake's
// error; set per connection, only while the handshake runs.
int rejection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces OpenSSL's certificate-path check. The handshake signature is still
// verified by OpenSSL against the key of this certificate.
int verify_callback(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const TofuVerifier*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* rejection = ssl ? static_cast<std::string*>(SSL_get_ex_data(ssl, rejection_index())) : nullptr;

  std::expected<void, std::string> verdict = std::unexpected(std::string("no server certificate"));
  if (cert != nullptr) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len > 0) {
      verdict = verifier->verify_server_cert({der, static_cast<std::size_t>(len)});
    } else {
      verdict = std::unexpected(std::string("certificate parse failed: cannot encode certificate"));
    }
    OPENSSL_free(der);
  }
  if (verdict) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  if (rejection != nullptr) *rejection = verdict.error();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TofuVerifier

std::expected<void, std::string> TofuVerifier::verify_server_cert(
    std::span<const std::uint8_t> end_entity_der) const {
  auto fingerprint = tofu::spki_fingerprint(end_entity_der);
  if (!fingerprint) return std::unexpected("certificate parse failed: " + fingerprint.error());
  observed_->set(*fingerprint);
  if (unsafe_) return {};

  auto decision = tofu::decide(pinned_ ? std::optional<std::string_view>(*pinned_) : std::nullopt,
                               *fingerprint);
  if (const auto* mismatch = std::get_if<tofu::Mismatch>(&decision)) {
    return std::unexpected(
        "HOST KEY CHANGED for this server!\nexpected fingerprint: " + mismatch->expected +
        "\nobserved fingerprint: " + mismatch->observed +
        "\nIf this is intentional (server reinstall), use the client's\nforget-host command to reset "
        "trust for this address.");
  }
  return {};
}

std::span<const std::uint16_t> TofuVerifier::supported_verify_schemes() noexcept { return kSchemeCodes; }

// ---------------------------------------------------------------------------
// TlsConnector

struct TlsConnector::Config {
  std::shared_ptr<TofuVerifier> verifier;  // outlives ctx: ctx points at it
  SslCtxPtr ctx;
  bool send_server_name = false;
};

struct TlsStream::Session {
  std::mutex mutex;
  std::shared_ptr<const void> config;  // keeps the context and its verifier alive
  SslPtr ssl;
  protocol::LineBuffer buffer;
  std::optional<milliseconds> read_timeout{kDefaultReadTimeout};
  Socket socket;

  ~Session() {
    // Close at once: no closure alert, no waiting.
    ssl.reset();
    socket.reset();
  }
};

TlsConnector::TlsConnector(std::string server_name, std::shared_ptr<Config> config,
                           std::shared_ptr<FingerprintSlot> observed)
    : server_name_(std::move(server_name)), config_(std::move(config)), observed_(std::move(observed)) {}
TlsConnector::TlsConnector(TlsConnector&&) noexcept = default;
TlsConnector& TlsConnector::operator=(TlsConnector&&) noexcept = default;
TlsConnector::~TlsConnector() = default;

std::expected<TlsConnector, IoError> TlsConnector::create(std::string_view host,
                                                         std::optional<std::string> pinned, bool unsafe) {
  bool ip = is_ip_literal(host);
  if (!ip && !is_dns_name(host)) {
    return std::unexpected(IoError::other("invalid server name: \"" + std::string(host) + "\""));
  }
  auto observed = std::make_shared<FingerprintSlot>();
  auto config = std::make_shared<Config>();
  config->verifier = std::make_shared<TofuVerifier>(std::move(pinned), observed, unsafe);
  config->send_server_name = !ip;

  ERR_clear_error();
  config->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = config->ctx.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, sigalgs_list().c_str()) != 1) {
    return std::unexpected(IoError::other(openssl_error("cannot set up TLS")));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, config->verifier.get());
  // The verifier runs once per connection: a renegotiation must not bring a
  // second certificate past it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return TlsConnector(std::string(host), std::move(config), std::move(observed));
}

std::expected<TlsStream, IoError> TlsConnector::connect(Socket socket,
                                                        std::optional<Clock::time_point> deadline) {
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno, "socket"));
  }
  ERR_clear_error();
  SslPtr ssl(SSL_new(config_->ctx.get()));
  BIO* bio = ssl ? BIO_new(socket_bio_method()) : nullptr;
  if (bio == nullptr) return std::unexpected(IoError::other(openssl_error("cannot create a TLS connection")));
  static_cast<BioState*>(BIO_get_data(bio))->fd = socket.get();
  SSL_set_bio(ssl.get(), bio, bio);
  if (config_->send_server_name && SSL_set_tlsext_host_name(ssl.get(), server_name_.c_str()) != 1) {
    return std::unexpected(IoError::other(openssl_error("invalid server name")));
  }

  std::string rejection;
  SSL_set_ex_data(ssl.get(), rejection_index(), &rejection);
  for (;;) {
    ERR_clear_error();
    auto step = classify(ssl.get(), SSL_connect(ssl.get()));
    if (!step) {
      SSL_set_ex_data(ssl.get(), rejection_index(), nullptr);
      if (!rejection.empty()) return std::unexpected(IoError::invalid_data(rejection));
      return std::unexpected(step.error());
    }
    if (*step == Step::Done) break;
    if (*step == Step::Closed) {
      return std::unexpected(IoError::unexpected_eof("server closed the connection during the handshake"));
    }
    auto ready = wait_for_step(ssl.get(), *step, remaining(deadline));
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(IoError::timed_out("TLS handshake timed out"));
  }
  SSL_set_ex_data(ssl.get(), rejection_index(), nullptr);

  auto session = std::make_shared<TlsStream::Session>();
  session->config = config_;
  session->ssl = std::move(ssl);
  session->socket = std::move(socket);
  return TlsStream(std::move(session));
}

// ---------------------------------------------------------------------------
// TlsStream

namespace {

// Reads whatever plaintext the engine has into the line buffer: the byte
// count, or the step it needs first.
std::expected<std::variant<std::size_t, Step>, IoError> read_some(TlsStream::Session& s) {
  std::array<char, 4096> scratch;
  std::size_t n = 0;
  ERR_clear_error();
  int rc = SSL_read_ex(s.ssl.get(), scratch.data(), scratch.size(), &n);
  if (rc == 1) {
    s.buffer.push(std::string_view(scratch.data(), n));
    return n;
  }
  auto step = classify(s.ssl.get(), rc);
  if (!step) return std::unexpected(step.error());
  return *step;
}

}  // namespace

std::expected<void, IoError> TlsStream::write_line(std::string_view text) {
  std::lock_guard lock(session_->mutex);
  Session& s = *session_;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  for (;;) {
    std::size_t written = 0;
    ERR_clear_error();
    int rc = SSL_write_ex(s.ssl.get(), line.data(), line.size(), &written);
    if (rc == 1) return {};
    auto step = classify(s.ssl.get(), rc);
    if (!step) return std::unexpected(step.error());
    if (*step == Step::Closed) return std::unexpected(IoError::other("the TLS session has ended"));
    // Same buffer, same length on retry, as OpenSSL requires.
    auto ready = wait_for_step(s.ssl.get(), *step, s.read_timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

std::expected<std::size_t, IoError> TlsStream::read_line(std::string& out,
                                                        std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(session_->mutex);
  Session& s = *session_;
  // One deadline for the whole line: a server that sends a byte now and then
  // must not hold the client for ever.
  if (s.read_timeout) {
    const auto own = Clock::now() + *s.read_timeout;
    deadline = deadline ? std::min(*deadline, own) : own;
  }
  for (;;) {
    if (auto line = s.buffer.next_line()) {
      out += *line;
      out += '\n';
      return line->size() + 1;
    }
    if (s.buffer.size() > kMaxLineBytes) return std::unexpected(line_too_long());
    auto got = read_some(s);
    if (!got) return std::unexpected(got.error());
    if (std::holds_alternative<std::size_t>(*got)) continue;
    Step step = std::get<Step>(*got);
    if (step == Step::Closed) {
      auto rest = s.buffer.take_rest();
      if (!rest) return 0;
      out += *rest;
      return rest->size();
    }
    auto left = remaining(deadline);
    if (left && left->count() == 0) return std::unexpected(timed_out());
    auto ready = wait_for_step(s.ssl.get(), step, left);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

std::expected<std::optional<std::string>, IoError> TlsStream::read_available_line() {
  std::lock_guard lock(session_->mutex);
  Session& s = *session_;
  if (auto line = s.buffer.next_line()) return line;

  // Drain what has arrived, waiting at most kPollWait for each next piece,
  // until no more comes or a line's worth is held; then hand out the first
  // whole line.
  while (s.buffer.size() <= kMaxLineBytes) {
    auto got = read_some(s);
    if (!got) {
      if (got.error().is_timeout()) break;
      return std::unexpected(got.error());
    }
    if (std::holds_alternative<std::size_t>(*got)) continue;
    Step step = std::get<Step>(*got);
    if (step == Step::Closed) break;
    auto ready = wait_for_step(s.ssl.get(), step, kPollWait);
    if (!ready) {
      if (ready.error().is_timeout()) break;
      return std::unexpected(ready.error());
    }
    if (!*ready) break;
  }
  auto line = s.buffer.next_line();
  if (!line && s.buffer.size() > kMaxLineBytes) return std::unexpected(line_too_long());
  return line;
}

std::expected<void, IoError> TlsStream::set_read_timeout(std::optional<milliseconds> timeout) {
  std::lock_guard lock(session_->mutex);
  if (timeout && timeout->count() <= 0) {
    return std::unexpected(IoError::other("a read time-out must be longer than zero"));
  }
  session_->read_timeout = timeout;
  return {};
}

}  // namespace vantor_bet::bin::client::tls
