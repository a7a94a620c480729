// Loopback servers for the client's TLS and connection tests: a real TLS
// server (OpenSSL, certificates made at test time by the `openssl` program)
// whose per-connection behaviour each test scripts, and a TCP listener that
// never speaks TLS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vb_test {

namespace fs = std::filesystem;

// Runs a shell command; its standard output without the trailing newline.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A folder removed with everything in it when the owner goes away.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vb-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CertFiles {
  fs::path cert;
  fs::path key;
  std::string fingerprint;  // SHA-256 of the SubjectPublicKeyInfo, by openssl itself
};

// The key's fingerprint as openssl computes it, independent of our code.
inline std::string openssl_spki_fingerprint(const fs::path& cert) {
  return run_command("openssl x509 -in '" + cert.string() +
                     "' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r"
                     " | cut -d' ' -f1");
}

// A self-signed certificate. `key_args` picks the key, e.g.
// "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-newkey rsa:2048",
// "-newkey ed25519", or "-key FILE" to re-issue for an existing key.
inline CertFiles make_cert(const fs::path& dir, const std::string& name,
                           const std::string& key_args = "-newkey ec -pkeyopt ec_paramgen_curve:P-256",
                           const std::string& subject = "/CN=localhost") {
  CertFiles files{dir / (name + ".crt"), dir / (name + ".key"), {}};
  bool reuse_key = key_args.rfind("-key ", 0) == 0;
  std::string key_out = reuse_key ? "" : " -keyout '" + files.key.string() + "'";
  if (reuse_key) files.key = key_args.substr(5);
  run_command("openssl req -x509 -nodes -days 2 -subj '" + subject + "' " + key_args + key_out +
              " -out '" + files.cert.string() + "' 2>/dev/null");
  files.fingerprint = openssl_spki_fingerprint(files.cert);
  return files;
}

// One accepted TLS connection as the server sees it. Used on the server's
// thread only.
class ServerConn {
 public:
  ServerConn(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  // The next line without its LF; none at the end of the stream.
  std::optional<std::string> read_line() {
    for (;;) {
      auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      char buf[4096];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      raw_received_.append(buf, static_cast<std::size_t>(n));
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends the bytes in one TLS record.
  void write(std::string_view bytes) { SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); }

  // Ends the session properly, with a closure alert.
  void close_notify() {
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

  // Ends the TCP connection without a closure alert.
  void abrupt_close() { ::shutdown(fd_, SHUT_RDWR); }

  // Waits until the client has gone (or a second has passed).
  void wait_for_client_close() {
    pollfd p{fd_, POLLIN, 0};
    char c;
    for (int i = 0; i < 100 && ::poll(&p, 1, 10) >= 0; ++i) {
      if ((p.revents & (POLLIN | POLLHUP)) != 0 && ::recv(fd_, &c, 1, MSG_PEEK) <= 0) return;
    }
  }

  // The signature schemes the client offered, as TLS code points, in order.
  std::vector<std::uint16_t> client_sigalgs() {
    std::vector<std::uint16_t> codes;
    int count = SSL_get_sigalgs(ssl_, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
      unsigned char rsig = 0, rhash = 0;
      SSL_get_sigalgs(ssl_, i, nullptr, nullptr, nullptr, &rsig, &rhash);
      codes.push_back(static_cast<std::uint16_t>(rhash << 8 | rsig));
    }
    return codes;
  }

  [[nodiscard]] int version() const { return SSL_version(ssl_); }
  [[nodiscard]] std::string server_name() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }
  [[nodiscard]] const std::string& raw_received() const { return raw_received_; }

 private:
  SSL* ssl_;
  int fd_;
  std::string pending_;
  std::string raw_received_;
};

using Handler = std::function<void(ServerConn&)>;

// The server's half of the line protocol, just enough for connecting: PING,
// AUTH against a table of accounts, everything else echoed. Every line read
// is appended to `seen`.
struct LineProtocol {
  std::map<std::string, std::string> accounts;  // user -> secret
  std::string auth_reply_override;              // non-empty: answer every AUTH with this

  Handler handler(std::shared_ptr<std::vector<std::string>> seen,
                  std::shared_ptr<std::mutex> seen_mutex) const {
    return [accounts = accounts, override_reply = auth_reply_override, seen, seen_mutex](ServerConn& c) {
      while (auto line = c.read_line()) {
        {
          std::lock_guard lock(*seen_mutex);
          seen->push_back(*line);
        }
        if (*line == "PING") {
          c.write("PONG\n");
        } else if (line->rfind("AUTH ", 0) == 0) {
          if (!override_reply.empty()) {
            c.write(override_reply + "\n");
            continue;
          }
          auto user_end = line->find(' ', 5);
          std::string user = line->substr(5, user_end == std::string::npos ? std::string::npos : user_end - 5);
          std::string secret = user_end == std::string::npos ? "" : line->substr(user_end + 1);
          auto it = accounts.find(user);
          c.write(it != accounts.end() && it->second == secret ? "OK " + user + "\n"
                                                               : "ERROR Invalid credentials\n");
        } else {
          c.write(*line + "\n");
        }
      }
    };
  }
};

// A TLS server on 127.0.0.1 and an ephemeral port; each connection runs the
// handler on a thread of its own.
class TestTlsServer {
 public:
  TestTlsServer(const CertFiles& cert, Handler handler, int max_version = 0) : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write must not end the test process
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server cannot load its certificate");
    }
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
    listener_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  TestTlsServer(const TestTlsServer&) = delete;
  TestTlsServer& operator=(const TestTlsServer&) = delete;
  ~TestTlsServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int handshakes() const { return handshakes_.load(); }

  // Opens a plain TCP connection to the server (for driving TlsConnector).
  [[nodiscard]] int tcp_connect() const { return connect_loopback(port_); }

  static int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
  }

  static int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot connect to the test server");
    }
    return fd;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      ServerConn conn(ssl, fd);
      handler_(conn);
    }
    ERR_clear_error();
    SSL_free(ssl);
    std::lock_guard lock(mutex_);  // the number must not be shut down by ~TestTlsServer once reused
    std::erase(open_fds_, fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// Accepts TCP connections and never says a word. Records when each accepted
// connection was closed by the client.
class SilentServer {
 public:
  SilentServer() {
    listener_ = TestTlsServer::listen_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int closed_by_client() const { return closed_.load(); }

 private:
  void run() {
    std::vector<int> conns;
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 10);
      if ((fds[0].revents & POLLIN) != 0) conns.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        char buf[4096];
        if ((fds[i].revents & (POLLIN | POLLHUP)) != 0 && ::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
          ++closed_;
          ::close(fds[i].fd);
          std::erase(conns, fds[i].fd);
        }
      }
    }
    for (int c : conns) ::close(c);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

}  // namespace vb_test
