// The TLS side of the server: the server context built from identity.p12, and
// one non-blocking TLS channel per accepted connection.
//
// Every wait of a channel is bounded by a deadline and ends early when the
// stop signal turns readable, so no peer can hold a connection's thread
// longer than the limits allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bin/server/unique_fd.hpp"
#include "protocol.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vantor_bet::bin::server {

using SteadyClock = std::chrono::steady_clock;

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const noexcept;
};
struct SslFree {
    void operator()(SSL* ssl) const noexcept;
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// TLS 1.3, and TLS 1.2 with ECDHE and AEAD suites only, with the server's key
// and certificate. Immutable once
// loaded; shared by every connection thread.
class ServerTlsContext {
  public:
    // Reads a PKCS#12 bundle exported with an empty password. Errors name the
    // file and what went wrong.
    [[nodiscard]] static std::expected<ServerTlsContext, std::string> load(
        const std::filesystem::path& p12);

    // SHA-256 of the certificate's SubjectPublicKeyInfo, 64 lower-case hex
    // digits: what clients pin on first contact.
    [[nodiscard]] const std::string& fingerprint() const noexcept { return fingerprint_; }

    // A fresh server-side TLS connection object, or none when out of memory.
    [[nodiscard]] SslPtr new_ssl() const noexcept;

  private:
    ServerTlsContext(std::shared_ptr<SSL_CTX> ctx, std::string fingerprint)
        : ctx_(std::move(ctx)), fingerprint_(std::move(fingerprint)) {}

    std::shared_ptr<SSL_CTX> ctx_;
    std::string fingerprint_;
};

// One accepted connection speaking TLS over a non-blocking socket. Used by
// one thread at a time.
class TlsChannel {
  public:
    // `stop_fd` turning readable aborts every wait with an error.
    TlsChannel(SslPtr ssl, UniqueFd socket, int stop_fd) noexcept;

    // Reads exactly `buffer.size()` bytes in the clear, before the handshake,
    // and never one more: what follows is the handshake's. Time-out: kind
    // TimedOut; the peer closing first: kind UnexpectedEof.
    [[nodiscard]] std::expected<void, protocol::IoError> read_plain(
        std::span<std::uint8_t> buffer, SteadyClock::time_point deadline);

    // Runs the server handshake to its end. Time-out: kind TimedOut.
    [[nodiscard]] std::expected<void, protocol::IoError> accept(SteadyClock::time_point deadline);

    // Reads decrypted bytes into `buffer`, waiting at most until `wake_at`:
    // a positive count; 0 when the peer closed the TLS session; an error of kind
    // TimedOut when nothing arrived in time (not a failure: the caller's turn to
    // do periodic work); any other error ends the connection.
    [[nodiscard]] std::expected<std::size_t, protocol::IoError> read(
        std::span<char> buffer, SteadyClock::time_point wake_at);

    // Writes all of `bytes` before `deadline`, or fails.
    [[nodiscard]] std::expected<void, protocol::IoError> write_all(
        std::string_view bytes, SteadyClock::time_point deadline);

    // Waits until `deadline` without reading: true when it passed; false when
    // a stop was requested, the peer ended its stream, or the socket was shut
    // down or reset first.
    [[nodiscard]] bool pause_until(SteadyClock::time_point deadline);

    [[nodiscard]] int socket_fd() const noexcept { return socket_.get(); }

    // One attempt to send the closure alert, without waiting.
    void close_notify() noexcept;

  private:
    enum class Want { Read, Write };
    // Waits until the socket is ready for `want`, the deadline passes or a stop
    // is requested.
    [[nodiscard]] std::expected<void, protocol::IoError> wait(Want want,
                                                              SteadyClock::time_point deadline);
    [[nodiscard]] protocol::IoError failure(int ssl_error, std::string_view what);

    UniqueFd socket_;
    SslPtr ssl_;  // freed before the socket closes
    int stop_fd_;
    bool broken_ = false;  // a fatal TLS error: no closure alert may follow
};

}  // namespace vantor_bet::bin::server
