// Helpers for the server program's tests: a scripted TLS client, the real
// server executable run as a child process, and small file utilities.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol.hpp"
#include "test_paths.hpp"

extern char** environ;

namespace vb_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vb-server-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Runs a shell command line made by the test (never from outside input) and
// returns its standard output.
inline std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The fingerprint clients pin, computed by the openssl program alone:
// SHA-256 over the DER SubjectPublicKeyInfo of the certificate.
inline std::string openssl_fingerprint(const fs::path& cert_pem) {
    auto out = run_capture("openssl x509 -in '" + cert_pem.string() +
                           "' -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum");
    return out.substr(0, 64);
}

// Makes identity.p12, key.pem and cert.pem with the openssl program.
inline void make_identity(const fs::path& dir) {
    fs::create_directories(dir);
    std::string d = "'" + dir.string() + "'";
    std::system(
        ("cd " + d +
         " && openssl req -x509 -newkey rsa:2048 -keyout key.pem -out cert.pem -days 30 -nodes"
         " -subj /CN=localhost 2>/dev/null"
         " && openssl pkcs12 -export -out identity.p12 -inkey key.pem -in cert.pem -passout pass:"
         " -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 2>/dev/null")
            .c_str());
}

inline fs::path server_binary() {
    return vantor_bet::test::binary_dir() / "server";
}

// The server executable as a child process. Its standard output is read
// line by line; its error output goes to a file.
class ServerProcess {
  public:
    // `environment`: NAME=VALUE entries set for the child on top of this
    // process's environment.
    ServerProcess(std::vector<std::string> args, const fs::path& stderr_file,
                  const std::vector<std::string>& environment = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::string exe = server_binary().string();
        std::vector<char*> argv{exe.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            bool replaced = false;
            for (const auto& set : environment)
                replaced |= entry.substr(0, entry.find('=') + 1) == set.substr(0, set.find('=') + 1);
            if (!replaced) env_text.push_back(std::move(entry));
        }
        env_text.insert(env_text.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The next line of standard output, waiting at most `limit`.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto line = buffer_.next_line()) {
                lines_.push_back(*line);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || out_ < 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            auto n = ::read(out_, buf, sizeof buf);
            if (n <= 0) {
                if (auto rest = buffer_.take_rest()) {
                    lines_.push_back(*rest);
                    return rest;
                }
                return std::nullopt;
            }
            buffer_.push(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }

    // Reads output until a line containing `text`; that line, or none.
    std::optional<std::string> wait_for(std::string_view text,
                                        std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            if (line->find(text) != std::string::npos) return line;
        }
        return std::nullopt;
    }

    // Waits for "listening on HOST:PORT" and returns the port.
    std::optional<int> wait_listening() {
        auto line = wait_for("listening on ");
        if (!line) return std::nullopt;
        auto colon = line->rfind(':');
        return std::atoi(line->c_str() + colon + 1);
    }

    void signal(int sig) const { ::kill(pid_, sig); }

    // The exit status after the process ends, or -1 (-2 when it was killed by
    // a signal); waits at most `limit`.
    int wait_exit(std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return -2;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    const std::vector<std::string>& lines() const { return lines_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    vantor_bet::protocol::LineBuffer buffer_;
    std::vector<std::string> lines_;
};

// A plain TCP connection to 127.0.0.1:port, blocking; -1 on failure.
// A receive buffer size other than 0 is set before connecting; a source
// address (another loopback address such as 127.0.0.2) is bound when given.
inline int tcp_connect(int port, int receive_buffer = 0, const char* source = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closes `fd` (EOF or reset) within `limit`.
inline bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }
    return false;
}

// A scripted TLS client: blocking socket with a read time-out, line I/O, and
// any pushed "CRASH_BUSTED" lines kept aside from replies.
class TlsClient {
  public:
    struct Options {
        int max_version = 0;  // TLS1_2_VERSION to stay below 1.3; 0 for the default
        std::chrono::milliseconds read_timeout = 10s;
        int receive_buffer = 0;  // bytes; 0 for the system's default
        const char* source = nullptr;  // loopback address to connect from
        std::string preamble{};        // bytes sent in the clear before the handshake
    };

    explicit TlsClient(int port) : TlsClient(port, Options{}) {}
    TlsClient(int port, Options options) {
        // A server closing on us must show as a failed write, not end the test run.
        ::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
        // The server's key is pinned by fingerprint elsewhere; here any key will do.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        fd_ = tcp_connect(port, options.receive_buffer, options.source);
        if (fd_ < 0) return;
        set_read_timeout(options.read_timeout);
        if (!options.preamble.empty() &&
            ::send(fd_, options.preamble.data(), options.preamble.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(options.preamble.size()))
            return;
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) == 1) connected_ = true;
    }
    ~TlsClient() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    std::string version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

    // The server certificate's SubjectPublicKeyInfo fingerprint as openssl's
    // library computes it.
    std::string peer_fingerprint() const {
        X509* cert = SSL_get1_peer_certificate(ssl_);
        if (cert == nullptr) return {};
        unsigned char* der = nullptr;
        int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
        unsigned char digest[32];
        unsigned int dlen = 0;
        EVP_Digest(der, static_cast<std::size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
        OPENSSL_free(der);
        X509_free(cert);
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < dlen; ++i) {
            out += hex[digest[i] >> 4];
            out += hex[digest[i] & 15];
        }
        return out;
    }

    void set_read_timeout(std::chrono::milliseconds t) {
        timeval tv{static_cast<time_t>(t.count() / 1000),
                   static_cast<suseconds_t>((t.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void set_write_timeout(std::chrono::milliseconds t) {
        timeval tv{static_cast<time_t>(t.count() / 1000),
                   static_cast<suseconds_t>((t.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    bool write_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t n = 0;
            if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) return false;
            bytes.remove_prefix(n);
        }
        return true;
    }
    bool write_line(std::string_view line) { return write_raw(std::string(line) + "\n"); }

    // The next line from the server, pushed or not; none on close, error or
    // time-out.
    std::optional<std::string> read_any_line() {
        for (;;) {
            if (auto line = buffer_.next_line()) return line;
            char buf[16384];
            std::size_t n = 0;
            ERR_clear_error();
            if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
                last_error_ = SSL_get_error(ssl_, 0);
                return std::nullopt;
            }
            buffer_.push(std::string_view(buf, n));
        }
    }

    // The next reply line; pushed lines met on the way are kept in pushed().
    std::optional<std::string> read_reply() {
        while (auto line = read_any_line()) {
            if (line->starts_with("CRASH_BUSTED ")) {
                pushed_.push_back(*line);
                continue;
            }
            return line;
        }
        return std::nullopt;
    }

    // One request and its reply ("<no reply>" when none came).
    std::string request(std::string_view line) {
        if (!write_line(line)) return "<write failed>";
        return read_reply().value_or("<no reply>");
    }

    // Waits for a pushed line, first from those already seen.
    std::optional<std::string> wait_pushed() {
        if (!pushed_.empty()) {
            auto line = pushed_.front();
            pushed_.pop_front();
            return line;
        }
        auto line = read_any_line();
        return line;
    }

    // True when the server ends the connection (closure alert, EOF or reset)
    // before `limit`.
    bool closed_by_server(std::chrono::milliseconds limit) {
        set_read_timeout(limit);
        while (auto line = read_any_line()) {
        }
        // A read time-out on a blocking socket shows as "want read".
        return last_error_ != SSL_ERROR_WANT_READ;
    }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
    int last_error_ = 0;
    vantor_bet::protocol::LineBuffer buffer_;
    std::deque<std::string> pushed_;
};

// SHA-256 of a password as the client sends it, by the sha256sum program.
inline std::string password_digest(std::string_view password) {
    return run_capture("printf '%s' '" + std::string(password) + "' | sha256sum").substr(0, 64);
}

// Registers `user` (first time only; password "secret USER") and logs the
// client in; a failure text, empty on success.
inline std::string register_and_login(TlsClient& client, const std::string& user) {
    auto pw = password_digest("secret " + user);
    auto registered = client.request("REGISTER " + user + " " + pw);
    if (registered != "REGISTERED " + user && registered != "ERROR User already exists") return registered;
    auto logged_in = client.request("AUTH " + user + " " + pw);
    return logged_in == "OK " + user ? "" : logged_in;
}

}  // namespace vb_test
