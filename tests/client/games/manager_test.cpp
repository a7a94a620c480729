/*
 * Drives GameManager through each game's life: entering it, changing the bet, asking for a spin,
 * applying a server reply and recovering from an error. The manager holds at most one ActiveGame,
 * reached read-only through current(). Each game keeps its round as strings in a StateMap, so the
 * tests read values back as text through get and has. Builders make typical blackjack hands and
 * crash rounds so the apply_* tests get the same fields the reply parsers produce. state_of lets a
 * test plant text the manager itself would not write.
 */
#include "client/games/manager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantor_bet::client::games {
namespace {

// The roulette bets text for no chips; a freshly entered roulette game holds it and sends it in
// its spin request.
const std::string EMPTY_BETS = R"({"chips":[]})";

// Returns marker strings instead of failing, so a missing game or key shows up in the assertion
// message next to the expected value.
std::string get(const GameManager& m, const std::string& key) {
    const auto* game = m.current();
    if (game == nullptr) return "<no game>";
    const auto it = game->state.find(key);
    return it == game->state.end() ? "<missing>" : it->second;
}

// The state as another writer could have left it; the manager only hands
// out a read-only view.
StateMap& state_of(GameManager& m) {
    return const_cast<ActiveGame*>(m.current())->state;
}

// Unlike get, this dereferences current() without a check, so a game must have been entered.
bool has(const GameManager& m, const std::string& key) {
    return m.current()->state.contains(key);
}

// EXPECT_TRUE rather than ASSERT_TRUE, because googletest's fatal assertions can only be used in
// functions returning void.
GameManager entered(std::string_view key) {
    GameManager m;
    EXPECT_TRUE(m.enter_game(key));
    return m;
}

// base_bet 20 differs from bet 40 so the apply test can tell which of the two the manager keeps as
// the stake.
blackjack::BlackjackState hand(std::string phase) {
    blackjack::BlackjackState s;
    s.session_id = "s1";
    s.phase = std::move(phase);
    s.player = {"AS", "7D"};
    s.dealer = {"KH", "?"};
    s.player_total = 18;
    s.dealer_total = 10;
    s.bet = 40;
    s.base_bet = 20;
    s.balance = 960;
    s.actions = {"hit", "stand"};
    s.result = "playing";
    return s;
}

// A multiplier of 1.375 lets the apply test check two-decimal rounding to "1.38". crash_point
// stays empty unless given, as in a running round.
crash::CrashState round(std::string phase, std::optional<double> crash_point = {}) {
    crash::CrashState s;
    s.session_id = "c1";
    s.phase = std::move(phase);
    s.bet = 30;
    s.balance = 970;
    s.multiplier = 1.375;
    s.potential = 41;
    s.crash_point = crash_point;
    s.payout = 0;
    s.result = "playing";
    return s;
}

// The list is sorted by key, and a new manager has no current game.
TEST(GameManager, RegistryListsTheFourGamesByKey) {
    const GameManager m;
    const std::vector<std::pair<std::string, std::string>> expected{{"blackjack", "Blackjack"},
                                                                    {"crash", "Crash"},
                                                                    {"roulette", "Roulette"},
                                                                    {"slots", "Slots"}};
    EXPECT_EQ(m.get_available_games(), expected);
    EXPECT_EQ(m.current(), nullptr);
    EXPECT_EQ(m.get_current_game(), nullptr);
}

TEST(GameManager, EnterGameStartsEachGameWithItsDefaults) {
    struct Case {
        std::string key;
        std::int64_t bet;
        StateMap state;
        std::size_t lines;
    };
    // Only roulette starts with a bet of 0, because its stake is the sum of placed chips; its
    // default cursor lattice:0:3 is the spot a default Cursor encodes to. Slots starts with an
    // empty state, and the line counts are what each game's render_lines reports.
    const std::vector<Case> cases{
        {"slots", 10, {}, 10},
        {"blackjack", 10, {{"status", "ready"}}, 6},
        {"crash", 10, {{"status", "ready"}, {"multiplier", "1.00"}}, 6},
        {"roulette",
         0,
         {{"bets", EMPTY_BETS}, {"chip", "10"}, {"status", "place"}, {"cursor", "lattice:0:3"}},
         12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        GameManager m;
        ASSERT_TRUE(m.enter_game(c.key));
        const auto* game = m.current();
        ASSERT_NE(game, nullptr);
        EXPECT_EQ(game->name, c.key);
        EXPECT_EQ(game->bet, c.bet);
        EXPECT_EQ(game->phase, SpinPhase::Idle);
        EXPECT_EQ(game->state, c.state);
        ASSERT_NE(m.get_current_game(), nullptr);
        EXPECT_EQ(m.get_current_game()->render_lines(), c.lines);
    }
}

// Keys are matched exactly, so "Slots" fails. A second game is refused while one is active, and
// the first stays in place until end_game clears it.
TEST(GameManager, EnterGameRefusesUnknownKeysAndASecondGame) {
    GameManager m;
    EXPECT_FALSE(m.enter_game("Slots"));
    EXPECT_FALSE(m.enter_game("poker"));
    EXPECT_FALSE(m.enter_game(""));
    EXPECT_EQ(m.current(), nullptr);

    ASSERT_TRUE(m.enter_game("roulette"));
    EXPECT_FALSE(m.enter_game("slots"));
    EXPECT_EQ(m.current()->name, "roulette");

    m.end_game();
    EXPECT_EQ(m.current(), nullptr);
    EXPECT_TRUE(m.enter_game("slots"));
}

// Without a game, changes return false or do nothing. The readers return the defaults a new game
// would have: crash status ready, chip 10, no bets and the default cursor.
TEST(GameManager, OperationsWithoutAGameAreHarmless) {
    GameManager m;
    EXPECT_FALSE(m.set_bet(50));
    EXPECT_FALSE(m.adjust_bet(10));
    EXPECT_FALSE(m.spin_request());
    EXPECT_FALSE(m.begin_spin());
    m.set_error("x");
    m.set_balance(5);
    m.set_crash_multiplier(2.0);
    m.set_roulette_bets({});
    EXPECT_EQ(m.crash_status(), "ready");
    EXPECT_FALSE(m.crash_session_id());
    EXPECT_FALSE(m.blackjack_state());
    EXPECT_EQ(m.roulette_chip(), 10u);
    EXPECT_TRUE(m.roulette_bets().chips.empty());
    EXPECT_EQ(m.roulette_cursor(), Cursor());
    EXPECT_EQ(m.current(), nullptr);
}

// set_bet and adjust_bet return the bet actually stored, so 5 comes back as the floor of 10, and
// -1000 from 240 stops at 10. Once a spin has begun both return nothing and the stake stays put.
TEST(GameManager, BetsHaveAFloorAndFreezeWhileSpinning) {
    auto m = entered("slots");
    EXPECT_EQ(m.set_bet(5), 10);
    EXPECT_EQ(m.current()->bet, 10);
    EXPECT_EQ(m.set_bet(250), 250);
    EXPECT_EQ(m.adjust_bet(-10), 240);
    EXPECT_EQ(m.adjust_bet(-1000), 10);
    EXPECT_EQ(m.adjust_bet(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());  // saturates, never wraps
    ASSERT_TRUE(m.set_bet(20));

    ASSERT_TRUE(m.begin_spin());
    EXPECT_FALSE(m.set_bet(50));
    EXPECT_FALSE(m.adjust_bet(10));
    EXPECT_EQ(m.current()->bet, 20);
}

// For roulette the same call sets the chip size, with the same floor of 10 and stored as text
// under chip. The stake stays 0 until bets are placed.
TEST(GameManager, RouletteBetSetsTheChipNotTheStake) {
    auto m = entered("roulette");
    EXPECT_EQ(m.set_bet(5), 10);
    EXPECT_EQ(m.set_bet(50), 50);
    EXPECT_EQ(get(m, "chip"), "50");
    EXPECT_EQ(m.roulette_chip(), 50u);
    EXPECT_EQ(m.current()->bet, 0);
}

// The request is PLAY_START, the game key and the stake; roulette adds its bets as JSON. While
// spinning, neither a second request nor begin_spin is allowed. set_error returns slots to Idle,
// so the same request can be made again.
TEST(GameManager, SpinRequestsAndTheSpinningPhase) {
    auto slots = entered("slots");
    ASSERT_TRUE(slots.set_bet(40));
    EXPECT_EQ(slots.spin_request(), "PLAY_START slots 40");
    ASSERT_TRUE(slots.begin_spin());
    EXPECT_EQ(slots.current()->phase, SpinPhase::Spinning);
    EXPECT_FALSE(slots.begin_spin());
    EXPECT_FALSE(slots.spin_request());
    slots.set_error("Server error");
    EXPECT_EQ(slots.current()->phase, SpinPhase::Idle);
    EXPECT_EQ(slots.spin_request(), "PLAY_START slots 40");

    auto roulette = entered("roulette");
    EXPECT_EQ(roulette.spin_request(), "PLAY_START roulette 0 " + EMPTY_BETS);
    roulette::Bets bets;
    bets.add(roulette::BetTarget::Straight{17}, 10);
    bets.add(roulette::BetTarget::Outside{roulette::Outside::Red}, 20);
    // Setting bets makes the stake their total, 10 + 20 = 30, which then appears in the request.
    roulette.set_roulette_bets(bets);
    EXPECT_EQ(roulette.current()->bet, 30);
    EXPECT_EQ(
        roulette.spin_request(),
        R"(PLAY_START roulette 30 {"chips":[{"target":{"bet":"straight","number":17},"amount":10},)"
        R"({"target":{"bet":"outside","kind":"red"},"amount":20}]})");
    ASSERT_TRUE(roulette.begin_spin());
    EXPECT_EQ(get(roulette, "status"), "spinning");

    auto crash = entered("crash");
    EXPECT_EQ(crash.spin_request(), "PLAY_START crash 10");
}

TEST(GameManager, BeginSpinClearsTheLastResultAndError) {
    auto m = entered("slots");
    // Fields run session id, winnings, bet, balance, reels, win type, win lines and win cells.
    SpinResponse r{"s1", 50, 10, 1040, "CLOGDSCLOGDSCLO", "small", {1}, {0, 3, 6}};
    // Applying twice with set_error in between leaves result keys and an error both present, so
    // begin_spin has each kind to clear.
    m.apply_result(r);
    m.set_error("old");
    m.apply_result(r);
    ASSERT_TRUE(m.begin_spin());
    for (const auto* key : {"error", "reels", "win_type", "win_lines", "win_cells", "winnings"})
        EXPECT_FALSE(has(m, key)) << key;
    // The balance survives because it is not part of the last round's result.
    EXPECT_EQ(get(m, "balance"), "1040");
}

// Crash drops the session and payout, so no cash out can be sent for a round that is gone.
// Roulette goes back to placing, and blackjack keeps the status it had.
TEST(GameManager, SetErrorReturnsEachGameToWhereANewRoundCanStart) {
    auto crash = entered("crash");
    crash.apply_crash_state(round("running"));
    ASSERT_EQ(crash.crash_session_id(), "c1");
    crash.set_error("Connection lost");
    EXPECT_EQ(crash.current()->phase, SpinPhase::Idle);
    EXPECT_EQ(crash.crash_status(), "ready");
    EXPECT_FALSE(crash.crash_session_id());  // nothing left to cash out
    EXPECT_FALSE(has(crash, "payout"));
    EXPECT_EQ(get(crash, "error"), "Connection lost");

    auto roulette = entered("roulette");
    ASSERT_TRUE(roulette.begin_spin());
    roulette.set_error("Server error");
    EXPECT_EQ(get(roulette, "status"), "place");

    auto blackjack = entered("blackjack");
    // set_crash_status writes the status key on a blackjack game too, which lets the test check
    // that set_error leaves that status alone.
    blackjack.set_crash_status("dealing");
    blackjack.set_error("Server error");
    EXPECT_EQ(get(blackjack, "status"), "dealing");
}

TEST(GameManager, ApplyResultStoresTheSlotsRound) {
    auto m = entered("slots");
    ASSERT_TRUE(m.begin_spin());
    // A negative balance is kept as given, and the win lists are joined with commas.
    m.apply_result({"s1", 50, 25, -5, "CLOGDSCLOGDSCLO", "big", {1, 4}, {0, 3, 6}});
    const auto* game = m.current();
    EXPECT_EQ(game->phase, SpinPhase::Result);
    EXPECT_EQ(game->bet, 25);
    const StateMap expected{{"reels", "CLOGDSCLOGDSCLO"}, {"win_type", "big"}, {"win_lines", "1,4"},
                            {"win_cells", "0,3,6"},       {"winnings", "50"},  {"balance", "-5"}};
    EXPECT_EQ(game->state, expected);

    // A stake past the signed range is held at the largest bet.
    m.apply_result({"s1", 0, std::numeric_limits<std::uint64_t>::max(), 0, "CLO", "none", {}, {}});
    EXPECT_EQ(m.current()->bet, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(get(m, "win_lines"), "");
}

TEST(GameManager, ApplyRouletteResult) {
    auto m = entered("roulette");
    m.set_error("old");
    const std::string bets = R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10}]})";
    // Fields run session id, winnings, bet, balance, number, color and bets text. The earlier
    // error is cleared, status becomes result and the stored bets read back with a total of 10.
    m.apply_roulette_result({"r1", 360, 10, 1350, 17, "black", bets});
    EXPECT_EQ(m.current()->phase, SpinPhase::Result);
    EXPECT_EQ(m.current()->bet, 10);
    EXPECT_FALSE(has(m, "error"));
    EXPECT_EQ(get(m, "bets"), bets);
    EXPECT_EQ(get(m, "number"), "17");
    EXPECT_EQ(get(m, "color"), "black");
    EXPECT_EQ(get(m, "winnings"), "360");
    EXPECT_EQ(get(m, "balance"), "1350");
    EXPECT_EQ(get(m, "status"), "result");
    EXPECT_EQ(m.roulette_bets().total(), 10u);
}

TEST(GameManager, ApplyBlackjackStateByPhase) {
    auto m = entered("blackjack");
    // A player phase is an open hand, so the game stays Spinning until a done phase moves it to
    // Result.
    m.apply_blackjack_state(hand("player"));
    EXPECT_EQ(m.current()->phase, SpinPhase::Spinning);
    EXPECT_EQ(m.current()->bet, 20);  // the stake dealt with, not the doubled one
    EXPECT_EQ(get(m, "status"), "player");
    EXPECT_EQ(get(m, "balance"), "960");
    // The whole hand reads back equal to what was applied, through the text stored under the
    // blackjack key.
    EXPECT_EQ(m.blackjack_state(), hand("player"));

    m.apply_blackjack_state(hand("done"));
    EXPECT_EQ(m.current()->phase, SpinPhase::Result);
    EXPECT_EQ(get(m, "status"), "done");

    // The stored hand is the source of the blackjack board and keys; text
    // that does not read is no hand at all.
    state_of(m)["blackjack"] = "{";
    EXPECT_FALSE(m.blackjack_state());
}

TEST(GameManager, ApplyCrashStateAndTheLiveMultiplier) {
    auto m = entered("crash");
    // A running round is Spinning and a crashed one is Result. The multiplier is shown with two
    // decimals, so 1.375 becomes 1.38, and crash_point is written only when the round has one.
    m.apply_crash_state(round("running"));
    EXPECT_EQ(m.current()->phase, SpinPhase::Spinning);
    EXPECT_EQ(m.current()->bet, 30);
    EXPECT_EQ(get(m, "status"), "running");
    EXPECT_EQ(get(m, "session_id"), "c1");
    EXPECT_EQ(get(m, "balance"), "970");
    EXPECT_EQ(get(m, "multiplier"), "1.38");
    EXPECT_EQ(get(m, "potential"), "41");
    EXPECT_EQ(get(m, "payout"), "0");
    EXPECT_FALSE(has(m, "crash_point"));

    auto crashed = round("crashed", 2.0);
    m.apply_crash_state(crashed);
    EXPECT_EQ(m.current()->phase, SpinPhase::Result);
    EXPECT_EQ(get(m, "crash_point"), "2.00");
    m.apply_crash_state(round("running"));
    EXPECT_FALSE(has(m, "crash_point"));  // a new round forgets the old point
}

TEST(GameManager, CrashMultiplierAndPotential) {
    struct Case {
        std::int64_t bet;
        double m;
        std::string multiplier;
        std::string potential;
    };
    const auto inf = std::numeric_limits<double>::infinity();
    // The potential is the floor of bet times the multiplier capped at 1000, and 0 for a
    // multiplier that is zero, negative or infinite; the multiplier text keeps two decimals or
    // reads inf. In the last case the largest signed bet at 1000x is beyond the unsigned 64-bit
    // range, and the potential stays at that range's largest value.
    const std::vector<Case> cases{
        {10, 2.5, "2.50", "25"},
        {10, 1.0, "1.00", "10"},
        {10, 5000.0, "5000.00", "10000"},  // the potential stops at 1000x
        {15, 1.999, "2.00", "29"},         // floor of 29.985
        {10, 0.0, "0.00", "0"},
        {10, -3.0, "-3.00", "0"},
        {10, inf, "inf", "0"},
        {std::numeric_limits<std::int64_t>::max(), 1000.0, "1000.00", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m);
        auto m = entered("crash");
        ASSERT_TRUE(m.set_bet(c.bet));
        m.set_crash_multiplier(c.m);
        EXPECT_EQ(get(m, "multiplier"), c.multiplier);
        EXPECT_EQ(get(m, "potential"), c.potential);
    }
    auto zero_bet = entered("roulette");  // the only game whose bet can be 0
    zero_bet.set_crash_multiplier(2.5);
    EXPECT_EQ(get(zero_bet, "potential"), "0");
}

TEST(GameManager, RouletteAccessorsReadDefensively) {
    auto m = entered("roulette");
    struct Case {
        std::string chip;
        std::uint64_t value;
    };
    // A chip reads only as plain digits with at most one leading plus, within the unsigned 64-bit
    // range. Anything else falls back to 10, including a negative, an exponent or one past the
    // largest value.
    const std::vector<Case> chips{
        {"+20", 20},
        {"35", 35},
        {"", 10},
        {"+", 10},
        {"-5", 10},
        {"1e3", 10},
        {"18446744073709551616", 10},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}};
    for (const auto& c : chips) {
        SCOPED_TRACE(c.chip);
        state_of(m)["chip"] = c.chip;
        EXPECT_EQ(m.roulette_chip(), c.value);
    }

    auto& state = state_of(m);
    // Unreadable bets read as none and a missing cursor as the default. The setters write the
    // cursor's text form and the chip as decimal text.
    state["bets"] = "not json";
    EXPECT_TRUE(m.roulette_bets().chips.empty());
    state.erase("cursor");
    EXPECT_EQ(m.roulette_cursor(), Cursor());
    m.set_roulette_cursor(Cursor(Cursor::Dozen{2}));
    EXPECT_EQ(get(m, "cursor"), "dozen:2");
    EXPECT_EQ(m.roulette_cursor(), Cursor(Cursor::Dozen{2}));
    m.set_roulette_chip(70);
    EXPECT_EQ(get(m, "chip"), "70");
}

// Setting status error keeps the message for the board to show; any other status removes it.
TEST(GameManager, RouletteStatusClearsTheErrorUnlessItIsTheError) {
    auto m = entered("roulette");
    m.set_error("Insufficient balance");
    m.set_roulette_status("error");
    EXPECT_EQ(get(m, "error"), "Insufficient balance");
    m.set_roulette_status("place");
    EXPECT_FALSE(has(m, "error"));
    EXPECT_EQ(get(m, "status"), "place");
}

}  // namespace
}  // namespace vantor_bet::client::games
