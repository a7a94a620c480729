/*
 * Loads the server identity from a PKCS#12 bundle into one OpenSSL context and drives each
 * accepted connection's TLS session over a non-blocking socket. load parses the bundle, takes the
 * fingerprint from the certificate's public key, sets the protocol range, cipher suites, key and
 * chain, and new_ssl creates connection objects from that context. A TlsChannel may first take a
 * cleartext prefix with read_plain, then runs accept, then read and write_all. Each of these
 * retries on WANT_READ or WANT_WRITE through wait, which polls both the socket and the stop pipe
 * up to a deadline. failure turns OpenSSL errors into IoError kinds and marks fatal ones so
 * close_notify skips the closure alert.
 */
#include "bin/server/tls_server.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "tofu.hpp"

namespace vantor_bet::bin::server {

using protocol::IoError;

void SslCtxFree::operator()(SSL_CTX* ctx) const noexcept {
    SSL_CTX_free(ctx);
}
void SslFree::operator()(SSL* ssl) const noexcept {
    SSL_free(ssl);
}

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The most recent OpenSSL error of this thread as text, the queue emptied.
std::string openssl_error_text() {
    // Drains the whole error queue of this thread and keeps only the last code popped.
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return "unknown TLS error";
    char text[256];
    ERR_error_string_n(last, text, sizeof text);
    return text;
}

// These deleters free the bundle's OpenSSL objects on every early return of load.
struct Pkcs12Free {
    void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
// sk_X509_pop_free frees each certificate in the chain and then the stack itself.
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};

}  // namespace

std::expected<ServerTlsContext, std::string> ServerTlsContext::load(
    const std::filesystem::path& p12_path) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(
            fmt::format("cannot load the server identity {}: {}", p12_path.string(), why));
    };
    std::ifstream in(p12_path, std::ios::binary);
    if (!in) return fail("cannot open the file");
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    // Only bad() marks a read failure; reaching end of file is how the copy above stops.
    if (in.bad()) return fail("cannot read the file");

    // Cleared so the errors reported below come from this parse, not from earlier calls.
    ERR_clear_error();
    // d2i_PKCS12 moves the cursor it is given, so a copy is passed and bytes.data() stays intact.
    const unsigned char* cursor = bytes.data();
    std::unique_ptr<PKCS12, Pkcs12Free> bundle(
        d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (!bundle) return fail("not a PKCS#12 bundle (" + openssl_error_text() + ")");

    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    STACK_OF(X509)* raw_chain = nullptr;
    if (PKCS12_parse(bundle.get(), "", &raw_key, &raw_cert, &raw_chain) != 1) {
        return fail("cannot open the bundle with an empty password (" + openssl_error_text() + ")");
    }
    // Owned right after parsing, so every later failure frees the key, the certificate and the
    // chain.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw_key);
    std::unique_ptr<X509, X509Free> cert(raw_cert);
    std::unique_ptr<STACK_OF(X509), X509StackFree> chain(raw_chain);
    if (!key || !cert) return fail("the bundle holds no key or no certificate");

    // Called with no output buffer, i2d_X509 returns only the DER length; the second call below
    // writes into a buffer of that size.
    int der_len = i2d_X509(cert.get(), nullptr);
    if (der_len <= 0) return fail("cannot encode the certificate");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(der_len));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    // The same walk over the certificate that clients use, so the printed
    // fingerprint is exactly the one they pin.
    auto fingerprint = tofu::spki_fingerprint(der);
    if (!fingerprint) return fail("cannot read the certificate's key: " + fingerprint.error());

    // A shared_ptr, so copies of the context share one SSL_CTX, freed with the last copy.
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SslCtxFree{});
    if (!ctx) return fail(openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // TLS 1.2 only with forward secrecy and authenticated encryption: the CBC
    // suites (Lucky Thirteen and friends) and static RSA key exchange are not
    // offered. TLS 1.3 keeps OpenSSL's default suites, all of them AEAD.
    if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1 ||
        SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1) {
        return fail("cannot set the cipher suites (" + openssl_error_text() + ")");
    }
    // Peer-initiated renegotiation costs us a handshake on demand; nothing needs it.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    // Partial writes let SSL_write_ex succeed with fewer bytes than asked, which write_all loops
    // over; released buffers let OpenSSL drop a connection's buffers while it is idle.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // Clients open a fresh session on every connection; tickets would be sent for nothing.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    // The key must match the certificate before the context is handed out.
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        return fail("the key does not fit the certificate (" + openssl_error_text() + ")");
    }
    // chain is null when the bundle has no extra certificates. add1 takes its own reference, so
    // freeing the stack at the end of load leaves the context's copies alive.
    for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
        X509* extra = sk_X509_value(chain.get(), i);
        if (SSL_CTX_add1_chain_cert(ctx.get(), extra) != 1) return fail(openssl_error_text());
    }
    return ServerTlsContext(std::move(ctx), std::move(*fingerprint));
}

SslPtr ServerTlsContext::new_ssl() const noexcept {
    // SSL_new returns null on failure, which gives an empty SslPtr.
    return SslPtr(SSL_new(ctx_.get()));
}

// ---------------------------------------------------------------------------

TlsChannel::TlsChannel(SslPtr ssl, UniqueFd socket, int stop_fd) noexcept
    : socket_(std::move(socket)), ssl_(std::move(ssl)), stop_fd_(stop_fd) {}

std::expected<void, IoError> TlsChannel::wait(Want want, SteadyClock::time_point deadline) {
    for (;;) {
        auto now = SteadyClock::now();
        if (now >= deadline) return std::unexpected(IoError::timed_out("timed out"));
        // Rounded up so a sub-millisecond remainder polls for 1 ms instead of 0, which would
        // return at once and spin: 0.3 ms left becomes 1 ms. The 60 s cap keeps the int timeout in
        // range on far deadlines; the loop then checks again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[2] = {
            {socket_.get(), static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0},
            {stop_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n < 0) {
            // An interrupted poll is retried with the time left recomputed.
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno, "poll"));
        }
        // The stop pipe is checked before the socket, so a stop wins when both are ready.
        if (fds[1].revents != 0) return std::unexpected(IoError::other("server stopping"));
        // Errors and hang-ups are left for the TLS call to report.
        if (fds[0].revents != 0) return {};
    }
}

IoError TlsChannel::failure(int ssl_error, std::string_view what) {
    // errno is saved on entry, before the formatting and error-queue calls below can change it.
    int saved_errno = errno;
    // SYSCALL and SSL errors end the TLS session: broken_ then keeps close_notify from calling
    // SSL_shutdown.
    if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_SSL) broken_ = true;
    switch (ssl_error) {
        case SSL_ERROR_ZERO_RETURN:
            return IoError::unexpected_eof(fmt::format("{}: peer closed the connection", what));
        case SSL_ERROR_SYSCALL:
            // An empty error queue means the socket failed, not TLS; an errno of 0 then means the
            // peer closed without a closure alert.
            if (ERR_peek_error() == 0) {
                if (saved_errno == 0)
                    return IoError::unexpected_eof(fmt::format("{}: connection ended", what));
                return IoError::from_errno(saved_errno, what);
            }
            break;
        default:
            break;
    }
    // Every other case, including SYSCALL with OpenSSL errors queued, becomes invalid data
    // carrying the last OpenSSL error.
    return IoError::invalid_data(fmt::format("{}: {}", what, openssl_error_text()));
}

std::expected<void, IoError> TlsChannel::read_plain(std::span<std::uint8_t> buffer,
                                                    SteadyClock::time_point deadline) {
    while (!buffer.empty()) {
        // A plain recv, not an OpenSSL read, so nothing past the prefix is taken from the socket
        // and the handshake bytes stay there for accept.
        auto got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (got > 0) {
            buffer = buffer.subspan(static_cast<std::size_t>(got));
            continue;
        }
        // The peer closed before the whole prefix arrived.
        if (got == 0) return std::unexpected(IoError::unexpected_eof("connection ended"));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(IoError::from_errno(errno, "read"));
        // EAGAIN means the non-blocking socket has nothing yet: wait, then loop.
        if (auto ready = wait(Want::Read, deadline); !ready) return std::unexpected(ready.error());
    }
    return {};
}

std::expected<void, IoError> TlsChannel::accept(SteadyClock::time_point deadline) {
    // The socket is attached to the TLS object only here, after read_plain has taken its prefix.
    if (SSL_set_fd(ssl_.get(), socket_.get()) != 1) {
        return std::unexpected(IoError::other("TLS set-up: " + openssl_error_text()));
    }
    SSL_set_accept_state(ssl_.get());
    for (;;) {
        // Cleared before each attempt so SSL_get_error and failure see only this call's errors and
        // errno.
        ERR_clear_error();
        errno = 0;
        int rc = SSL_do_handshake(ssl_.get());
        if (rc == 1) return {};
        int err = SSL_get_error(ssl_.get(), rc);
        // The socket was not ready: wait for the direction OpenSSL named, then retry the
        // handshake.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            auto ready = wait(err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, deadline);
            if (!ready) return std::unexpected(ready.error());
            continue;
        }
        return std::unexpected(failure(err, "TLS handshake"));
    }
}

std::expected<std::size_t, IoError> TlsChannel::read(std::span<char> buffer,
                                                     SteadyClock::time_point wake_at) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        std::size_t got = 0;
        if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got) == 1) return got;
        // With the _ex functions a failure returns 0, which is the value passed to SSL_get_error.
        int err = SSL_get_error(ssl_.get(), 0);
        // A closure alert from the peer gives 0, the header's "peer closed".
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        // The wait follows what OpenSSL asks for, which for a read can be the socket turning
        // writable.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            auto ready = wait(err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, wake_at);
            if (!ready) return std::unexpected(ready.error());
            continue;
        }
        return std::unexpected(failure(err, "read"));
    }
}

std::expected<void, IoError> TlsChannel::write_all(std::string_view bytes,
                                                   SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
        ERR_clear_error();
        errno = 0;
        std::size_t written = 0;
        if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1) {
            // With partial writes enabled, written can be less than the size; the rest goes out on
            // the next pass.
            bytes.remove_prefix(written);
            continue;
        }
        int err = SSL_get_error(ssl_.get(), 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            auto ready = wait(err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, deadline);
            if (!ready) return std::unexpected(ready.error());
            continue;  // a retried write passes the same bytes again
        }
        return std::unexpected(failure(err, "write"));
    }
    return {};
}

bool TlsChannel::pause_until(SteadyClock::time_point deadline) {
    for (;;) {
        auto now = SteadyClock::now();
        // true only when the deadline arrives with no event on either descriptor.
        if (now >= deadline) return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // Only the end of the peer's stream, a hang-up or an error: bytes the
        // peer sent meanwhile wait for the next read.
        pollfd fds[2] = {{socket_.get(), POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
        // EINTR loops; any other poll error ends the pause as false.
        if (n < 0 && errno != EINTR) return false;
        // Any event ends the pause: POLLRDHUP, the hang-up and error flags that poll always
        // reports, or the stop pipe.
        if (n > 0) return false;
    }
}

void TlsChannel::close_notify() noexcept {
    ERR_clear_error();
    // The alert is sent only after a finished handshake and no fatal error; on the non-blocking
    // socket SSL_shutdown does not wait for the peer's reply.
    if (!broken_ && SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());
    // Cleared so errors from a failed shutdown are not left in this thread's queue for its next
    // OpenSSL call.
    ERR_clear_error();
}

}  // namespace vantor_bet::bin::server
