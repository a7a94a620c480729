// The keys of the four games while one is active.
#include "client/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "blackjack.hpp"
#include "client/core_helpers.hpp"
#include "client/games/manager.hpp"
#include "client/games/roulette.hpp"
#include "roulette.hpp"

namespace vantor_bet::client::core {

using helpers::one;

namespace {

// Bet step for slots, crash and blackjack; the roulette chip uses CHIP_STEP and MIN_CHIP.
constexpr std::int64_t BET_STEP = 10;
constexpr std::uint64_t CHIP_STEP = 10;
constexpr std::uint64_t MIN_CHIP = 10;

}  // namespace

// Routes keys to the active game by its name; manager_->current() is dereferenced, so a game must
// have been entered. Handlers change the manager's state and return a board redraw, and a handler
// that sends a round or action sets pending_ for the reply. Blackjack and crash share the status
// word behind crash_status, which gates when bets, deals and starts are accepted.
struct ClientCore::GameKeys {
    static Effects handle(ClientCore& core, KeyCode key) {
        if (key == key::Interrupt) return one(Quit{});
        const std::string& name = core.manager_->current()->name;
        if (name == "crash") return crash(core, key);
        if (name == "roulette") return roulette(core, key);
        if (name == "blackjack") return blackjack(core, key);
        // Any name other than crash, roulette or blackjack is handled as slots.
        return slots(core, key);
    }

    // '=' acts the same as '+'.
    static bool raises_bet(KeyCode key) { return key == '+' || key == '='; }

    // The bet moves in steps of 10 and never below 10; frozen while a round is out.
    static Effects bet_step(ClientCore& core, std::int64_t delta) {
        (void)core.manager_->adjust_bet(delta);
        // Whether adjust_bet changed anything is not checked; the board is redrawn either way.
        return core.board_effects();
    }

    // The board first, so the player sees "Spinning..." while the request is out.
    static Effects send_round(ClientCore& core, PendingReply kind, std::string request) {
        // pending_ first, then the board, with the request last in the returned list.
        core.pending_ = kind;
        Effects effects = core.board_effects();
        effects.push_back(Send{std::move(request)});
        return effects;
    }

    // True (with the refusal on the board) when the known balance cannot cover the bet.
    static bool bet_exceeds_balance(const ClientCore& core) {
        // An unknown balance never blocks the bet, leaving the decision to the server.
        return core.balance_ && core.manager_->current()->bet > *core.balance_;
    }

    static Effects slots(ClientCore& core, KeyCode key) {
        if (key == ' ') {
            auto request = core.manager_->spin_request();
            // Space sends only when a request can be built and begin_spin accepts; otherwise the
            // key is ignored.
            if (!request || !core.manager_->begin_spin()) return {};
            return send_round(core, PendingReply::SlotsSpin, std::move(*request));
        }
        if (raises_bet(key)) return bet_step(core, BET_STEP);
        if (key == '-') return bet_step(core, -BET_STEP);
        // Esc leaves slots, whereas roulette leaves only on 'q'.
        if (key == 'q' || key == key::Esc) return core.exit_game();
        return {};
    }

    static Effects roulette(ClientCore& core, KeyCode key) {
        auto& manager = *core.manager_;
        switch (key) {
            case key::Up:
                return move_cursor(core, games::Direction::Up);
            case key::Down:
                return move_cursor(core, games::Direction::Down);
            case key::Left:
                return move_cursor(core, games::Direction::Left);
            case key::Right:
                return move_cursor(core, games::Direction::Right);
            case key::Enter:
                return place_chip(core);
            case ' ':
                return spin_roulette(core);
            case '+':
            case '=': {
                // No upper limit on the chip; it saturates rather than wrapping to nothing.
                const std::uint64_t chip = manager.roulette_chip();
                constexpr auto top = std::numeric_limits<std::uint64_t>::max();
                // Near the top the chip is capped: max minus 5 becomes max.
                manager.set_roulette_chip(chip > top - CHIP_STEP ? top : chip + CHIP_STEP);
                return core.board_effects();
            }
            case '-': {
                const std::uint64_t chip = manager.roulette_chip();
                // 25 becomes 15, while 15 and 10 both end at MIN_CHIP (10).
                manager.set_roulette_chip(
                    std::max(MIN_CHIP, chip > CHIP_STEP ? chip - CHIP_STEP : 0));
                return core.board_effects();
            }
            case 'c':
                // Clears every chip on the table.
                manager.set_roulette_bets(roulette::Bets{});
                manager.set_roulette_status("place");
                return core.board_effects();
            case 'q':
                return core.exit_game();
            default:
                return {};
        }
    }

    static Effects move_cursor(ClientCore& core, games::Direction direction) {
        core.manager_->set_roulette_cursor(core.manager_->roulette_cursor().moved(direction));
        return core.board_effects();
    }

    static Effects place_chip(ClientCore& core) {
        auto& manager = *core.manager_;
        const auto target = manager.roulette_cursor().target();
        // A cursor that is not on a bet target places nothing.
        if (!target) return {};
        roulette::Bets bets = manager.roulette_bets();
        // The chip is added to a copy that is stored only when it fits the known balance, so a
        // refused chip leaves the earlier bets as they were.
        bets.add(*target, manager.roulette_chip());
        if (core.balance_ && !bets.chips.empty() && exceeds(bets.total(), *core.balance_)) {
            return core.error_on_board("Insufficient balance");
        }
        manager.set_roulette_bets(bets);
        manager.set_roulette_status("place");
        return core.board_effects();
    }

    // A total above a balance that may be negative (a negative balance covers nothing).
    static bool exceeds(std::uint64_t total, std::int64_t balance) {
        // A balance of -50 counts as 0, so any positive total exceeds it; a total of 100 against
        // 100 does not.
        return total > static_cast<std::uint64_t>(std::max<std::int64_t>(balance, 0));
    }

    static Effects spin_roulette(ClientCore& core) {
        auto& manager = *core.manager_;
        const roulette::Bets bets = manager.roulette_bets();
        if (bets.is_empty()) return core.error_on_board("Place at least one bet");
        // Checked again against the balance as known at spin time.
        if (core.balance_ && exceeds(bets.total(), *core.balance_)) {
            return core.error_on_board("Insufficient balance");
        }
        auto request = manager.spin_request();
        if (!request || !manager.begin_spin()) return {};
        return send_round(core, PendingReply::RouletteSpin, std::move(*request));
    }

    static Effects blackjack(ClientCore& core, KeyCode key) {
        auto& manager = *core.manager_;
        const std::string status = manager.crash_status();  // the status word, "ready" if unset
        const auto hand = manager.blackjack_state();
        // Deals and bet changes are accepted only between hands, when the status is "done" or
        // "ready".
        const bool open = status == "done" || status == "ready";
        const bool players_turn = hand && hand->phase == "player";

        if (key == ' ') {
            if (!open) return {};
            auto request = manager.spin_request();
            if (!request) return {};
            if (bet_exceeds_balance(core)) return core.error_on_board("Insufficient balance");
            // The status becomes "dealing" before the request goes out, which closes the table to
            // further deals.
            manager.set_crash_status("dealing");
            return send_round(core, PendingReply::BlackjackDeal, std::move(*request));
        }
        if (raises_bet(key)) return open ? bet_step(core, BET_STEP) : Effects{};
        if (key == '-') return open ? bet_step(core, -BET_STEP) : Effects{};
        if (key == 'h' && players_turn) return blackjack_action(core, "hit");
        if (key == 's' && players_turn) return blackjack_action(core, "stand");
        // Double is sent only when the server listed it among the hand's actions.
        if (key == 'd' && players_turn && offers_double(*hand)) {
            return blackjack_action(core, "double");
        }
        if (key == 'q') {
            // Outside the player's turn 'q' leaves; during it a forfeit is sent and the game stays
            // until the reply.
            if (!players_turn) return core.exit_game();
            manager.set_crash_status("forfeiting");
            core.pending_ = PendingReply::BlackjackForfeit;
            return one(Send{fmt::format("BLACKJACK_ACTION {} forfeit", hand->session_id)});
        }
        return {};
    }

    static bool offers_double(const blackjack::BlackjackState& hand) {
        return std::ranges::find(hand.actions, "double") != hand.actions.end();
    }

    // The reply redraws the board, so nothing is drawn here.
    static Effects blackjack_action(ClientCore& core, std::string_view action) {
        // The state is read again so that a stale hand or a double not on offer sends nothing.
        const auto hand = core.manager_->blackjack_state();
        if (!hand || hand->phase != "player") return {};
        if (action == "double" && !offers_double(*hand)) return {};
        core.pending_ = PendingReply::BlackjackAction;
        return one(Send{fmt::format("BLACKJACK_ACTION {} {}", hand->session_id, action)});
    }

    static Effects crash(ClientCore& core, KeyCode key) {
        auto& manager = *core.manager_;
        const std::string status = manager.crash_status();
        // While a round runs only 'c' (with no reply awaited) and 'q' act; every other key is
        // ignored.
        if (status == "running") {
            if (key == 'c' && !core.pending_) return cash_out_crash(core);
            if (key == 'q') {
                // A forfeit goes out even while a cash-out reply is awaited.
                const auto session = manager.crash_session_id();
                if (!session) return {};
                core.pending_ = PendingReply::CrashForfeit;
                return one(Send{"CRASH_FORFEIT " + *session});
            }
            return {};
        }
        if (key == ' ') {
            static constexpr std::array<std::string_view, 4> BETWEEN_ROUNDS{"crashed", "forfeit",
                                                                            "cashed", "ready"};
            // A new round starts only between rounds and with no reply outstanding.
            if (core.pending_ ||
                std::ranges::find(BETWEEN_ROUNDS, status) == BETWEEN_ROUNDS.end()) {
                return {};
            }
            auto request = manager.spin_request();
            if (!request) return {};
            if (bet_exceeds_balance(core)) return core.error_on_board("Insufficient balance");
            // The status becomes "starting" before the send, which closes the window for a second
            // start.
            manager.set_crash_status("starting");
            return send_round(core, PendingReply::CrashStart, std::move(*request));
        }
        if (raises_bet(key)) return bet_step(core, BET_STEP);
        if (key == '-') return bet_step(core, -BET_STEP);
        if (key == 'q') {
            // crash_started_ is cleared when the game is left between rounds.
            core.crash_started_.reset();
            return core.exit_game();
        }
        return {};
    }

    static Effects cash_out_crash(ClientCore& core) {
        const auto session = core.manager_->crash_session_id();
        // Without a session id nothing is sent and pending_ stays unchanged.
        if (!session) return {};
        core.pending_ = PendingReply::CrashCashout;
        return one(Send{"CRASH_CASHOUT " + *session});
    }
};

Effects ClientCore::game_key(KeyCode key) {
    return GameKeys::handle(*this, key);
}

}  // namespace vantor_bet::client::core
