/*
 * Turns a typed address into a ready TLS stream. connect reads the pinned key from the store and
 * the unsafe flag, then hands copies to a detached worker thread, which resolves the address,
 * connects without blocking and runs the handshake before returning its one result through a
 * promise. The caller waits on the matching future for at most wait_limit, and the worker's own
 * deadline is that limit plus kWorkerGrace. Back on the calling thread, connect pins a first-seen
 * key, sets the read time-out, times a PING round trip and, when allowed, logs in with credentials
 * stored under the server's key.
 */
#include "client/connection.hpp"

#include "client/ui.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantor_bet::bin::client::connection {
namespace {

using Clock = std::chrono::steady_clock;
namespace database = vantor_bet::client::database;
namespace ui = vantor_bet::client::ui;

// The worker gives up this long after the caller stopped waiting, so it never
// outlives an attempt by much, whatever the server does.
constexpr std::chrono::milliseconds kWorkerGrace{1000};

// The flag behind set_unsafe_mode and unsafe_mode; every read and write of value happens under the
// mutex.
struct {
  std::mutex mutex;
  bool value = false;
} UNSAFE_MODE;

// What a successful worker hands back: the open stream and the fingerprint the connector observed,
// if any. A failure is the error text alone.
struct WorkerOk {
  TlsStream stream;
  std::optional<std::string> observed;
};
using WorkerResult = std::expected<WorkerOk, std::string>;

std::string errno_text(int err) { return std::generic_category().message(err); }

// Splits "host:port" (or "[v6]:port") for the resolver.
std::expected<std::pair<std::string, std::string>, std::string> split_address(const std::string& address) {
  std::string host;
  std::string port;
  // A bracketed host must be followed directly by ':' after ']', e.g. "[::1]:11525" gives host
  // "::1" and port "11525"; "[::1]" alone fails because compare at the end of the string sees
  // nothing.
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string::npos || address.compare(close + 1, 1, ":") != 0) {
      return std::unexpected("invalid socket address: " + address);
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // Without brackets exactly one ':' is allowed, so an unbracketed IPv6 address such as "::1:80"
    // is refused rather than split at its last colon.
    auto colon = address.rfind(':');
    if (colon == std::string::npos || address.find(':') != colon) {
      return std::unexpected("invalid socket address: " + address);
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // The length test runs before stoul, so stoul only ever sees at most five digits: "99999" passes
  // the length test and fails the range, while "080" and "0" are accepted.
  bool numeric = !port.empty() && port.size() <= 5 &&
                 port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
  if (!numeric) return std::unexpected("invalid port in socket address: " + address);
  return std::pair{std::move(host), std::move(port)};
}

// Non-blocking connect bounded by the deadline; the socket or the error text.
std::expected<tls::Socket, std::string> connect_one(const addrinfo& ai, Clock::time_point deadline) {
  // Non-blocking from the start, so connect returns EINPROGRESS instead of waiting past the
  // deadline; close-on-exec keeps the descriptor out of child processes.
  tls::Socket sock(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!sock.valid()) return std::unexpected(errno_text(errno));
  if (::connect(sock.get(), ai.ai_addr, ai.ai_addrlen) == 0) return sock;
  if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
  for (;;) {
    // The time left is rounded up, so 0.4 ms left still polls for 1 ms instead of timing out
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(errno_text(ETIMEDOUT));
    pollfd p{sock.get(), POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    // A signal interrupts poll without ending the attempt; the loop recomputes the time left.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return std::unexpected(errno_text(errno));
    // When poll times out, the loop runs again and the expired deadline becomes ETIMEDOUT.
    if (rc == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only shows that the connect finished; SO_ERROR tells whether it succeeded, and a
    // failing getsockopt reports its own errno.
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(errno_text(err));
    return sock;
  }
}

// Resolves the address and tries each result in turn; the last error wins.
std::expected<tls::Socket, std::string> tcp_connect(const std::string& address, Clock::time_point deadline) {
  auto parts = split_address(address);
  if (!parts) return std::unexpected(parts.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port has already been checked to be digits, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM puts the reason in errno; other codes have their own text.
    std::string why = rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc);
    return std::unexpected("failed to resolve " + parts->first + ": " + why);
  }
  // Frees the resolver's list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string last = "no address found for " + parts->first;
  // All candidates share one deadline, so a slow first address leaves less time for the rest.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto sock = connect_one(*ai, deadline);
    if (sock) return sock;
    last = sock.error();
  }
  return std::unexpected(last);
}

// Runs on its own thread: TCP, then the handshake. It never touches the
// store; its one result goes back through the promise.
void run_worker(std::promise<WorkerResult> promise, std::string address, std::string host,
                std::optional<std::string> pinned, bool unsafe, Clock::time_point deadline) {
  try {
    auto sock = tcp_connect(address, deadline);
    if (!sock) {
      promise.set_value(std::unexpected(sock.error()));
      return;
    }
    // Inside the connector, the pin and the unsafe flag decide whether the presented key is
    // accepted.
    auto connector = tls::TlsConnector::create(host, std::move(pinned), unsafe);
    if (!connector) {
      promise.set_value(std::unexpected(connector.error().message));
      return;
    }
    // The handshake runs against the same deadline as the TCP step.
    auto stream = connector->connect(std::move(*sock), deadline);
    if (!stream) {
      promise.set_value(std::unexpected(stream.error().message));
      return;
    }
    // Nobody may be waiting any more; the result (and its socket) then goes
    // with the promise.
    promise.set_value(WorkerOk{std::move(*stream), connector->observed_fingerprint()});
  } catch (...) {
    // The promise is dropped unfulfilled: the caller reports a failed attempt.
  }
}

ConnectError fail(ConnectErrorKind kind, std::string message) { return ConnectError{kind, std::move(message)}; }

// Returns a view into s with leading and trailing whitespace removed; an empty or all-blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The default progress printer; it flushes so each line appears before the slower steps that
// follow.
void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void set_unsafe_mode(bool unsafe) {
  std::lock_guard lock(UNSAFE_MODE.mutex);
  UNSAFE_MODE.value = unsafe;
}

bool unsafe_mode() {
  std::lock_guard lock(UNSAFE_MODE.mutex);
  return UNSAFE_MODE.value;
}

std::expected<Connected, ConnectError> connect(std::string_view address_view, SQLite::Database& db,
                                               const ConnectOptions& options) {
  // A printer given by the caller is used when it is non-empty.
  const auto print = options.print ? options.print : std::function<void(std::string_view)>(print_stdout);
  const std::string address(address_view);
  // Read on this thread; the worker gets only this copy and never touches the store.
  const auto pinned = database::get_fingerprint(db, address);
  const bool unsafe = unsafe_mode();

  std::promise<WorkerResult> promise;
  auto future = promise.get_future();
  // The connector's host is the text before the first ':', e.g. "example.org" from
  // "example.org:11525"; with no ':' it is the whole address.
  std::string host = address.substr(0, address.find(':'));
  // The worker outlasts the caller's wait by kWorkerGrace: with the default 10 s wait, it gives up
  // 11 s after this point.
  auto deadline = Clock::now() + options.wait_limit + kWorkerGrace;
  try {
    // Detached, so the caller can return on time-out without joining; the promise moves into the
    // thread. Failing to start a thread throws system_error.
    std::thread(run_worker, std::move(promise), address, std::move(host), pinned, unsafe, deadline).detach();
  } catch (const std::system_error&) {
    return std::unexpected(fail(ConnectErrorKind::AttemptFailed, "Connection attempt failed"));
  }

  // A result arriving later stays in the shared state and is discarded along with it.
  if (future.wait_for(options.wait_limit) != std::future_status::ready) {
    return std::unexpected(fail(ConnectErrorKind::TimedOut, "Connection timed out after 10 seconds"));
  }
  // A placeholder value, so that result can be assigned inside the try.
  WorkerResult result = std::unexpected(std::string());
  try {
    // get throws future_error (a broken promise) when the worker's catch dropped the promise
    // unfulfilled.
    result = future.get();
  } catch (const std::future_error&) {
    return std::unexpected(fail(ConnectErrorKind::AttemptFailed, "Connection attempt failed"));
  }
  // Every worker error text, whether from resolving, TCP or the handshake, is reported as a Trust
  // error.
  if (!result) return std::unexpected(fail(ConnectErrorKind::Trust, TrustError{result.error()}.message));
  TlsStream stream = std::move(result->stream);
  const std::optional<std::string> observed = std::move(result->observed);

  // Pin the key on first contact. With a pin already stored the verifier has
  // found the key equal to it.
  if (!unsafe && observed && !database::get_fingerprint(db, address)) {
    // Failing to store the pin fails the whole connection, even though the handshake succeeded.
    if (auto saved = database::save_fingerprint(db, address, *observed); !saved) {
      return std::unexpected(fail(ConnectErrorKind::Store, saved.error().message));
    }
    for (const auto& line : ui::first_contact_lines(address, *observed)) print("\r" + line + "\n");
  }

  // Set before the probe, so the PING and AUTH replies each wait at most read_timeout.
  if (auto set = stream.set_read_timeout(options.read_timeout); !set) {
    return std::unexpected(fail(ConnectErrorKind::Io, set.error().message));
  }

  // Probe: any reply, even the end of the stream, ends it.
  auto sent_at = Clock::now();
  // The content of the PING reply is ignored; only the round-trip time matters.
  std::string scratch;
  if (auto w = stream.write_line("PING"); !w) return std::unexpected(fail(ConnectErrorKind::Io, w.error().message));
  if (auto r = stream.read_line(scratch); !r) return std::unexpected(fail(ConnectErrorKind::Io, r.error().message));
  // Elapsed time in fractional milliseconds, printed with one decimal, e.g. 12.345 ms shows as
  // 12.3ms.
  std::chrono::duration<double, std::milli> delay = Clock::now() - sent_at;
  print(fmt::format("\r\n\rConnected to {} with ping delay: {:.1f}ms (TLS)\n", address, delay.count()));

  // Log in with what was saved for this server's key, if anything.
  auto key = observed ? observed : database::get_fingerprint(db, address);
  // With no key to look credentials up by, or with saved login off, the connection starts logged
  // out.
  if (!key || !options.saved_login) return Connected{std::move(stream), std::nullopt, key};
  // Credentials are stored per server key, not per address.
  auto credentials = database::get_credentials(db, *key);
  if (!credentials) return Connected{std::move(stream), std::nullopt, key};

  std::string reply;
  if (auto w = stream.write_line("AUTH " + credentials->username + " " + credentials->password); !w) {
    return std::unexpected(fail(ConnectErrorKind::Io, w.error().message));
  }
  if (auto r = stream.read_line(reply); !r) return std::unexpected(fail(ConnectErrorKind::Io, r.error().message));
  // Surrounding whitespace, including the line break, is removed before the reply is judged.
  std::string_view answer = trim(reply);
  // Any reply that begins with "OK", e.g. "OK welcome", counts as logged in.
  if (answer.size() >= 2 && answer.starts_with("OK")) {
    print("\rAuthenticated as " + credentials->username + "\n");
    return Connected{std::move(stream), std::move(credentials->username), key};
  }
  // The server's reply is sanitised before it reaches the terminal.
  print("\rAuthentication failed: " + ui::sanitize_server_text(answer) + "\n");
  // A refused login still hands back the open stream, logged out.
  return Connected{std::move(stream), std::nullopt, key};
}

}  // namespace vantor_bet::bin::client::connection
