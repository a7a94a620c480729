// The server program: `server init-identity` creates the TLS identity once,
// `server serve` hosts the engine on a TLS port; `audit`, `stats`,
// `instances` and `migrate-ledger` serve the operator.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bin/server/audit.hpp"
#include "bin/server/data_dir.hpp"
#include "bin/server/engine.hpp"
#include "bin/server/instances.hpp"
#include "bin/server/migrate.hpp"
#include "bin/server/serve.hpp"
#include "bin/server/simulate.hpp"
#include "bin/server/stats.hpp"
#include "server/database/postgres.hpp"
#include "server/leases.hpp"
#include "server/setup.hpp"

namespace vs = vantor_bet::bin::server;

namespace {

// Creates the identity in dir for the given host and prints each file written, one path per line;
// on failure the message goes to stderr and the exit status is 1.
int init_identity_command(const std::string& dir, const std::string& host) {
    auto paths = vantor_bet::server::setup::init_identity(dir, host);
    if (!paths) {
        fmt::print(stderr, "{}\n", paths.error());
        return 1;
    }
    for (const auto& path : *paths) fmt::print("{}\n", vs::path_text(path));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Vantor-Bet server: hosts the betting engine over TLS."};
    app.set_version_flag("--version", std::string("server ") + VB_VERSION,
                         "Print the program name and version, then exit");
    // Exactly one subcommand must be given, so at most one branch of the dispatch below runs, and
    // when none of the others parsed, serve is the one that did.
    app.require_subcommand(1);

    std::string identity_target;
    std::string host_name = "localhost";
    auto* init = app.add_subcommand(
        "init-identity", "Create the server's TLS key, certificate and identity.p12 in DIR");
    init->add_option("DIR", identity_target, "Folder for identity.p12, key.pem and cert.pem")
        ->required();
    init->add_option("--host", host_name, "Host name in the certificate's subject")
        ->capture_default_str();

    std::string listen{vs::kDefaultListen};
    std::string ledger;
    std::string identity;
    vs::ConnectionLimits limits;
    vs::LoginLimits logins;
    // Seeded from the default grace so that the help shows it in seconds; it is converted back to
    // milliseconds after parsing.
    double login_grace_seconds =
        std::chrono::duration<double>(limits.login_grace).count();
    auto* serve = app.add_subcommand("serve", "Accept TLS connections and play");
    serve
        ->add_option("--listen", listen,
                     "Address to listen on, HOST:PORT ([::1]:PORT for IPv6; port 0: any free port)")
        ->capture_default_str();
    serve->add_option("--db", ledger, "Ledger file, or postgresql:// URI of a PostgreSQL database (default: ledger.db in the data folder)");
    serve->add_option("--identity", identity,
                      "Identity folder (default: identity/ in the data folder)");
    // Both connection limits accept 1 to 2^20, that is 1048576.
    serve
        ->add_option("--max-connections", limits.max_connections,
                     "Connections served at once; when all are taken, the longest idle one "
                     "that has not logged in makes room (logged-in ones never do)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
    serve
        ->add_option("--max-per-source", limits.max_per_source,
                     "Connections of one source address; further ones are closed at once")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
    serve
        ->add_option("--login-grace", login_grace_seconds,
                     "Seconds a connection may stay without logging in before it is closed")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 86400.0));
    // 0 is accepted and refuses every new account, since a claim fails once the hour's count
    // reaches the limit.
    serve
        ->add_option("--max-registrations-per-source", logins.registrations_per_hour,
                     "New accounts one source address may register per hour")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 20));
    // No default is shown: the stored 0 means one worker per processor, and the range keeps anyone
    // from passing 0 explicitly.
    serve
        ->add_option("--login-workers", logins.workers,
                     "Threads that check passwords (bcrypt) (default: one per processor)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1024}));
    std::size_t ledger_connections = 0;
    // The option handle is kept so that count() can tell an omitted flag from a given one; only a
    // given value overrides the request's default.
    auto* ledger_connections_option =
        serve
            ->add_option("--ledger-connections", ledger_connections,
                         fmt::format("Connections to a PostgreSQL ledger that play games, so that "
                                     "players of different users play in parallel (default: {}); "
                                     "a ledger file has one writer and always uses one",
                                     vs::kDefaultLedgerConnections))
            ->check(CLI::Range(std::size_t{1}, vs::kMaxGameCores));
    int lease_seconds = vantor_bet::server::leases::kDefaultLeaseSeconds;
    serve
        ->add_option("--lease-seconds", lease_seconds,
                     "On a PostgreSQL ledger shared by several instances: seconds without a lease "
                     "renewal after which other instances recover this one's open games")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));

    // Each occurrence takes a single address, so several proxies are given by repeating the flag
    // rather than listing them after one flag.
    std::vector<std::string> trusted_proxies;
    serve
        ->add_option("--trusted-proxy", trusted_proxies,
                     "Address (or ADDRESS/PREFIX) of a load balancer that sends a PROXY protocol "
                     "version 2 header: connections from it must begin with one, and the client "
                     "address it names counts for the per-source limits; repeatable")
        ->allow_extra_args(false);

    vs::SimulateOptions simulation;
    auto* simulate = app.add_subcommand("simulate",
                                        "Play GAME many times through the game rules; compare its "
                                        "return to player with the theory");
    simulate->add_option("GAME", simulation.game, "slots, roulette, blackjack or crash")
        ->required();
    simulate->add_option("--rounds", simulation.rounds, "Rounds to play")->capture_default_str();
    simulate->add_option("--bet", simulation.bet, "Stake of each round in Kr")
        ->capture_default_str();
    simulate->add_option("--threads", simulation.threads,
                         "Worker threads (default: one per processor)");
    simulate->add_flag(
        "--engine-draws", simulation.engine_draws,
        "Let the games draw for themselves, as on a live server");

    std::string stats_ledger;
    std::string stats_user;
    auto* stats = app.add_subcommand("stats", "Per-game figures from the ledger's finished plays");
    stats->add_option("--db", stats_ledger, "Ledger file or postgresql:// URI (default: ledger.db in the data folder)");
    auto* stats_user_option = stats->add_option("--user", stats_user, "Only this user's plays");

    std::string audit_ledger;
    auto* audit = app.add_subcommand(
        "audit", "Check the ledger's books; exit 0 only when they balance to the Kr");
    audit->add_option("--db", audit_ledger, "Ledger file or postgresql:// URI")->required();

    std::string instances_ledger;
    auto* instances = app.add_subcommand(
        "instances",
        "List the server instances sharing a PostgreSQL ledger: address, last lease renewal, "
        "open reservations");
    instances->add_option("--db", instances_ledger, "postgresql:// URI of the ledger")->required();

    std::string migrate_from;
    std::string migrate_to;
    auto* migrate = app.add_subcommand(
        "migrate-ledger", "Copy an SQLite ledger into an empty PostgreSQL database, exactly");
    migrate->add_option("--from", migrate_from, "Ledger file to copy")->required();
    migrate->add_option("--to", migrate_to, "postgresql:// URI of the empty target")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the parse error and returns the matching exit
        // status.
        return app.exit(e);
    }
    // Parsed values are copies: blank the URI passwords in the arguments so
    // that the process list never shows them.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        for (std::string_view scheme : {"postgresql://", "postgres://"}) {
            if (auto at = arg.find(scheme); at != std::string_view::npos) {
                vantor_bet::server::database::postgres::scrub_password(argv[i] + at);
                break;
            }
        }
    }

    // The operator commands each return their exit status directly; serve needs more preparation
    // below.
    if (init->parsed()) return init_identity_command(identity_target, host_name);
    if (audit->parsed()) return vs::audit_command(audit_ledger);
    if (instances->parsed()) return vs::instances_command(instances_ledger);
    if (migrate->parsed()) return vs::migrate_ledger_command(migrate_from, migrate_to);
    if (simulate->parsed()) return vs::run_simulate(simulation);
    if (stats->parsed()) {
        // count() is tested rather than emptiness, so an omitted --user leaves the filter unset
        // while a given one, even if empty, sets it.
        vs::StatsOptions options{stats_ledger, std::nullopt};
        if (stats_user_option->count() > 0) options.user = stats_user;
        return vs::run_stats(options);
    }

    // Only serve remains here. The listen address and every trusted proxy are parsed before
    // anything is opened, and either error ends the program with status 1.
    auto endpoint = vs::parse_endpoint(listen);
    if (!endpoint) {
        fmt::print(stderr, "{}\n", endpoint.error());
        return 1;
    }
    auto proxies = vs::TrustedProxies::parse(trusted_proxies);
    if (!proxies) {
        fmt::print(stderr, "{}\n", proxies.error());
        return 1;
    }
    vs::ServeRequest request;
    request.listen = *endpoint;
    request.trusted_proxies = std::move(*proxies);
    // Empty strings keep the request's defaults for the ledger and the identity folder, the ones
    // named in the option help.
    if (!ledger.empty()) request.ledger = ledger;
    if (!identity.empty()) request.identity_dir = identity;
    // Truncates to whole milliseconds: 2.5 s gives 2500 ms, and the minimum of 0.1 s gives 100 ms.
    limits.login_grace = std::chrono::milliseconds(
        static_cast<std::int64_t>(login_grace_seconds * 1000));
    request.limits = limits;
    request.logins = logins;
    // Without --ledger-connections, the request keeps its own default.
    if (ledger_connections_option->count() > 0) request.ledger_connections = ledger_connections;
    request.lease_seconds = lease_seconds;
    // serve's return value becomes the process exit status.
    return vs::serve(request);
}
