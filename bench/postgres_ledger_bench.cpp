// The PostgreSQL ledger's figures, measured side by side in one run (a plain
// program: timed spells, not a per-iteration timer):
//   1. engine over direct SQL: one thread plays "PLAY_START slots 1" through
//      the engine (ServerCore on the PostgreSQL ledger), and in turn the same
//      statements of one slots play run directly with libpq (prepared, same
//      database, same settings); the ratio of plays per second should be at
//      least 0.9;
//   2. over TLS: N clients (default 32) play slots against an in-process host
//      on a ledger file (one game core), then on PostgreSQL (several game
//      cores, one ledger connection each); the ratio PostgreSQL over file is
//      reported (goal at least 1.0: PostgreSQL commits concurrent
//      transactions together, where the file's single writer syncs each).
//
// The cluster is a real one of the run's own (scripts/pg_cluster.sh, fsync
// and synchronous_commit on, data under the temporary folder), so commits
// cost what they cost on this disk.
//
// Run: build/bench/postgres_ledger_bench [--seconds S] [--clients N] [--cores N]

#include <fmt/format.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bin/server/engine.hpp"
#include "bin/server/host.hpp"
#include "bin/server/listener.hpp"
#include "bin/server/serve.hpp"
#include "bin/server/stop_signal.hpp"
#include "bin/server/tls_server.hpp"
#include "load_support.hpp"
#include "ledger_support.hpp"
#include "server/database.hpp"
#include "server/database/backend.hpp"
#include "server/games/registry.hpp"
#include "server/password.hpp"
#include "server/setup.hpp"

namespace {

using namespace vb_bench;
using namespace std::chrono_literals;
namespace database = vantor_bet::server::database;
using vantor_bet::server::core::ServerCore;

struct Settings {
    double seconds = 5;
    int clients = 32;
    std::size_t cores = vs::kDefaultLedgerConnections;
};

[[noreturn]] void die(const std::string& why) {
    fmt::print(stderr, "postgres_ledger_bench: {}\n", why);
    std::exit(1);
}

// ---------------------------------------------------------------------------
// 1. The engine beside the same SQL run directly.

// The statements of one slots play as the ledger runs them on PostgreSQL:
// the balance check, the current seed pair, then one transaction that moves
// the money, records the play and ties it to its nonce.
class DirectLedger {
  public:
    explicit DirectLedger(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) die(std::string("libpq: ") + PQerrorMessage(conn_));
        const char* statements[][2] = {
            {"balance", "SELECT balance FROM users WHERE username = $1"},
            {"pair",
             "SELECT id, server_seed, commitment, client_seed, next_nonce FROM fair_seeds\n"
             "         WHERE username = $1 AND revealed_at IS NULL"},
            {"debit",
             "UPDATE users SET balance = balance - $1\n"
             "         WHERE username = $2 AND balance >= $1"},
            {"credit", "UPDATE users SET balance = balance + $1 WHERE username = $2"},
            {"play",
             "INSERT INTO plays\n"
             "            (session_id, username, game_type, bet_amount, winnings,\n"
             "             balance_after, details)\n"
             "         VALUES ($1, $2, $3, $4, $5, $6, $7)"},
            {"advance",
             "UPDATE fair_seeds SET next_nonce = next_nonce + 1\n"
             "         WHERE id = $1 AND next_nonce = $2 AND revealed_at IS NULL"},
            {"fair_play", "INSERT INTO fair_plays (session_id, seed_id, nonce, game_type) VALUES ($1, $2, $3, $4)"},
        };
        for (const auto& [name, sql] : statements) {
            Result r(PQprepare(conn_, name, sql, 0, nullptr));
            if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) die(std::string("prepare: ") + PQerrorMessage(conn_));
        }
    }
    ~DirectLedger() { PQfinish(conn_); }
    DirectLedger(const DirectLedger&) = delete;
    DirectLedger& operator=(const DirectLedger&) = delete;

    // One play of `user` (who has a current seed pair) losing a bet of 1.
    bool play(const std::string& user, const std::string& session_id) {
        const std::string details = R"({"reels":"CLOGDSCLOGDSCLO","win_cells":"-","win_lines":"-","win_type":"none"})";
        if (!exec("balance", {user.c_str()})) return false;
        auto pair = exec("pair", {user.c_str()});
        if (!pair || PQntuples(pair->get()) != 1) return false;
        const std::string seed_id = PQgetvalue(pair->get(), 0, 0);
        const std::string nonce = PQgetvalue(pair->get(), 0, 4);

        if (!command("BEGIN ISOLATION LEVEL SERIALIZABLE")) return false;
        auto debit = exec("debit", {"1", user.c_str()});
        auto credit = debit ? exec("credit", {"0", user.c_str()}) : std::nullopt;
        auto after = credit ? exec("balance", {user.c_str()}) : std::nullopt;
        const std::string balance = after ? PQgetvalue(after->get(), 0, 0) : "";
        auto played = after ? exec("play", {session_id.c_str(), user.c_str(), "slots", "1", "0", balance.c_str(),
                                            details.c_str()})
                            : std::nullopt;
        auto advanced = played ? exec("advance", {seed_id.c_str(), nonce.c_str()}) : std::nullopt;
        auto tied = advanced ? exec("fair_play", {session_id.c_str(), seed_id.c_str(), nonce.c_str(), "slots"})
                             : std::nullopt;
        if (!tied || !command("COMMIT")) return rollback();
        return true;
    }

  private:
    struct Clear {
        void operator()(PGresult* r) const { PQclear(r); }
    };
    using Result = std::unique_ptr<PGresult, Clear>;

    std::optional<Result> exec(const char* name, std::initializer_list<const char*> values) {
        std::vector<const char*> params(values);
        Result r(PQexecPrepared(conn_, name, static_cast<int>(params.size()), params.data(), nullptr, nullptr, 0));
        const auto status = PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::nullopt;
        return r;
    }
    bool command(const char* sql) {
        Result r(PQexec(conn_, sql));
        return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    }
    bool rollback() {
        command("ROLLBACK");
        return false;
    }

    PGconn* conn_;
};

struct PairedFigures {
    Spell engine;
    Spell direct;
};

// Engine and direct plays taken in turn, each side timed alone, so that both
// see the same disk and the same machine load.
PairedFigures engine_beside_direct(const Cluster& cluster, const Settings& settings) {
    const std::string uri = cluster.database("bench_engine");
    make_players(uri, 2);
    auto conn = database::Connection::open(uri);
    if (!conn) die(conn.error().message);
    ServerCore core = ServerCore::with_registry(std::move(*conn), vantor_bet::server::games::GameRegistry::with_defaults(), 4);
    vs::Login engine_user = std::string("u0");
    // The direct side's user needs a current seed pair, as the engine's makes
    // on its first play.
    vs::Login direct_user = std::string("u1");
    if (!core.handle_message(direct_user, "FAIR").starts_with("FAIR ")) die("cannot make a seed pair");
    DirectLedger direct(uri);

    PairedFigures figures;
    std::uint64_t n = 0;
    bool engine_first = false;
    const auto end = Clock::now() + std::chrono::duration<double>(2 * settings.seconds);
    auto engine_play = [&] {
        const auto t = Clock::now();
        const bool ok = core.handle_message(engine_user, "PLAY_START slots 1").starts_with("GAME_RESULT ");
        figures.engine.latencies_ms.push_back(ms_since(t));
        return ok;
    };
    auto direct_play = [&] {
        const auto t = Clock::now();
        const bool ok = direct.play(*direct_user, fmt::format("direct-{}", n++));
        figures.direct.latencies_ms.push_back(ms_since(t));
        return ok;
    };
    while (Clock::now() < end) {
        engine_first = !engine_first;
        const bool ok = engine_first ? engine_play() && direct_play() : direct_play() && engine_play();
        if (!ok) die("a play failed");
    }
    for (Spell* spell : {&figures.engine, &figures.direct}) {
        spell->plays = spell->latencies_ms.size();
        for (double ms : spell->latencies_ms) spell->seconds += ms / 1000.0;
        std::sort(spell->latencies_ms.begin(), spell->latencies_ms.end());
    }
    return figures;
}

// ---------------------------------------------------------------------------
// 2. Over TLS: many players against an in-process host.

class LocalServer {
  public:
    LocalServer(const database::Location& ledger, std::size_t cores, const fs::path& identity_dir) {
        auto loaded = vs::ServerTlsContext::load(identity_dir / "identity.p12");
        if (!loaded) die(loaded.error());
        tls_ = std::make_unique<vs::ServerTlsContext>(std::move(*loaded));
        auto opened = vs::Engine::open(ledger, {.workers = 2}, {}, {}, cores);
        if (!opened) die(opened.error());
        engine_ = std::move(*opened);
        auto signal = vs::StopSignal::create();
        if (!signal) die(signal.error());
        stop_ = std::make_unique<vs::StopSignal>(std::move(*signal));
        auto listener = vs::listen_on({"127.0.0.1", 0});
        if (!listener) die(listener.error());
        endpoint_ = listener->bound;
        host_ = std::make_unique<vs::Host>(std::move(*listener), *tls_, *engine_, vs::ConnectionLimits{}, *stop_);
        thread_ = std::thread([this] { host_->run(); });
    }
    ~LocalServer() {
        stop_->request_stop();
        thread_.join();
    }
    const vs::Endpoint& endpoint() const { return endpoint_; }

  private:
    std::unique_ptr<vs::ServerTlsContext> tls_;
    std::unique_ptr<vs::Engine> engine_;
    std::unique_ptr<vs::StopSignal> stop_;
    std::unique_ptr<vs::Host> host_;
    std::thread thread_;
    vs::Endpoint endpoint_;
};

// `clients` logged-in players play slots for the spell's length.
Spell tls_spell(const database::Location& ledger, std::size_t cores, const fs::path& identity_dir,
                const Settings& settings) {
    LocalServer server(ledger, cores, identity_dir);
    const auto ctx = any_key_context();
    auto players = login_players(ctx.get(), server.endpoint(), settings.clients);
    return slots_spell(players, settings.seconds);
}

std::optional<Settings> parse_args(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--seconds") {
            s.seconds = std::max(1.0, std::atof(value.c_str()));
        } else if (arg == "--clients") {
            s.clients = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--cores") {
            s.cores = static_cast<std::size_t>(std::clamp(std::atoi(value.c_str()), 1, 256));
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0) return std::nullopt;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = parse_args(argc, argv);
    if (!settings) {
        fmt::print(stderr, "usage: {} [--seconds S] [--clients N] [--cores N]\n", argv[0]);
        return 2;
    }
    vs::ignore_sigpipe();
    vs::raise_open_file_limit();
    Cluster cluster;
    fmt::print("PostgreSQL: fsync {}, synchronous_commit {}, wal_sync_method {}\n", cluster.setting("fsync"),
               cluster.setting("synchronous_commit"), cluster.setting("wal_sync_method"));

    const auto paired = engine_beside_direct(cluster, *settings);
    paired.engine.print("engine on PostgreSQL");
    paired.direct.print("same SQL through libpq");
    const double engine_ratio = paired.direct.rate() > 0 ? paired.engine.rate() / paired.direct.rate() : 0;

    ScratchDir scratch;
    const auto identity = vantor_bet::server::setup::init_identity(scratch.path() / "identity", "localhost");
    if (!identity) die(identity.error());
    const database::Location file = scratch.path() / "ledger.db";
    const database::Location postgres = cluster.database("bench_tls");
    make_players(file, settings->clients);
    make_players(postgres, settings->clients);
    // Taken in turn twice, so that a drift in the machine's load shows in both.
    Spell on_file, on_postgres;
    for (int round = 0; round < 2; ++round) {
        for (auto [spell, ledger, cores] : {std::tuple{&on_file, &file, std::size_t{1}},
                                             std::tuple{&on_postgres, &postgres, settings->cores}}) {
            merge_spell(*spell, tls_spell(*ledger, cores, scratch.path() / "identity", *settings));
        }
    }
    on_file.print(fmt::format("TLS, {} clients, file", settings->clients));
    on_postgres.print(fmt::format("TLS, {} clients, PostgreSQL/{}", settings->clients, settings->cores));

    const double tls_ratio = on_file.rate() > 0 ? on_postgres.rate() / on_file.rate() : 0;
    fmt::print("engine over direct SQL, plays/s:       {:.2f} (goal >= 0.90) {}\n", engine_ratio,
               engine_ratio >= 0.9 ? "met" : "MISSED");
    fmt::print("TLS PostgreSQL over file, plays/s:     {:.2f} (goal >= 1.00) {}\n", tls_ratio,
               tls_ratio >= 1.0 ? "met" : "MISSED");
    return 0;
}
