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

std::expected<std::unique_ptr<Engine>, std::string> Engine::open(
    const std::filesystem::path& ledger) {
    auto game = ServerCore::open(ledger);
    if (!game) return std::unexpected(store_error_text("open", ledger, game.error()));
    auto login = ServerCore::open(ledger);
    if (!login) return std::unexpected(store_error_text("open", ledger, login.error()));
    return std::make_unique<Engine>(std::move(*game), std::move(*login));
}

std::string Engine::handle(Login& login, std::string_view line) {
    if (is_login_request(line)) {
        std::lock_guard lock(login_mutex_);
        return login_.handle_message(login, line);
    }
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
