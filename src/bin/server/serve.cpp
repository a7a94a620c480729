/*
 * Runs `server serve` from start to finish. It resolves the paths, binds, and takes either the
 * file's lock or, on PostgreSQL, this instance's id and lease. It then recovers abandoned plays,
 * makes sure a TLS identity exists, opens the engine, and gives the listener to Host until a stop
 * signal. Each start-up failure returns 1 with its message on stderr, and Membership's destructor
 * gives up a lease already taken. After the host stops, the engine is reset before the membership,
 * so final settlement happens while the lease is still held.
 */
#include "bin/server/serve.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "bin/server/console.hpp"
#include "bin/server/data_dir.hpp"
#include "bin/server/engine.hpp"
#include "bin/server/host.hpp"
#include "bin/server/instance_id.hpp"
#include "bin/server/lease_keeper.hpp"
#include "bin/server/ledger_lock.hpp"
#include "bin/server/listener.hpp"
#include "bin/server/stop_signal.hpp"
#include "bin/server/tls_server.hpp"
#include "server/random.hpp"
#include "server/setup.hpp"

namespace vantor_bet::bin::server {

namespace {

// Prints the message to stderr and returns exit status 1, so every start-up failure reads `return
// fail(...)`.
int fail(std::string_view message) {
    fmt::print(stderr, "{}\n", message);
    return 1;
}

struct Paths {
    std::filesystem::path ledger;
    std::filesystem::path identity_dir;
    // True only when the identity folder is the data folder's default. In that case
    // ensure_identity creates that folder privately; a folder the operator named is used as given.
    bool identity_is_default = false;
};

std::expected<Paths, std::string> resolve_paths(const ServeRequest& request) {
    Paths paths;
    // The data folder is looked up and made private only when some path is left to its default.
    // When both paths are given, no data folder is touched.
    if (!request.ledger || !request.identity_dir) {
        auto data = data_dir(process_data_environment());
        if (!data) return std::unexpected(data.error());
        if (auto made = ensure_private_dir(*data); !made) return std::unexpected(made.error());
        paths.ledger = request.ledger.value_or(default_ledger_path(*data));
        paths.identity_dir = request.identity_dir.value_or(default_identity_dir(*data));
        paths.identity_is_default = !request.identity_dir;
    } else {
        paths.ledger = *request.ledger;
        paths.identity_dir = *request.identity_dir;
    }
    return paths;
}

// Creates the identity when the folder holds no bundle yet. A folder holding
// a stray key or certificate without the bundle is refused by the set-up
// rather than overwritten.
std::expected<void, std::string> ensure_identity(const Paths& paths) {
    std::error_code ec;
    // If exists fails (ec set), it returns false, so the identity set-up is attempted anyway.
    if (std::filesystem::exists(paths.identity_dir / "identity.p12", ec)) return {};
    if (paths.identity_is_default) {
        if (auto made = ensure_private_dir(paths.identity_dir); !made) return made;
    }
    auto created =
        vantor_bet::server::setup::init_identity(paths.identity_dir.string(), "localhost");
    if (!created) return std::unexpected(created.error());
    fmt::print("no server identity in {}: created a new key and certificate\n",
               path_text(paths.identity_dir));
    return {};
}

std::string host_name() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps its zeroed last byte as a terminator, even for a
    // truncated name. A failure or an empty name falls back to "localhost".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// Where this instance serves, as other machines would reach it: a wildcard
// bind shows the machine's name.
std::string served_address(const Endpoint& bound) {
    if (bound.host == "0.0.0.0" || bound.host == "::") return fmt::format("{}:{}", host_name(), bound.port);
    return format_endpoint(bound);
}

void print_abandoned(const vantor_bet::server::database::AbandonedPlay& play) {
    fmt::print("abandoned {} play {} of {}: stake of {} Kr not returned (server restart)\n",
               escape_for_console(play.game_type), escape_for_console(play.session_id),
               escape_for_console(play.username), play.bet);
}

void print_recovery(const vantor_bet::server::leases::Recovery& recovery) {
    const auto games = recovery.plays.size() == 1 ? std::string("1 open game")
                                                  : fmt::format("{} open games", recovery.plays.size());
    // An empty renewed_at is reported as an instance holding no lease, with no address or renewal
    // time.
    if (recovery.renewed_at.empty()) {
        fmt::print("instance {} holds no lease: recovering its {}\n", escape_for_console(recovery.instance_id),
                   games);
    } else {
        fmt::print("instance {} at {} stopped renewing its lease (last renewal {}): recovering its {}\n",
                   escape_for_console(recovery.instance_id), escape_for_console(recovery.address),
                   recovery.renewed_at, games);
    }
    for (const auto& play : recovery.plays) print_abandoned(play);
}

// This instance's place in a service of several on one PostgreSQL ledger.
// Leaving it (a graceful stop, or a start that failed) gives the lease up.
struct Membership {
    // The moves are defaulted, so a moved-from Membership has a null keeper and its destructor
    // does nothing. Each lease is therefore released once, by whichever Membership ends up owning
    // the keeper.
    Membership(InstanceId i, std::unique_ptr<LeaseKeeper> k) : id(std::move(i)), keeper(std::move(k)) {}
    Membership(Membership&&) noexcept = default;
    Membership& operator=(Membership&&) noexcept = default;
    // A failed release can only be reported on stderr, since a destructor cannot return it.
    ~Membership() {
        if (!keeper) return;
        if (auto released = keeper->release(); !released) fmt::print(stderr, "{}\n", released.error());
    }

    InstanceId id;
    std::unique_ptr<LeaseKeeper> keeper;
};

// Takes this instance's id from the data folder, keyed by the ledger's shown name. It then opens
// the ledger, runs init_db, registers the lease, and only after all that starts the keeper thread.
// Every failure comes back as an error text naming the ledger or the instance.
std::expected<Membership, std::string> join_service(const vantor_bet::server::database::Location& ledger,
                                                    const Endpoint& bound, int lease_seconds) {
    namespace leases = vantor_bet::server::leases;
    auto data = data_dir(process_data_environment());
    if (!data) return std::unexpected(data.error());
    if (auto made = ensure_private_dir(*data); !made) return std::unexpected(made.error());
    auto id = InstanceId::acquire(*data, ledger.shown());
    if (!id) return std::unexpected(id.error());

    // The lease carries a fresh random UUID next to the instance id, the address other machines
    // would reach, the host name and the lease length.
    leases::Lease lease{id->id(), vantor_bet::server::random::uuid_v4(), served_address(bound), host_name(),
                        lease_seconds};
    auto conn = vantor_bet::server::database::Connection::open(ledger);
    if (!conn) {
        return std::unexpected(fmt::format("cannot open the ledger {}: {}", ledger.shown(), conn.error().message));
    }
    if (auto created = vantor_bet::server::database::init_db(*conn); !created) {
        return std::unexpected(fmt::format("cannot open the ledger {}: {}", ledger.shown(), created.error().message));
    }
    auto held = leases::register_instance(*conn, lease);
    if (!held) {
        return std::unexpected(fmt::format("cannot take the lease of instance {}: {}", lease.instance_id,
                                           held.error().message));
    }
    // A non-empty result means another holder of the same instance id renewed recently, and it is
    // refused along with how many seconds ago that was. An empty one means this server now holds
    // the lease.
    if (*held) {
        return std::unexpected(fmt::format(
            "instance {} (id in {}) is serving on {} at {}, its lease renewed {} s ago: a data folder "
            "copied with its instance id? Give this server a data folder of its own, or wait until "
            "that lease lapses ({} s)",
            lease.instance_id, path_text(id->path()), escape_for_console((*held)->host),
            escape_for_console((*held)->address), (*held)->seconds_since_renewal, lease_seconds));
    }
    const auto interval = LeaseKeeper::renewal_interval(lease_seconds);
    LeaseKeeper::Events events;
    events.recovered = print_recovery;
    events.error = [](std::string_view line) { error_log().write(line); };
    events.lost = [instance = lease.instance_id, lease_seconds] {
        // Another instance has recovered this one's games: settling any of
        // them now could pay a stake twice, so stop before touching another.
        fmt::print("lost the lease of instance {}: it went more than {} s without a renewal and another "
                   "instance recovered its games; stopping at once, settling nothing\n",
                   instance, lease_seconds);
        std::fflush(stdout);
        error_log().flush();
        // _Exit runs no destructors or exit handlers, so neither the engine's settlement nor
        // Membership's release happens. That is why stdout and the error log are flushed by hand
        // just before.
        std::_Exit(kExitLeaseLost);
    };
    auto keeper = LeaseKeeper::start(ledger, lease, std::move(events), interval);
    if (!keeper) return std::unexpected(keeper.error());
    fmt::print("instance {} at {}: lease of {} s, renewed every {} ms\n", lease.instance_id, lease.address,
               lease_seconds, interval.count());
    return Membership{std::move(*id), std::move(*keeper)};
}

}  // namespace

GameCorePlan plan_game_cores(const vantor_bet::server::database::Location& ledger,
                             std::optional<std::size_t> requested) {
    // On PostgreSQL the request is used as given, or kDefaultLedgerConnections when absent. On a
    // ledger file, asking for 4 gives 1 core plus the note, while asking for none or for 1 gives
    // one core and no note.
    if (ledger.is_postgres()) return {requested.value_or(kDefaultLedgerConnections), std::nullopt};
    if (requested && *requested > 1) {
        return {1, "note: --ledger-connections applies to a PostgreSQL ledger; a ledger file has "
                   "one writer and is played on one connection"};
    }
    return {};
}

std::string path_text(const std::filesystem::path& path) {
    return path.string();
}

int serve(const ServeRequest& request) {
    // Line-buffered stdout makes each status line appear at once, even when stdout is a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Writing to a connection the peer has closed would otherwise raise SIGPIPE, whose default
    // action ends the process.
    ignore_sigpipe();
    raise_open_file_limit();
    // Signals are caught before anything else is acquired; the same StopSignal is later handed to
    // Host to end serving.
    auto stop = StopSignal::create();
    if (!stop) return fail(stop.error());
    if (auto caught = stop->catch_termination_signals(); !caught) return fail(caught.error());

    auto paths = resolve_paths(request);
    if (!paths) return fail(paths.error());

    // Bind first, so a server that cannot serve never locks the ledger; lock
    // before recovery, so a second server on a live ledger touches nothing.
    auto listener = listen_on(request.listen);
    if (!listener) return fail(listener.error());
    // A ledger file has one server; a PostgreSQL ledger is guarded by its own server.
    const vantor_bet::server::database::Location ledger(paths->ledger);
    std::optional<LedgerLock> ledger_lock;
    if (!ledger.is_postgres()) {
        // The lock sits in ledger_lock until serve returns, so the file stays locked through
        // serving and the final settlement.
        auto locked = LedgerLock::acquire(paths->ledger);
        if (!locked) return fail(locked.error());
        if (auto exposed = locked->exposure_warning()) fmt::print(stderr, "{}\n", *exposed);
        ledger_lock.emplace(std::move(*locked));
    }

    std::optional<Membership> member;
    std::optional<std::string> instance;
    if (ledger.is_postgres()) {
        // Joins with the address actually bound, which matters when port 0 let the system choose
        // one.
        auto joined = join_service(ledger, listener->bound, request.lease_seconds);
        if (!joined) return fail(joined.error());
        member.emplace(std::move(*joined));
        instance = member->id.id();
    }

    // instance is empty for a ledger file, so every open play in it is recovered; on PostgreSQL
    // only this instance's plays are recovered.
    auto abandoned = recover_abandoned_plays(ledger, instance);
    if (!abandoned) return fail(abandoned.error());
    for (const auto& play : *abandoned) print_abandoned(play);

    // The identity is created only after the ledger is locked and recovered, so a server refused
    // at the lock writes no identity.
    if (auto identity = ensure_identity(*paths); !identity) return fail(identity.error());

    const auto plan = plan_game_cores(ledger, request.ledger_connections);
    if (plan.note) fmt::print(stderr, "{}\n", *plan.note);
    auto engine = Engine::open(
        ledger, request.logins, [](std::string_view line) { error_log().write(line); },
        [](std::string_view line) { error_log().write_unlimited(line); }, plan.cores, instance);
    if (!engine) return fail(engine.error());
    fmt::print("ledger: {}\n", ledger.shown());

    auto tls = ServerTlsContext::load(paths->identity_dir / "identity.p12");
    if (!tls) return fail(tls.error());
    fmt::print("server key fingerprint (SHA-256): {}\n", tls->fingerprint());

    if (!request.trusted_proxies.empty()) {
        std::string ranges;
        for (const auto& range : request.trusted_proxies.ranges())
            ranges += (ranges.empty() ? "" : ", ") + range.text();
        fmt::print("trusted proxies (their connections must begin with a PROXY header): {}\n", ranges);
    }
    auto bound = format_endpoint(listener->bound);
    fmt::print("listening on {}\n", bound);

    {
        // The block destroys the Host, which closes its connections, before the engine is reset.
        Host host(std::move(*listener), *tls, **engine, request.limits, *stop, request.trusted_proxies);
        host.run();
    }
    // What the ledger still owes gets its last try as the engine goes; only
    // then is the lease given up.
    engine->reset();
    member.reset();
    fmt::print("stopped: every connection closed and its games settled\n");
    return 0;
}

}  // namespace vantor_bet::bin::server
