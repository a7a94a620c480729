// Login latency under a wrong-AUTH flood (a plain program, not a Google
// Benchmark: it runs scripted TLS clients and reports percentiles).
//
// An in-process host as `server serve` runs it (bcrypt at the real cost of
// 12, one login worker per processor, 64 connections allowed per source so
// the whole flood gets in). A player on 127.0.0.1 logs in over and over on
// one connection; the figure is the p99 of its "AUTH" round trips:
//   1. quiet: nobody else connects;
//   2. flood: 50 connections from 127.0.0.2 send wrong "AUTH" lines for the
//      player's account back to back, with the server's per-source holds;
//   3. flood, no holds: the same with the holds switched off, which shows the
//      worker pool's turn-taking across sources on its own.
// Goal: flood p99 / quiet p99 at most 3 in both flood spells.
//
// Run: build/bench/login_latency_bench [--logins 40] [--flood 50] [--warmup 3]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bin/server/engine.hpp"
#include "bin/server/host.hpp"
#include "bin/server/listener.hpp"
#include "bin/server/stop_signal.hpp"
#include "bin/server/tls_server.hpp"
#include "protocol.hpp"
#include "server/setup.hpp"

namespace {

namespace fs = std::filesystem;
namespace vs = vantor_bet::bin::server;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// logins is the number of timed player logins per spell, flood the number of flooding connections,
// and warmup the seconds the flood runs before timing starts.
struct Settings {
    int logins = 40;
    int flood = 50;
    double warmup = 3;
};

class ScratchDir {
  public:
    // Holds the identity and the ledger file of one spell's server; the folder is removed with its
    // contents when that server goes.
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "vb-login-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A blocking TLS client speaking lines, from a given loopback source.
class Client {
  public:
    Client(SSL_CTX* ctx, int port, const char* source) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            // On failure, ssl_ stays null and ok_ stays false, so every later request returns
            // "<connection lost>".
            return;
        }
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~Client() {
        // No TLS close is sent; the session is freed and the socket closed.
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ok() const { return ok_; }
    // Ends a request in progress from another thread.
    void cut() { ::shutdown(fd_, SHUT_RDWR); }

    // Writes the line, then returns the first complete reply line. It reads 4096-byte chunks only
    // while no whole line is buffered, and no reply line is skipped.
    std::string request(const std::string& line) {
        std::string out = line + "\n";
        std::size_t n = 0;
        if (!ok_ || SSL_write_ex(ssl_, out.data(), out.size(), &n) != 1) return fail();
        for (;;) {
            if (auto reply = buffer_.next_line()) return *reply;
            char buf[4096];
            if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) return fail();
            buffer_.push(std::string_view(buf, n));
        }
    }

  private:
    std::string fail() {
        ok_ = false;
        ERR_clear_error();
        return "<connection lost>";
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
    vantor_bet::protocol::LineBuffer buffer_;
};

// Members are destroyed in reverse order of declaration, so host goes before the engine, TLS
// context and stop signal it was given. dir goes last, after the engine that uses the ledger file
// inside it.
struct LocalServer {
    ScratchDir dir;
    std::unique_ptr<vs::Engine> engine;
    std::unique_ptr<vs::ServerTlsContext> tls;
    std::unique_ptr<vs::StopSignal> stop;
    std::unique_ptr<vs::Host> host;
    std::thread thread;
    int port = 0;

    // Each step needs the one before it: the identity in the scratch folder, the TLS context from
    // its first file, the engine on a ledger file there, the stop signal, then the listener and
    // the host.
    explicit LocalServer(vs::LoginLimits logins) {
        auto fail = [](const std::string& why) {
            fmt::print(stderr, "cannot start the local server: {}\n", why);
            std::exit(1);
        };
        auto identity =
            vantor_bet::server::setup::init_identity(dir.path() / "identity", "localhost");
        if (!identity) fail(identity.error());
        auto loaded = vs::ServerTlsContext::load((*identity)[0]);
        if (!loaded) fail(loaded.error());
        tls = std::make_unique<vs::ServerTlsContext>(std::move(*loaded));
        auto opened = vs::Engine::open(dir.path() / "ledger.db", logins);
        if (!opened) fail(opened.error());
        engine = std::move(*opened);
        auto signal = vs::StopSignal::create();
        if (!signal) fail(signal.error());
        stop = std::make_unique<vs::StopSignal>(std::move(*signal));
        // Port 0 lets the kernel choose a free port; the chosen one is read back from `bound`.
        auto listener = vs::listen_on({"127.0.0.1", 0});
        if (!listener) fail(listener.error());
        port = listener->bound.port;
        vs::ConnectionLimits limits;
        limits.max_per_source = 64;
        host = std::make_unique<vs::Host>(std::move(*listener), *tls, *engine, limits, *stop);
        // The host runs on its own thread until the stop signal is raised.
        thread = std::thread([this] { host->run(); });
    }
    ~LocalServer() {
        // The stop is requested before join, because the thread ends only when run returns.
        stop->request_stop();
        thread.join();
    }
};

// Takes the vector by value and sorts the copy, so Spell::ms keeps its order. With 40 logins and p
// 99, 0.99 × 39 + 0.5 = 39.11, which gives index 39, the largest.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Spell {
    std::vector<double> ms;
    // The number of the flood's wrong logins answered "ERROR Invalid credentials" during the
    // warmup and the timed logins.
    std::uint64_t flood_replies = 0;
    double seconds = 0;
    void print(std::string_view name) const {
        fmt::print("{:<22} p50 {:7.0f} ms  p99 {:7.0f} ms  max {:7.0f} ms  ({} logins; flood answered "
                   "{} in {:.0f} s)\n",
                   name, percentile(ms, 50), percentile(ms, 99),
                   ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), ms.size(),
                   flood_replies, seconds);
    }
};

Spell run_spell(SSL_CTX* ctx, const Settings& settings, int flooders, bool holds) {
    vs::LoginLimits logins;
    // static_cast of -1 gives the largest std::size_t, a count of failures that no run reaches.
    if (!holds) logins.failures_before_hold = static_cast<std::size_t>(-1);
    LocalServer server(logins);
    // The player connects and registers before any flooder connects, on the fresh ledger each
    // spell's server makes.
    Client player(ctx, server.port, "127.0.0.1");
    if (player.request("REGISTER player pw") != "REGISTERED player") {
        fmt::print(stderr, "cannot register the player\n");
        std::exit(1);
    }

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    std::vector<std::unique_ptr<Client>> flood;
    // Every flooding client connects before any flood thread starts sending.
    for (int i = 0; i < flooders; ++i)
        flood.push_back(std::make_unique<Client>(ctx, server.port, "127.0.0.2"));
    std::vector<std::thread> threads;
    for (auto& c : flood) {
        threads.emplace_back([&, c = c.get()] {
            // A flooder leaves its loop once its connection fails or is cut. Only the exact
            // invalid-credentials reply is counted.
            while (!stop.load() && c->ok()) {
                if (c->request("AUTH player wrong") == "ERROR Invalid credentials") ++answered;
            }
        });
    }
    // The warmup lets the flood take hold before the first timed login; the quiet spell, with no
    // flooders, skips it.
    if (flooders > 0) std::this_thread::sleep_for(std::chrono::duration<double>(settings.warmup));

    Spell spell;
    auto started = Clock::now();
    for (int i = 0; i < settings.logins; ++i) {
        auto t = Clock::now();
        auto reply = player.request("AUTH player pw");
        // The sample is stored before the reply is checked.
        spell.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (reply != "OK player") {
            fmt::print(stderr, "the player's login was answered: {}\n", reply);
            std::exit(1);
        }
    }
    // The warmup is added so that the time span matches the whole period over which `answered`
    // counted.
    spell.seconds = std::chrono::duration<double>(Clock::now() - started).count() + settings.warmup;
    spell.flood_replies = answered.load();
    stop = true;
    // A flooder blocked reading a reply would not see `stop`. shutdown makes that read fail, so
    // each thread returns and the joins below complete.
    for (auto& c : flood) c->cut();
    for (auto& t : threads) t.join();
    return spell;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    // Arguments are read in pairs, and a lone last argument is ignored. --logins is raised to at
    // least 5, --flood to at least 1, and --warmup to at least 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view arg = argv[i];
        if (arg == "--logins") settings.logins = std::max(5, std::atoi(argv[i + 1]));
        else if (arg == "--flood") settings.flood = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--warmup") settings.warmup = std::max(0.0, std::atof(argv[i + 1]));
        else {
            fmt::print(stderr, "usage: login_latency_bench [--logins N] [--flood N] [--warmup S]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
    // Without verification, the handshake completes against the identity the local server made for
    // itself.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

    fmt::print("login worker threads: {}; bcrypt cost 12; {} flooding connections\n",
               std::max(1u, std::thread::hardware_concurrency()), settings.flood);
    // Every spell starts its own server on a new ledger, so nothing carries over from one spell to
    // the next.
    auto quiet = run_spell(ctx.get(), settings, 0, true);
    quiet.print("quiet");
    auto held = run_spell(ctx.get(), settings, settings.flood, true);
    held.print("flood");
    auto unheld = run_spell(ctx.get(), settings, settings.flood, false);
    unheld.print("flood, no holds");

    double base = percentile(quiet.ms, 99);
    // The ratio for each flood spell is its p99 over the quiet p99. For example, 500 ms over 200
    // ms gives 2.50, within the goal of 3.
    fmt::print("p99 ratio flood/quiet: {:.2f} (goal at most 3)\n", percentile(held.ms, 99) / base);
    fmt::print("p99 ratio flood without holds/quiet: {:.2f} (goal at most 3)\n",
               percentile(unheld.ms, 99) / base);
    return 0;
}
