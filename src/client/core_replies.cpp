// Replies to requests, lines the server pushes on its own, and the crash ticks.
#include "client/core.hpp"

#include <fmt/format.h>

#include <utility>

#include "client/core_helpers.hpp"
#include "client/games/manager.hpp"
#include "client/games/response.hpp"
#include "crash.hpp"

namespace vantor_bet::client::core {

using helpers::one;
using helpers::parse_i64;
using helpers::safe;
using helpers::split_whitespace;
using helpers::trim;

// Holds one static handler per kind of pending reply. Each handler parses the line, updates the
// core's balance or game state where the reply carries them, and returns the effects to run. A
// parse failure goes to error_on_board before any state changes.
struct ClientCore::Replies {
    // The cards of a hand in the order they left the shoe, for checking once the seeds are out.
    static Effect record_hand(const blackjack::BlackjackState& state) {
        // The record pairs the session id with the game name and the comma-joined dealt order that
        // fair_check later recomputes from the revealed seeds.
        return RecordOutcome{
            {state.session_id, "blackjack", fair_check::dealt_order(state.player, state.dealer)}};
    }

    static Effects slots(ClientCore& core, std::string_view line) {
        auto response = games::parse_spin_response(line);
        if (!response) return core.error_on_board(std::move(response.error()));
        core.balance_ = response->balance;
        // The record is built before apply_result, because that call takes the response by move
        // and its session id and reels would no longer be readable afterwards.
        Effects effects{RecordOutcome{{response->session_id, "slots", response->reels}}};
        core.manager_->apply_result(std::move(*response));
        return helpers::append(effects, core.board_effects());
    }

    static Effects roulette(ClientCore& core, std::string_view line) {
        auto response = games::parse_roulette_response(line);
        if (!response) return core.error_on_board(std::move(response.error()));
        core.balance_ = response->balance;
        // The pocket number is copied out before the move at the next step, since both the record
        // and the wheel animation still need it.
        const std::uint8_t number = response->number;
        Effects effects{RecordOutcome{{response->session_id, "roulette", std::to_string(number)}}};
        core.manager_->apply_roulette_result(std::move(*response));
        // Roulette does not append board_effects. Instead, the wheel animation carries the board
        // lines, or an empty list when board_lines has none.
        effects.push_back(
            AnimateWheel{number, core.board_lines().value_or(std::vector<std::string>{})});
        return effects;
    }

    // Serves both the deal and every later action. Each reply carries the whole hand, so the
    // record is rebuilt from the full state each time.
    static Effects blackjack(ClientCore& core, std::string_view line) {
        auto state = games::parse_blackjack_response(line);
        if (!state) return core.error_on_board(std::move(state.error()));
        core.balance_ = state->balance;
        Effects effects{record_hand(*state)};
        core.manager_->apply_blackjack_state(std::move(*state));
        return helpers::append(effects, core.board_effects());
    }

    // The balance is left as it was, and the game ends without applying the state. The message
    // reports the bet taken from the parsed state, e.g. bet 50 gives "(50 Kr lost)".
    static Effects blackjack_forfeit(ClientCore& core, std::string_view line) {
        auto state = games::parse_blackjack_response(line);
        if (!state) return core.error_on_board(std::move(state.error()));
        core.manager_->end_game();
        return {
            record_hand(*state), ClearBoard{},
            Print{{fmt::format("Game exited. Active hand forfeited ({} Kr lost).", state->bet)}}};
    }

    static Effects crash_start(ClientCore& core, std::string_view line) {
        auto state = games::parse_crash_response(line);
        if (!state) return core.error_on_board(std::move(state.error()));
        return core.apply_crash(std::move(*state));
    }

    // A cash-out that lost the race with the crash is not an error worth showing: the pushed
    // state tells the story.
    static Effects crash_cashout(ClientCore& core, std::string_view line) {
        // A good state is applied as usual. A bad reply is only shown while the round is still
        // "running"; otherwise the board is just redrawn.
        auto state = games::parse_crash_response(line);
        if (state) return core.apply_crash(std::move(*state));
        if (core.manager_->crash_status() == "running") {
            return core.error_on_board(std::move(state.error()));
        }
        return core.board_effects();
    }

    static Effects crash_forfeit(ClientCore& core, std::string_view line) {
        auto state = games::parse_crash_response(line);
        // As with cash-out, a bad reply is an error only while the round runs. Any other status
        // still ends the game, with a plain exit message.
        if (!state && core.manager_->crash_status() == "running") {
            return core.error_on_board(std::move(state.error()));
        }
        // Clearing the start time first makes tick return no effects from here on, so no stale
        // multiplier reaches an ended game.
        core.crash_started_.reset();
        core.manager_->end_game();
        if (!state) return {ClearBoard{}, Print{{"Game exited."}}};
        return {ClearBoard{},
                Print{{fmt::format("Game exited. Round forfeited ({} Kr lost).", state->bet)}}};
    }

    static Effects ping(ClientCore& core, std::string_view line) {
        // Any reply other than a trimmed "PONG" counts as a lost connection. The core is marked
        // disconnected and a Disconnect effect is emitted.
        if (trim(line) == "PONG") return print_line("Pong");
        core.set_connected(false);
        return {Disconnect{}, Print{{"Connection lost"}}};
    }

    static Effects echo(ClientCore&, std::string_view line) {
        return print_line("Echo: " + safe(trim(line)));
    }

    // A shaped line has exactly four words and starts with INFO, e.g. "INFO u a 100". Outside a
    // game it is printed as three labelled lines, and an unshaped line is printed as received.
    // Inside a game only the balance is used: an unshaped line, or a fourth word that parse_i64
    // rejects (such as "1e3"), gives no effects, so the board is left untouched.
    static Effects info(ClientCore& core, std::string_view line) {
        const auto words = split_whitespace(line);
        const bool shaped = words.size() == 4 && words[0] == "INFO";
        if (core.manager_->current() == nullptr) {
            if (!shaped) return print_line(safe(trim(line)));
            return one(Print{{"User: " + safe(words[1]), "Account: " + safe(words[2]),
                              "Balance: " + safe(words[3]) + " Kr"}});
        }
        const auto balance = shaped ? parse_i64(words[3]) : std::nullopt;
        if (!balance) return {};
        core.set_balance(*balance);
        return core.board_effects();
    }
};

Effects ClientCore::handle_reply(std::string_view line) {
    // std::exchange clears the pending kind before dispatch, so one request consumes exactly one
    // reply. A reply arriving with nothing pending is printed as text.
    const auto kind = std::exchange(pending_, std::nullopt);
    if (!kind) return print_line(safe(trim(line)));
    switch (*kind) {
        case PendingReply::SlotsSpin:
            return Replies::slots(*this, line);
        case PendingReply::RouletteSpin:
            return Replies::roulette(*this, line);
        case PendingReply::BlackjackDeal:
        case PendingReply::BlackjackAction:
            return Replies::blackjack(*this, line);
        case PendingReply::BlackjackForfeit:
            return Replies::blackjack_forfeit(*this, line);
        case PendingReply::CrashStart:
            return Replies::crash_start(*this, line);
        case PendingReply::CrashCashout:
            return Replies::crash_cashout(*this, line);
        case PendingReply::CrashForfeit:
            return Replies::crash_forfeit(*this, line);
        case PendingReply::PingReply:
            return Replies::ping(*this, line);
        case PendingReply::Echo:
            return Replies::echo(*this, line);
        case PendingReply::InfoReply:
            return Replies::info(*this, line);
        case PendingReply::FairShow:
        case PendingReply::FairBeforeRotate:
        case PendingReply::FairRotate:
        case PendingReply::FairPlays:
            return fair_reply(*kind, line);
    }
    // Reached only for a pending value outside the listed enumerators; the line is printed as
    // text.
    return print_line(safe(trim(line)));
}

bool ClientCore::is_async(std::string_view line) {
    // Only the ASCII white space the reply parsers skip: a line they would not
    // read as a crash line must not be taken for a pushed one.
    const auto start = line.find_first_not_of(" \t\n\v\f\r");
    // The trailing space is part of the prefix, so "CRASH_BUSTEDX" is not a push. A line of
    // nothing but white space gives npos and false.
    return start != std::string_view::npos && line.substr(start).starts_with("CRASH_BUSTED ");
}

std::optional<Effects> ClientCore::handle_async_line(std::string_view line) {
    // An empty optional tells the caller the line is not a push and should be handled as a reply.
    // An engaged empty list means the push was consumed with nothing to show.
    if (!is_async(line)) return std::nullopt;
    // A late push for a round the player has left belongs to no board: applied to another
    // game it would turn that game's record into a crash record.
    if (const auto* game = manager_->current(); game == nullptr || game->name != "crash") {
        return Effects{};
    }
    auto state = games::parse_crash_response(line);
    if (!state) return error_on_board(std::move(state.error()));
    return apply_crash(std::move(*state));
}

Effects ClientCore::tick() {
    // Without a recorded start there is no running round to animate.
    if (!crash_started_) return {};
    return tick_at(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *crash_started_));
}

// Split from tick so that an elapsed time can be passed in directly. It repeats the start check
// and also requires crash to be the current game.
Effects ClientCore::tick_at(std::chrono::nanoseconds elapsed) {
    const auto* game = manager_->current();
    if (!crash_started_ || game == nullptr || game->name != "crash") return {};
    manager_->set_crash_multiplier(crash::multiplier_at(elapsed));
    return board_effects();
}

}  // namespace vantor_bet::client::core
