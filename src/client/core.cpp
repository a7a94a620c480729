// The client core's state and the operations its parts share: prompt, board, connection facts.
#include "client/core.hpp"

#include <fmt/format.h>

#include <utility>

#include "client/core_helpers.hpp"
#include "client/games/manager.hpp"
#include "client/ui.hpp"
#include "crash.hpp"

namespace vantor_bet::client::core {

using helpers::one;
using helpers::safe;

Effects print_line(std::string line) {
    return one(Print{{std::move(line)}});
}

// =============================================================================================
// State and shared operations

ClientCore::ClientCore() : manager_(std::make_unique<games::GameManager>()) {}
ClientCore::~ClientCore() = default;
ClientCore::ClientCore(ClientCore&&) noexcept = default;
ClientCore& ClientCore::operator=(ClientCore&&) noexcept = default;

std::optional<Effect> ClientCore::prompt_effect() const {
    if (manager_->current() != nullptr) return std::nullopt;
    return Prompt{ui::input_cursor_column(ui::display_width(input_), 2), input_};
}

Effects ClientCore::prompt_effects() const {
    auto prompt = prompt_effect();
    return prompt ? one(std::move(*prompt)) : Effects{};
}

void ClientCore::set_connected(bool connected) {
    connected_ = connected;
    if (!connected) {
        user_.reset();
        pending_.reset();
        crash_started_.reset();
    }
}

void ClientCore::set_host_info(std::optional<std::string> host,
                               std::optional<std::string> fingerprint) {
    host_ = std::move(host);
    fingerprint_ = std::move(fingerprint);
}

void ClientCore::set_logged_in(std::optional<std::string> user) {
    user_ = std::move(user);
}

void ClientCore::set_balance(std::int64_t balance) {
    balance_ = balance;
    manager_->set_balance(balance);
}

bool ClientCore::is_live_game() const {
    const auto* game = manager_->current();
    if (game == nullptr) return false;
    if (game->name == "crash") return crash_started_.has_value();
    if (game->name == "blackjack") {
        const auto hand = manager_->blackjack_state();
        return hand && hand->phase == "player";
    }
    return false;
}

std::optional<std::vector<std::string>> ClientCore::board_lines() const {
    const auto* record = manager_->current();
    const auto* game = manager_->get_current_game();
    if (record == nullptr || game == nullptr) return std::nullopt;

    const std::string text = game->render(*record);
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return lines;
}

Effects ClientCore::board_effects() const {
    auto lines = board_lines();
    return lines ? one(DrawBoard{std::move(*lines)}) : Effects{};
}

Effects ClientCore::refresh_board() const {
    return board_effects();
}

Effects ClientCore::exit_game() {
    manager_->end_game();
    return {ClearBoard{}, Print{{"Game exited."}}};
}

Effects ClientCore::error_on_board(std::string text) {
    // An error puts the crash board back to "ready" and forgets the round, so the live
    // multiplier of that round must stop too; a later round starts its own clock.
    if (const auto* game = manager_->current(); game != nullptr && game->name == "crash") {
        crash_started_.reset();
    }
    manager_->set_error(safe(text));
    return board_effects();
}

Effects ClientCore::apply_crash(crash::CrashState state) {
    balance_ = state.balance;
    Effects effects;
    // The crash point shows once the round is over, whether it crashed or was cashed out.
    if (state.crash_point) {
        effects.push_back(
            RecordOutcome{{state.session_id, "crash", fmt::format("{}", *state.crash_point)}});
    }
    if (state.phase == "running") {
        if (!crash_started_) crash_started_ = Clock::now();
    } else {
        crash_started_.reset();
    }
    manager_->apply_crash_state(std::move(state));
    return helpers::append(effects, board_effects());
}

// While a game is active every key is a game control and the command line is left alone.
Effects ClientCore::handle_key(KeyCode key) {
    if (manager_->current() != nullptr) return game_key(key);
    return command_key(key);
}

}  // namespace vantor_bet::client::core
