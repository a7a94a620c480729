// Connection establishment: from an address typed by the user to a ready
// stream. TCP and the TLS handshake run on a detached worker thread; the
// caller waits at most 10 seconds for its one result, then pins the key on
// first contact, probes with "PING" and logs in with the credentials saved for
// the server's key.
//
// Only the calling thread touches the store; the worker gets copies.
#pragma once

#include "client/database.hpp"
#include "client/tls.hpp"
#include "protocol.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantor_bet::bin::client::connection {

using tls::TlsStream;

// The process-wide unsafe mode: when set, the server's key is accepted
// whatever is pinned and nothing is pinned. Set once at start-up; read at the
// start of every connection attempt. Both under one lock.
void set_unsafe_mode(bool unsafe);
[[nodiscard]] bool unsafe_mode();

// A failure of resolving, connecting or the handshake (a changed key
// included); the message is shown to the user as it is.
struct TrustError {
  std::string message;
  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
};

enum class ConnectErrorKind : std::uint8_t {
  TimedOut,       // "Connection timed out after 10 seconds"
  AttemptFailed,  // "Connection attempt failed": the worker ended without a result
  Trust,          // a TrustError: resolve, TCP, server name or handshake
  Store,          // pinning the key on first contact failed
  Io,             // setting the read time-out, or the PING/AUTH exchange failed
};

struct ConnectError {
  ConnectErrorKind kind;
  std::string message;  // the text to show after "Failed to connect: "
  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
};

struct Connected {
  TlsStream stream;
  std::optional<std::string> username;     // set when the automatic login succeeded
  std::optional<std::string> fingerprint;  // the key the server presented in this handshake
};

struct ConnectOptions {
  // How long the caller waits for TCP and the handshake. The worker gives up
  // on its own shortly after, so a silent server never holds it for good.
  std::chrono::milliseconds wait_limit{10'000};
  // Read time-out of the new stream (the PING and AUTH replies wait this long).
  std::chrono::milliseconds read_timeout{tls::kDefaultReadTimeout};
  // Receives each progress text exactly as it is to appear, e.g.
  // "\rAuthenticated as alice\n". Empty: written to standard output and flushed.
  std::function<void(std::string_view)> print;
  // Off: no automatic login, the connection starts logged out (after `logout`).
  bool saved_login = true;
};

// Connects to `address` ("host:port", used as given; the host part is the text
// before the first ':'). Prints the first-contact lines (when a key is pinned
// now), "\r\n\rConnected to {address} with ping delay: {ms}ms (TLS)\n" and the
// outcome of the automatic login, if one was tried. A refused automatic login
// still returns the stream, without a user name.
[[nodiscard]] std::expected<Connected, ConnectError> connect(std::string_view address,
                                                             SQLite::Database& db,
                                                             const ConnectOptions& options = {});

}  // namespace vantor_bet::bin::client::connection
