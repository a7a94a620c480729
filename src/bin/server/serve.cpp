#include "bin/server/serve.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "bin/server/console.hpp"
#include "bin/server/data_dir.hpp"
#include "bin/server/engine.hpp"
#include "bin/server/host.hpp"
#include "bin/server/ledger_lock.hpp"
#include "bin/server/listener.hpp"
#include "bin/server/stop_signal.hpp"
#include "bin/server/tls_server.hpp"
#include "server/setup.hpp"

namespace vantor_bet::bin::server {

namespace {

int fail(std::string_view message) {
    fmt::print(stderr, "{}\n", message);
    return 1;
}

struct Paths {
    std::filesystem::path ledger;
    std::filesystem::path identity_dir;
    bool identity_is_default = false;
};

std::expected<Paths, std::string> resolve_paths(const ServeRequest& request) {
    Paths paths;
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

}  // namespace

GameCorePlan plan_game_cores(const vantor_bet::server::database::Location& ledger,
                             std::optional<std::size_t> requested) {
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ignore_sigpipe();
    raise_open_file_limit();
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
        auto locked = LedgerLock::acquire(paths->ledger);
        if (!locked) return fail(locked.error());
        if (auto exposed = locked->exposure_warning()) fmt::print(stderr, "{}\n", *exposed);
        ledger_lock.emplace(std::move(*locked));
    }

    auto abandoned = recover_abandoned_plays(ledger);
    if (!abandoned) return fail(abandoned.error());
    for (const auto& play : *abandoned) {
        fmt::print("abandoned {} play {} of {}: stake of {} Kr not returned (server restart)\n",
                   escape_for_console(play.game_type), escape_for_console(play.session_id),
                   escape_for_console(play.username), play.bet);
    }

    if (auto identity = ensure_identity(*paths); !identity) return fail(identity.error());

    const auto plan = plan_game_cores(ledger, request.ledger_connections);
    if (plan.note) fmt::print(stderr, "{}\n", *plan.note);
    auto engine = Engine::open(
        ledger, request.logins, [](std::string_view line) { error_log().write(line); },
        [](std::string_view line) { error_log().write_unlimited(line); }, plan.cores);
    if (!engine) return fail(engine.error());
    fmt::print("ledger: {}\n", ledger.shown());

    auto tls = ServerTlsContext::load(paths->identity_dir / "identity.p12");
    if (!tls) return fail(tls.error());
    fmt::print("server key fingerprint (SHA-256): {}\n", tls->fingerprint());

    auto bound = format_endpoint(listener->bound);
    fmt::print("listening on {}\n", bound);

    {
        Host host(std::move(*listener), *tls, **engine, request.limits, *stop);
        host.run();
    }
    fmt::print("stopped: every connection closed and its games settled\n");
    return 0;
}

}  // namespace vantor_bet::bin::server
