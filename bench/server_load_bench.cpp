// Load generator for the server program (a plain program, not a Google
// Benchmark: it runs scripted TLS clients for fixed spells and reports
// throughput and latency percentiles, which a per-iteration timer does not fit).
//
// In one run, on fresh ledgers in the temporary folder:
//   1. engine only: "PLAY_START slots 1" through ServerCore::handle_message on
//      one thread, the figure of the server-engine benchmark (taken before and
//      after the TLS spells);
//   2. quiet: N TLS clients (default 8) playing slots against the host
//      (listener, TLS, connection threads, the game core behind its lock);
//   3. login storm: the same N players while M more clients (default 2)
//      connect and log in over and over (bcrypt at the real cost of 12).
// It prints plays per second and latency percentiles for each spell and the
// two target ratios: quiet TLS plays/s over engine-only plays/s (at least 0.8)
// and storm p99 over quiet p99 (at most 2).
//
// With --connect HOST:PORT the two TLS spells run against a server that is
// already running instead of an in-process host; players then register
// fresh accounts there and stop when their 1000 Kr run out.
//
// Run: build/bench/server_load_bench [--clients 8] [--storm 2] [--seconds 5]
//                                    [--connect 127.0.0.1:11525]

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bin/server/engine.hpp"
#include "load_support.hpp"
#include "bin/server/host.hpp"
#include "bin/server/listener.hpp"
#include "bin/server/options.hpp"
#include "bin/server/stop_signal.hpp"
#include "bin/server/tls_server.hpp"
#include "protocol.hpp"
#include "server/setup.hpp"

namespace {

namespace fs = std::filesystem;
namespace vs = vantor_bet::bin::server;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vb_bench::Client;
using vb_bench::ms_since;
using vb_bench::ScratchDir;
using vb_bench::Spell;

struct Settings {
    int clients = 8;
    int storm = 2;
    double seconds = 5;
    std::optional<vs::Endpoint> connect;
};

void make_rich(const fs::path& ledger) {
    SQLite::Database db(ledger.string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec("UPDATE users SET balance = 1000000000000");
}

// Engine only: one thread, one core, the request the TLS players send.
Spell engine_only(const Settings& settings) {
    ScratchDir dir;
    auto ledger = dir.path() / "ledger.db";
    auto core = vs::ServerCore::open(ledger);
    if (!core) {
        fmt::print(stderr, "cannot open a ledger: {}\n", core.error().message);
        std::exit(1);
    }
    vs::Login login;
    core->handle_message(login, "REGISTER bench pw");
    core->handle_message(login, "AUTH bench pw");
    make_rich(ledger);
    Spell spell;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(settings.seconds);
    while (Clock::now() < end) {
        auto t = Clock::now();
        auto reply = core->handle_message(login, "PLAY_START slots 1");
        spell.latencies_ms.push_back(ms_since(t));
        if (reply.starts_with("GAME_RESULT ")) ++spell.plays;
    }
    spell.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(spell.latencies_ms.begin(), spell.latencies_ms.end());
    return spell;
}

// The TLS spells: `players` play slots for the spell's length; while
// `storming` is set, `storm` more clients connect and log in over and over.
struct TlsRun {
    Spell quiet;
    Spell storm;
    std::uint64_t logins = 0;
};

TlsRun tls_spells(const Settings& settings, const vs::Endpoint& to,
                  const std::optional<fs::path>& ledger) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

    // Accounts: players and stormers, registered before any clock runs.
    auto tag = std::to_string(::getpid());
    auto name = [&](std::string_view role, int i) { return fmt::format("{}{}x{}", role, i, tag); };
    {
        Client setup(ctx.get(), to);
        if (!setup.ok()) {
            fmt::print(stderr, "cannot reach {}\n", vs::format_endpoint(to));
            std::exit(1);
        }
        for (int i = 0; i < settings.clients; ++i)
            setup.request("REGISTER " + name("p", i) + " pw");
        for (int i = 0; i < settings.storm; ++i) setup.request("REGISTER " + name("s", i) + " pw");
    }
    if (ledger) make_rich(*ledger);

    std::vector<std::unique_ptr<Client>> players;
    for (int i = 0; i < settings.clients; ++i) {
        players.push_back(std::make_unique<Client>(ctx.get(), to));
        auto reply = players.back()->request("AUTH " + name("p", i) + " pw");
        if (!reply.starts_with("OK")) {
            fmt::print(stderr, "player login failed: {}\n", reply);
            std::exit(1);
        }
    }

    auto spell_length = std::chrono::duration<double>(settings.seconds);
    auto run_spell = [&](bool storming, std::uint64_t* logins) {
        std::mutex merge;
        Spell spell;
        std::atomic<bool> over{false};
        std::barrier ready(settings.clients + (storming ? settings.storm : 0) + 1);
        std::vector<std::thread> threads;
        for (int i = 0; i < settings.clients; ++i) {
            threads.emplace_back([&, i] {
                std::vector<double> mine;
                std::uint64_t plays = 0;
                ready.arrive_and_wait();
                while (!over.load(std::memory_order_relaxed)) {
                    auto t = Clock::now();
                    auto reply = players[i]->request("PLAY_START slots 1");
                    mine.push_back(ms_since(t));
                    if (!reply.starts_with("GAME_RESULT ")) break;
                    ++plays;
                }
                std::lock_guard lock(merge);
                spell.plays += plays;
                spell.latencies_ms.insert(spell.latencies_ms.end(), mine.begin(), mine.end());
            });
        }
        std::atomic<std::uint64_t> storm_logins{0};
        for (int i = 0; storming && i < settings.storm; ++i) {
            threads.emplace_back([&, i] {
                ready.arrive_and_wait();
                while (!over.load(std::memory_order_relaxed)) {
                    Client c(ctx.get(), to);
                    if (c.request("AUTH " + name("s", i) + " pw").starts_with("OK")) ++storm_logins;
                }
            });
        }
        ready.arrive_and_wait();
        auto start = Clock::now();
        std::this_thread::sleep_for(spell_length);
        over = true;
        for (auto& t : threads) t.join();
        spell.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::sort(spell.latencies_ms.begin(), spell.latencies_ms.end());
        if (logins != nullptr) *logins = storm_logins;
        return spell;
    };

    TlsRun run;
    run.quiet = run_spell(false, nullptr);
    run.storm = run_spell(true, &run.logins);
    return run;
}

// An in-process host on a free loopback port, as `server serve` runs it.
struct LocalServer {
    ScratchDir dir;
    std::unique_ptr<vs::Engine> engine;
    std::unique_ptr<vs::ServerTlsContext> tls;
    std::unique_ptr<vs::StopSignal> stop;
    std::unique_ptr<vs::Host> host;
    std::thread thread;
    vs::Endpoint endpoint;

    fs::path ledger() const { return dir.path() / "ledger.db"; }

    void start() {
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
        auto opened = vs::Engine::open(ledger());
        if (!opened) fail(opened.error());
        engine = std::move(*opened);
        auto signal = vs::StopSignal::create();
        if (!signal) fail(signal.error());
        stop = std::make_unique<vs::StopSignal>(std::move(*signal));
        auto listener = vs::listen_on({"127.0.0.1", 0});
        if (!listener) fail(listener.error());
        endpoint = listener->bound;
        host = std::make_unique<vs::Host>(std::move(*listener), *tls, *engine,
                                          vs::ConnectionLimits{}, *stop);
        thread = std::thread([this] { host->run(); });
    }
    ~LocalServer() {
        if (stop) stop->request_stop();
        if (thread.joinable()) thread.join();
    }
};

std::optional<Settings> parse_args(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        std::string value = argv[++i];
        if (arg == "--clients") {
            s.clients = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--storm") {
            s.storm = std::max(0, std::atoi(value.c_str()));
        } else if (arg == "--seconds") {
            s.seconds = std::max(0.5, std::atof(value.c_str()));
        } else if (arg == "--connect") {
            auto e = vs::parse_endpoint(value);
            if (!e) {
                fmt::print(stderr, "{}\n", e.error());
                return std::nullopt;
            }
            s.connect = *e;
        } else {
            return std::nullopt;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    auto settings = parse_args(argc, argv);
    if (!settings) {
        fmt::print(stderr,
                   "usage: {} [--clients N] [--storm M] [--seconds S] [--connect HOST:PORT]\n",
                   argv[0]);
        return 2;
    }
    vs::ignore_sigpipe();
    vs::raise_open_file_limit();

    // The engine-only figure is taken before and after the TLS spells and
    // merged, so a drift in the machine's load shows in both sides alike.
    auto engine = engine_only(*settings);
    TlsRun run;
    if (settings->connect) {
        run = tls_spells(*settings, *settings->connect, std::nullopt);
    } else {
        LocalServer server;
        server.start();
        run = tls_spells(*settings, server.endpoint, server.ledger());
    }
    auto after = engine_only(*settings);
    engine.plays += after.plays;
    engine.seconds += after.seconds;
    engine.latencies_ms.insert(engine.latencies_ms.end(), after.latencies_ms.begin(),
                               after.latencies_ms.end());
    std::sort(engine.latencies_ms.begin(), engine.latencies_ms.end());

    engine.print("engine only (1 thread)");
    run.quiet.print(fmt::format("TLS, {} clients", settings->clients));
    run.storm.print(fmt::format("TLS, {} clients + storm", settings->clients));
    fmt::print("logins during the storm: {} ({:.1f}/s by {} clients)\n", run.logins,
               static_cast<double>(run.logins) / std::max(run.storm.seconds, 1e-9),
               settings->storm);

    double throughput = engine.rate() > 0 ? run.quiet.rate() / engine.rate() : 0;
    double p99 =
        run.quiet.percentile(99) > 0 ? run.storm.percentile(99) / run.quiet.percentile(99) : 0;
    fmt::print("TLS plays/s over engine-only plays/s: {:.2f} (target >= 0.80) {}\n", throughput,
               throughput >= 0.8 ? "met" : "MISSED");
    fmt::print("storm p99 over quiet p99:             {:.2f} (target <= 2.00) {}\n", p99,
               p99 <= 2.0 ? "met" : "MISSED");
    return 0;
}
