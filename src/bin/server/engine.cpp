/*
 * Routes request lines either to game cores or to the login service. Engine keeps each ServerCore
 * in a heap GameCore with its own mutex, picks a core for a login with core_of, and holds that
 * core's lock for exactly one handle_message, poll or disconnect. open builds every core on the
 * same ledger and gives each the same SessionManager, then opens the login service. handle joins
 * the login path and end_games_on_switch for callers that do not wait on the login future
 * themselves.
 */
#include "bin/server/engine.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace vantor_bet::bin::server {

namespace {

std::string store_error_text(std::string_view what, const vantor_bet::server::database::Location& ledger,
                             const vantor_bet::server::database::StoreError& error) {
    return fmt::format("cannot {} the ledger {}: {}", what, ledger.shown(), error.message);
}

}  // namespace

std::expected<std::vector<vantor_bet::server::database::AbandonedPlay>, std::string>
recover_abandoned_plays(const vantor_bet::server::database::Location& ledger,
                        const std::optional<std::string>& instance_id) {
    auto plays = ServerCore::recover_orphaned_reservations(ledger, instance_id);
    if (!plays) return std::unexpected(store_error_text("recover", ledger, plays.error()));
    return std::move(*plays);
}

bool is_login_request(std::string_view line) noexcept {
    // The verb is everything before the first space, or the whole line if there is none: "AUTH"
    // and "AUTH x" count, but "AUTHX" and " AUTH" do not.
    std::string_view verb = line.substr(0, line.find(' '));
    return verb == "AUTH" || verb == "REGISTER";
}

Engine::Engine(std::vector<ServerCore> games, std::unique_ptr<LoginService> logins)
    : logins_(std::move(logins)) {
    // core_of and game_of index games_ without checking it, so an empty list is refused here.
    if (games.empty()) throw std::invalid_argument("an engine needs a game core");
    games_.reserve(games.size());
    // Each core sits in its own heap GameCore because a mutex cannot be moved, and its address
    // must stay fixed as the vector grows.
    for (auto& game : games) games_.push_back(std::make_unique<GameCore>(std::move(game)));
}

namespace {

std::vector<ServerCore> one_core(ServerCore game) {
    std::vector<ServerCore> games;
    games.push_back(std::move(game));
    return games;
}

}  // namespace

Engine::Engine(ServerCore game, std::unique_ptr<LoginService> logins)
    : Engine(one_core(std::move(game)), std::move(logins)) {}

Engine::Engine(ServerCore game, ServerCore login)
    : Engine(one_core(std::move(game)),
             std::make_unique<LoginService>(one_core(std::move(login)), LoginLimits{})) {}

std::expected<std::unique_ptr<Engine>, std::string> Engine::open(
    const vantor_bet::server::database::Location& ledger, LoginLimits limits,
    vantor_bet::server::core::ErrorSink errors, vantor_bet::server::core::ErrorSink game_errors,
    std::size_t game_cores, const std::optional<std::string>& instance_id) {
    if (game_cores < 1 || game_cores > kMaxGameCores) {
        return std::unexpected(
            fmt::format("the game cores must number 1 to {}, not {}", kMaxGameCores, game_cores));
    }
    // With no separate sink, game errors go to errors; if both are empty, no sink is set.
    if (!game_errors) game_errors = errors;
    vantor_bet::server::games::SessionManager sessions;
    std::vector<ServerCore> games;
    games.reserve(game_cores);
    for (std::size_t i = 0; i < game_cores; ++i) {
        auto game = ServerCore::open(ledger);
        // If a later core fails, the error is returned and the cores already opened are destroyed
        // with the vector.
        if (!game) return std::unexpected(store_error_text("open", ledger, game.error()));
        if (game_errors) game->with_error_sink(game_errors);
        // Every core is handed the same SessionManager, so a session id names the same game on
        // each core.
        game->with_sessions(sessions);
        if (instance_id) game->with_instance(*instance_id);
        games.push_back(std::move(*game));
    }
    auto logins = LoginService::open(ledger, limits, errors);
    if (!logins) return std::unexpected(logins.error());
    return std::make_unique<Engine>(std::move(games), std::move(*logins));
}

std::size_t Engine::core_of(const Login& login) const noexcept {
    // Without a login everything goes to core 0, and a single core needs no hash.
    if (!login || games_.size() == 1) return 0;
    // FNV-1a: the same user lands on the same core in every run.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : *login) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    // With 4 cores the result is the hash's low two bits, so a hash ending in binary 10 lands on
    // core 2.
    return static_cast<std::size_t>(hash % games_.size());
}

std::string Engine::handle(Login& login, std::string_view line) {
    if (!is_login_request(line)) return handle_game(login, line);
    // The login from before the request is kept so that a change of user can be seen afterwards.
    const Login before = login;
    // Sent with an empty source and waited on with a blocking get, so the caller's thread waits
    // for the login service.
    auto outcome = logins_->submit("", login, std::string(line)).get();
    login = std::move(outcome.login);
    end_games_on_switch(before, login);
    return std::move(outcome.reply);
}

void Engine::end_games_on_switch(const Login& before, const Login& after) {
    // Only a switch away from a logged-in user ends games; a change from no login to A, or from A
    // to A, does nothing.
    if (before && after != before) disconnect(before);
}

std::string Engine::handle_game(Login& login, std::string_view line) {
    auto& game = game_of(login);
    std::lock_guard lock(game.mutex);
    return game.core.handle_message(login, line);
}

std::vector<std::string> Engine::poll(const Login& login) {
    // Without a login there is nothing to push, and no lock is taken.
    if (!login) return {};
    auto& game = game_of(login);
    std::lock_guard lock(game.mutex);
    return game.core.poll(login);
}

void Engine::disconnect(const Login& login) {
    if (!login) return;
    auto& game = game_of(login);
    std::lock_guard lock(game.mutex);
    game.core.disconnect(login);
}

}  // namespace vantor_bet::bin::server
