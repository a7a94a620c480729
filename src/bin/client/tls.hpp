// TLS transport of the client: a connector that runs the handshake with the
// trust-on-first-use verifier in place of certificate-path validation, and a
// line stream over the established connection.
//
// Wire: TLS 1.2 or 1.3 with OpenSSL's default suites and groups; the server's
// handshake signature is checked against the key of the certificate it
// presents, offering exactly these schemes, in order: rsa_pkcs1_sha256,
// rsa_pkcs1_sha384, rsa_pkcs1_sha512, rsa_pss_rsae_sha256, rsa_pss_rsae_sha384,
// rsa_pss_rsae_sha512, ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384,
// ecdsa_secp521r1_sha512. No client certificate.
//
// Lines: text plus one LF on write; on read the LF and one CR before it are
// dropped and invalid UTF-8 becomes U+FFFD (protocol::LineBuffer).
#pragma once

#include "protocol.hpp"

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantor_bet::bin::client::tls {

using protocol::IoError;

// Read time-out a new session starts with.
inline constexpr std::chrono::milliseconds kDefaultReadTimeout{10'000};
// The longest read_available_line waits for more bytes before giving up.
inline constexpr std::chrono::milliseconds kPollWait{1};
// The longest line a server may send (without its line end). A longer one is
// an InvalidData error: the client keeps no unbounded buffer for a server.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// A move-only owner of one socket descriptor, closed when the owner goes away.
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The fingerprint the verifier saw during a handshake; written on the
// handshake's thread, read by the connector afterwards. Empty until a
// certificate has been parsed.
class FingerprintSlot {
 public:
  void set(std::string fingerprint) {
    std::lock_guard lock(mutex_);
    value_ = std::move(fingerprint);
  }
  [[nodiscard]] std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// Judges the server by the fingerprint of its key alone: any key on first
// contact (nothing pinned), afterwards only the pinned one; in unsafe mode any
// key. Issuer, names, validity dates and timestamps are not consulted.
class TofuVerifier {
 public:
  TofuVerifier(std::optional<std::string> pinned, std::shared_ptr<FingerprintSlot> observed,
               bool unsafe)
      : pinned_(std::move(pinned)), observed_(std::move(observed)), unsafe_(unsafe) {}

  // Given the DER bytes of the server's end-entity certificate: records its
  // fingerprint in the observed slot and accepts, or returns the rejection
  // text: "certificate parse failed: {reason}" (slot untouched) or the
  // "HOST KEY CHANGED for this server!..." notice naming both fingerprints.
  [[nodiscard]] std::expected<void, std::string> verify_server_cert(
      std::span<const std::uint8_t> end_entity_der) const;

  // The signature schemes offered for the server's handshake signature, as
  // their TLS code points, in order of preference.
  [[nodiscard]] static std::span<const std::uint16_t> supported_verify_schemes() noexcept;

 private:
  std::optional<std::string> pinned_;
  std::shared_ptr<FingerprintSlot> observed_;
  bool unsafe_;
};

class TlsStream;

// The TLS client set-up for one connection attempt.
class TlsConnector {
 public:
  // Builds the client configuration around a TofuVerifier. Fails only when
  // `host` is neither a valid DNS name nor an IP address literal (or OpenSSL
  // cannot make a context); touches no socket.
  [[nodiscard]] static std::expected<TlsConnector, IoError> create(std::string_view host,
                                                                  std::optional<std::string> pinned,
                                                                  bool unsafe);

  // Takes a connected TCP socket and runs the handshake on it, blocking until
  // it ends, or until `deadline` when one is given (a TimedOut error). On
  // failure the socket is closed; a rejection by the verifier is an
  // InvalidData error whose text carries the verifier's message. A new stream
  // has a read time-out of 10 seconds.
  [[nodiscard]] std::expected<TlsStream, IoError> connect(
      Socket socket,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // What the verifier observed in the last handshake, if it got that far.
  [[nodiscard]] std::optional<std::string> observed_fingerprint() const { return observed_->get(); }

  TlsConnector(TlsConnector&&) noexcept;
  TlsConnector& operator=(TlsConnector&&) noexcept;
  ~TlsConnector();

 private:
  struct Config;
  TlsConnector(std::string server_name, std::shared_ptr<Config> config,
               std::shared_ptr<FingerprintSlot> observed);

  std::string server_name_;
  std::shared_ptr<Config> config_;  // immutable once built
  std::shared_ptr<FingerprintSlot> observed_;
};

// One established connection carrying lines. Copies share the session; every
// operation holds the session's lock for its whole run (blocking waits
// included), so a request/reply exchange never interleaves with a poll. The
// socket closes when the last copy goes away, without a TLS closure alert.
// Errors come back as they are; the stream keeps no error state.
class TlsStream {
 public:
  // Writes the text and one LF (no CR added; embedded LFs are not examined).
  [[nodiscard]] std::expected<void, IoError> write_line(std::string_view text);

  // Blocks for the next line, at most the read time-out in all (however the
  // bytes trickle in) and never past `deadline` when one is given. Appends the
  // line plus "\n" to `out` and returns its byte length plus one. After the
  // server's closure alert: appends the last unterminated piece, if any,
  // without "\n" and returns its length, else returns 0. A TCP close without
  // an alert is an UnexpectedEof error; a time-out is TimedOut; a line longer
  // than kMaxLineBytes is InvalidData.
  [[nodiscard]] std::expected<std::size_t, IoError> read_line(
      std::string& out,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Never waits more than about a millisecond at a time: returns a buffered
  // line at once, otherwise drains what has arrived (up to kMaxLineBytes held)
  // and returns the first whole line, or none. After a closure alert: none and
  // no error. A line longer than kMaxLineBytes is InvalidData.
  [[nodiscard]] std::expected<std::optional<std::string>, IoError> read_available_line();

  // None waits forever. A zero duration is refused (an Other error).
  [[nodiscard]] std::expected<void, IoError> set_read_timeout(
      std::optional<std::chrono::milliseconds> timeout);

  struct Session;

 private:
  friend class TlsConnector;
  explicit TlsStream(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::shared_ptr<Session> session_;
};

}  // namespace vantor_bet::bin::client::tls
