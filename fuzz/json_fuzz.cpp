// The JSON readers of the shared models and of the engine's saved game state.
// Whatever a reader accepts, its writer writes, and reading that back gives
// the same value: a state that cannot make the round trip would be lost
// between two requests of a game. Hands and rounds read back are also played
// on, and a hand never pays more than blackjack's 3:2.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "blackjack.hpp"
#include "crash.hpp"
#include "fuzz_check.hpp"
#include "roulette.hpp"
#include "server/games/blackjack.hpp"
#include "server/games/crash.hpp"

namespace {

template <class T>
void round_trip(std::string_view text, const char* type) {
    auto value = T::from_json(text);
    if (vb_fuzz::verbose())
        std::fprintf(stderr, "%s: %s\n", type, value ? "read" : value.error().c_str());
    if (!value) {
        VB_FUZZ_CHECK(!value.error().empty(), "%s: error without a message", type);
        return;
    }
    std::string written = value->to_json();
    VB_FUZZ_CHECK(!written.empty(), "%s: read, but cannot be written back", type);
    auto again = T::from_json(written);
    VB_FUZZ_CHECK(again.has_value(), "%s: own output refused: %s", type, again.error().c_str());
    VB_FUZZ_CHECK(*again == *value, "%s: round trip changed the value: %s", type, written.c_str());
}

__extension__ using Wide = unsigned __int128;

// 3:2 on top of the stake returned: floor(2.5 x bet).
Wide most_a_hand_pays(std::uint64_t bet) {
    return Wide{bet} * 5 / 2;
}

void play_bets(std::string_view text) {
    auto bets = vantor_bet::roulette::Bets::from_json(text);
    if (!bets) return;
    (void)bets->total();
    (void)bets->is_empty();
    (void)bets->validate(1000);
    for (std::uint8_t n = 0; n <= 36; ++n) (void)bets->winnings(n);
}

void play_hand(std::string_view text) {
    using vantor_bet::server::games::BlackjackHand;
    auto hand = BlackjackHand::from_json(text);
    if (!hand) return;
    (void)hand->state("session", 0);
    bool fresh = hand->phase == "player" && hand->winnings == 0;
    for (int action = 0; action < 4; ++action) {
        BlackjackHand h = *hand;
        switch (action) {
            case 0:
                while (h.hit() && !h.is_done()) {
                }
                break;
            case 1:
                h.stand();
                break;
            case 2:
                (void)h.double_down();
                break;
            default:
                h.forfeit();
                break;
        }
        (void)h.settle();
        (void)h.state("session", 0);
        if (fresh)
            VB_FUZZ_CHECK(h.winnings <= most_a_hand_pays(h.bet), "a stake of %llu paid %llu",
                          static_cast<unsigned long long>(h.bet),
                          static_cast<unsigned long long>(h.winnings));
    }
}

void play_round(std::string_view text) {
    using vantor_bet::server::games::CrashRound;
    auto round = CrashRound::from_json(text);
    if (!round) return;
    (void)round->state("session", 0);
    CrashRound cashed = *round;
    (void)cashed.cash_out(round->crash_point);
    CrashRound crashed = *round;
    crashed.crash();
    (void)crashed.state("session", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = vb_fuzz::as_text(data, size);
    round_trip<vantor_bet::roulette::Bets>(text, "Bets");
    round_trip<vantor_bet::blackjack::BlackjackState>(text, "BlackjackState");
    round_trip<vantor_bet::crash::CrashState>(text, "CrashState");
    round_trip<vantor_bet::server::games::BlackjackHand>(text, "BlackjackHand");
    round_trip<vantor_bet::server::games::CrashRound>(text, "CrashRound");
    play_bets(text);
    play_hand(text);
    play_round(text);
    return 0;
}
