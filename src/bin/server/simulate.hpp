// `server simulate GAME`: plays many rounds through the engine's own game
// rules (no network, no ledger) and sets the return to player they produce
// beside the value the game promises.
//
// Every round is played with the functions the server settles with:
//   slots      SlotsGame prepare_state -> process_action("spin") -> calculate_result
//   roulette   the same with RouletteGame and a one-chip bet slip; the bet
//              kind and target cycle through a fixed mix, each kind reported
//   blackjack  BlackjackGame::deal, then hit / stand / double_down by the
//              basic strategy below until the hand settles
//   crash      the engine's crash-point draw and CrashRound::cash_out / crash,
//              judged as the server judges a cash-out request; one player per
//              target multiplier plays every round
//
// Draws: every outcome (grid, pocket, shuffled shoe, crash point) is the
// published seeded draw (fair.hpp). By default each worker plays under one
// seed pair with the nonce counting up, as a player who never rotates; with
// `engine_draws` the default games draw for themselves, each round under a
// fresh one-off pair.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/games/blackjack.hpp"

namespace vantor_bet::bin::server {

__extension__ typedef unsigned __int128 Amount;  // sums of millions of stakes

// Stakes and returns of a series of rounds, with what the spread of the
// return to player needs.
class Tally {
  public:
    void add(std::uint64_t staked, std::uint64_t returned);
    void merge(const Tally& other);

    std::uint64_t rounds() const { return rounds_; }
    Amount staked() const { return staked_; }
    Amount returned() const { return returned_; }
    // returned / staked; 0 when nothing was staked.
    double rtp() const;
    // The 99% confidence interval of the return to player (ratio estimator,
    // normal approximation). Collapses to rtp() with fewer than two rounds.
    std::pair<double, double> interval99() const;

  private:
    std::uint64_t rounds_ = 0;
    Amount staked_ = 0;
    Amount returned_ = 0;
    long double staked_sq_ = 0;
    long double returned_sq_ = 0;
    long double cross_ = 0;
};

// Decimal text of an amount.
std::string amount_text(Amount value);

// ---------------------------------------------------------------------------
// Blackjack: basic strategy and its exact return

enum class Move { Hit, Stand, Double };

// Basic strategy for six decks, dealer standing on all 17s, double on any
// first two cards, no split (pairs play as their hard or soft total).
// `total` is the hand's best total, `soft` whether an ace counts 11 in it,
// `can_double` whether the hand still holds its first two cards, `dealer_up`
// the up card's value (2..10, 11 for an ace).
Move basic_strategy(unsigned total, bool soft, bool can_double, unsigned dealer_up);

// Plays a dealt hand to the end with basic_strategy through the engine's own
// hit / stand / double_down. Fails with the engine's error text.
std::expected<void, std::string> play_basic_strategy(
    vantor_bet::server::games::BlackjackHand& hand);

// A shoe by rank: [0] aces, [1] twos, ..., [8] nines, [9] tens and faces.
using RankCounts = std::array<unsigned, 10>;
inline constexpr RankCounts kSixDeckShoe{24, 24, 24, 24, 24, 24, 24, 24, 24, 96};

// Expected Kr returned and staked per hand dealt from a freshly shuffled shoe
// of `shoe` and played with basic_strategy for `bet`: every deal, draw and
// dealer card is weighed with its exact probability (cards removed as they
// are dealt), with the engine's payouts (3:2 rounded down, doubles at twice
// the stake). The shoe must be big enough never to run out within a hand.
struct BlackjackExpectation {
    double returned = 0;
    double staked = 0;
    double rtp() const { return staked > 0 ? returned / staked : 0; }
};
BlackjackExpectation blackjack_expectation(const RankCounts& shoe, std::uint64_t bet);

// ---------------------------------------------------------------------------
// Crash

// The first instant (seconds after the start) at which the curve shows at
// least `target`: when a player aiming for it sends the cash-out.
double cash_out_time(double target);

// What a player who always cashes out at `target` gets back per Kr staked:
// P(crash point > m) x floor(m x bet) / bet with m the multiplier shown at
// cash_out_time(target); 0 from the 1000x ceiling up, where every round
// crashes before a cash-out can land.
double crash_theoretical_rtp(double target, std::uint64_t bet);

// ---------------------------------------------------------------------------
// Simulation

struct SimulateOptions {
    std::string game;  // "slots", "roulette", "blackjack" or "crash"
    std::uint64_t rounds = 1'000'000;
    std::uint64_t bet = 100;    // Kr per round (per hand before a double)
    unsigned threads = 0;       // worker threads; 0: one per processor
    bool engine_draws = false;  // let the games draw for themselves
};

struct SimulationLine {
    std::string label;  // "all", a bet kind, a target multiplier
    Tally tally;
    double theoretical = 0;
};

struct SimulationReport {
    std::string game;
    std::uint64_t rounds = 0;
    std::uint64_t bet = 0;
    unsigned threads = 1;
    bool engine_draws = false;
    double seconds = 0;
    std::vector<SimulationLine> lines;
    std::vector<std::string> notes;  // where the theoretical values come from
};

// Called now and then, from the thread that called simulate, with the rounds
// done so far.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Runs the simulation. Errors: an unknown game, no rounds, a bet of 0, or a
// game rule refusing a round (the engine's error text).
std::expected<SimulationReport, std::string> simulate(const SimulateOptions& options,
                                                      const Progress& progress = {});

// The report as the command prints it.
std::string format_report(const SimulationReport& report);

// The command: progress on standard error, the report on standard output.
// Exit status 0, or 1 with a message on standard error.
int run_simulate(const SimulateOptions& options);

}  // namespace vantor_bet::bin::server
