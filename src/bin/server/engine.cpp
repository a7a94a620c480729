#include "bin/server/engine.hpp"

#include <fmt/format.h>

namespace vantor_bet::bin::server {

namespace {

std::string store_error_text(std::string_view what, const std::filesystem::path& ledger,
                             const vantor_bet::server::database::StoreError& error) {
    return fmt::format("cannot {} the ledger {}: {}", what, ledger.string(), error.message);
}

}  // namespace

std::expected<std::vector<vantor_bet::server::database::AbandonedPlay>, std::string>
recover_abandoned_plays(const std::filesystem::path& ledger) {
    auto plays = ServerCore::recover_orphaned_reservations(ledger);
    if (!plays) return std::unexpected(store_error_text("recover", ledger, plays.error()));
    return std::move(*plays);
}

bool is_login_request(std::string_view line) noexcept {
    std::string_view verb = line.substr(0, line.find(' '));
    return verb == "AUTH" || verb == "REGISTER";
}

Engine::Engine(ServerCore game, ServerCore login) : game_(std::move(game)) {
    std::vector<ServerCore> cores;
    cores.push_back(std::move(login));
    logins_ = std::make_unique<LoginService>(std::move(cores), LoginLimits{});
}

std::expected<std::unique_ptr<Engine>, std::string> Engine::open(
    const std::filesystem::path& ledger, LoginLimits limits,
    vantor_bet::server::core::ErrorSink errors, vantor_bet::server::core::ErrorSink game_errors) {
    auto game = ServerCore::open(ledger);
    if (!game) return std::unexpected(store_error_text("open", ledger, game.error()));
    if (game_errors) {
        game->with_error_sink(std::move(game_errors));
    } else if (errors) {
        game->with_error_sink(errors);
    }
    auto logins = LoginService::open(ledger, limits, errors);
    if (!logins) return std::unexpected(logins.error());
    return std::make_unique<Engine>(std::move(*game), std::move(*logins));
}

std::string Engine::handle(Login& login, std::string_view line) {
    if (!is_login_request(line)) return handle_game(login, line);
    const Login before = login;
    auto outcome = logins_->submit("", login, std::string(line)).get();
    login = std::move(outcome.login);
    end_games_on_switch(before, login);
    return std::move(outcome.reply);
}

void Engine::end_games_on_switch(const Login& before, const Login& after) {
    if (before && after != before) disconnect(before);
}

std::string Engine::handle_game(Login& login, std::string_view line) {
    std::lock_guard lock(game_mutex_);
    return game_.handle_message(login, line);
}

std::vector<std::string> Engine::poll(const Login& login) {
    if (!login) return {};
    std::lock_guard lock(game_mutex_);
    return game_.poll(login);
}

void Engine::disconnect(const Login& login) {
    if (!login) return;
    std::lock_guard lock(game_mutex_);
    game_.disconnect(login);
}

}  // namespace vantor_bet::bin::server
