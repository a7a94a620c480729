/*
 * Plays one game many times on worker threads and compares the measured return per Kr staked with
 * a theoretical value. plan lays out the report's lines and theories. simulate splits the round
 * numbers among RoundPlayer workers; each draws outcomes from its own DrawSource and adds to one
 * Tally per line. The tallies are then merged, and format_report prints them with a 99% interval.
 * The blackjack theory is an exact recursion over a six-deck shoe with memoised player decisions
 * and dealer outcomes. The crash theory comes from the crash point's distribution. Workers share
 * only a round counter, a stop flag and, under a mutex, the first error and their results.
 */
#include "bin/server/simulate.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "blackjack.hpp"
#include "crash.hpp"
#include "fair.hpp"
#include "roulette.hpp"
#include "server/games/crash.hpp"
#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"
#include "server/random.hpp"
#include "slots.hpp"

namespace vantor_bet::bin::server {

namespace games = vantor_bet::server::games;

// ---------------------------------------------------------------------------
// Tally

namespace {
// Two-sided 99%: the standard normal's 0.995 quantile.
constexpr long double kZ99 = 2.5758293035489004L;
}  // namespace

// Keeps plain sums plus sums of squares and of the products, which is all interval99 needs. Two
// tallies therefore merge by adding field by field.
void Tally::add(std::uint64_t staked, std::uint64_t returned) {
    ++rounds_;
    staked_ += staked;
    returned_ += returned;
    const auto s = static_cast<long double>(staked);
    const auto r = static_cast<long double>(returned);
    // Squares are taken in long double, because a squared 64-bit stake can exceed any 64-bit
    // integer.
    staked_sq_ += s * s;
    returned_sq_ += r * r;
    cross_ += s * r;
}

void Tally::merge(const Tally& other) {
    rounds_ += other.rounds_;
    staked_ += other.staked_;
    returned_ += other.returned_;
    staked_sq_ += other.staked_sq_;
    returned_sq_ += other.returned_sq_;
    cross_ += other.cross_;
}

double Tally::rtp() const {
    // With nothing staked, the return is 0 instead of a division by zero.
    if (staked_ == 0) return 0;
    return static_cast<double>(static_cast<long double>(returned_) /
                               static_cast<long double>(staked_));
}

std::pair<double, double> Tally::interval99() const {
    const double centre = rtp();
    // With fewer than two rounds there is no variance estimate (n - 1 would be 0), so the interval
    // collapses to the point.
    if (rounds_ < 2 || staked_ == 0) return {centre, centre};
    // Ratio of two means: its variance is that of returned - rtp x staked per
    // round, over n rounds, divided by the squared mean stake.
    const auto n = static_cast<long double>(rounds_);
    const long double r = static_cast<long double>(returned_) / static_cast<long double>(staked_);
    // Expands the sum over rounds of (returned - r x staked)^2 from the stored sums; rounding can
    // push it slightly below zero, hence the clamp. Example: a fixed stake of 10 Kr over 100
    // rounds with residual variance 400 gives a half-width of 2.576 x sqrt(400 / 100) / 10, about
    // 0.515.
    const long double residual =
        std::max(0.0L, returned_sq_ - 2 * r * cross_ + r * r * staked_sq_) / (n - 1);
    const long double mean_stake = static_cast<long double>(staked_) / n;
    const long double half = kZ99 * std::sqrt(residual / n) / mean_stake;
    return {static_cast<double>(r - half), static_cast<double>(r + half)};
}

// Digits come out least significant first and are then reversed: 1205 yields "5021", which becomes
// "1205".
std::string amount_text(Amount value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return {digits.rbegin(), digits.rend()};
}

// ---------------------------------------------------------------------------
// Basic strategy

namespace {

// One row per player total, one column per dealer up card 2, 3, ..., 10, A.
//   H hit   S stand   D double, else hit   d double, else stand
constexpr std::array<std::string_view, 10> kHardRows{
    "HHHHHHHHHH",  //  8 or less
    "HDDDDHHHHH",  //  9
    "DDDDDDDDHH",  // 10
    "DDDDDDDDDH",  // 11
    "HHSSSHHHHH",  // 12
    "SSSSSHHHHH",  // 13
    "SSSSSHHHHH",  // 14
    "SSSSSHHHHH",  // 15
    "SSSSSHHHHH",  // 16
    "SSSSSSSSSS",  // 17 or more
};
// Soft totals start at 12, two aces with one counted as 11, so the row is total - 12. As with the
// hard rows, the last row covers every larger total.
constexpr std::array<std::string_view, 8> kSoftRows{
    "HHHHDHHHHH",  // 12 (two aces: no split)
    "HHHDDHHHHH",  // 13
    "HHHDDHHHHH",  // 14
    "HHDDDHHHHH",  // 15
    "HHDDDHHHHH",  // 16
    "HDDDDHHHHH",  // 17
    "SddddSSHHH",  // 18
    "SSSSSSSSSS",  // 19 or more
};

}  // namespace

Move basic_strategy(unsigned total, bool soft, bool can_double, unsigned dealer_up) {
    // Up cards 2 to 10 map to columns 0 to 8, and an ace, passed as 11, maps to column 9. Totals
    // are clamped into the table, so hard 5 reads the first row and hard 20 the last. Example:
    // hard 16 against a 10 reads kHardRows[8][8], which is 'H'.
    const std::size_t column = std::clamp(dealer_up, 2u, 11u) - 2;
    char code;
    if (soft) {
        code = kSoftRows[std::clamp(total, 12u, 19u) - 12][column];
    } else {
        code = kHardRows[std::clamp(total, 8u, 17u) - 8][column];
    }
    // Lower-case 'd' doubles when allowed and otherwise stands, as soft 18 against 3 to 6 needs;
    // upper-case 'D' falls back to a hit.
    switch (code) {
        case 'D':
            return can_double ? Move::Double : Move::Hit;
        case 'd':
            return can_double ? Move::Double : Move::Stand;
        case 'S':
            return Move::Stand;
        default:
            return Move::Hit;
    }
}

namespace {

// Total with every ace counted 1.
unsigned hard_total(const std::vector<std::string>& cards) {
    unsigned sum = 0;
    for (const auto& card : cards) {
        const unsigned value = blackjack::card_value(card);
        // card_value counts an ace as 11, so it is brought back to 1 here.
        sum += value == 11 ? 1 : value;
    }
    return sum;
}

}  // namespace

std::expected<void, std::string> play_basic_strategy(games::BlackjackHand& hand) {
    while (!hand.is_done()) {
        if (hand.dealer.empty()) return std::unexpected(std::string("No dealer card"));
        const unsigned total = hand.player_total();
        // The hand is soft exactly when player_total counted some ace as 11, which makes it differ
        // from the total with every ace counted as 1.
        const bool soft = total != hard_total(hand.player);
        // Doubling is offered only on the first two cards.
        const Move move = basic_strategy(total, soft, hand.player.size() == 2,
                                         blackjack::card_value(hand.dealer.front()));
        if (move == Move::Stand) {
            hand.stand();
            continue;
        }
        // If hit or double_down refuses, play stops and the refusal's message is returned.
        const auto done = move == Move::Hit ? hand.hit() : hand.double_down();
        if (!done) return std::unexpected(done.error());
    }
    return {};
}

// ---------------------------------------------------------------------------
// Exact return of basic strategy

namespace {

constexpr unsigned kAce = 0;
constexpr unsigned kTen = 9;
// Ten rank slots indexed by value minus one: index 0 is the ace, and index 9 holds every
// ten-valued card.
constexpr unsigned kRanks = 10;

// Weighs every way a hand can go. The dealer's up and hole cards are fixed in
// turn (the hole card is dealt before the player draws, so it is part of what
// the player's cards are drawn from), then the player's two cards, then each
// draw the strategy asks for, then the dealer's draws; every card is taken
// from what is left of the shoe.
class ExactBlackjack {
  public:
    // natural_pays_ is the stake back plus 3:2 rounded down; a bet of 5 gives 5 + 7 = 12.
    ExactBlackjack(const RankCounts& shoe, std::uint64_t bet)
        : bet_(static_cast<double>(bet)),
          natural_pays_(static_cast<double>(bet) + static_cast<double>(bet + bet / 2)) {
        for (unsigned r = 0; r < kRanks; ++r) {
            left_[r] = static_cast<int>(shoe[r]);
            size_ += left_[r];
        }
    }

    BlackjackExpectation run() {
        BlackjackExpectation total;
        // Both memo tables are cleared for each up/hole pair, because their entries assume those
        // two cards are out of the shoe.
        for (unsigned up = 0; up < kRanks; ++up) {
            drawn(up, [&](double p_up) {
                for (unsigned hole = 0; hole < kRanks; ++hole) {
                    drawn(hole, [&](double p_hole) {
                        up_ = up;
                        hole_ = hole;
                        decisions_.clear();
                        dealer_.clear();
                        const Ev ev = after_dealer_cards();
                        // A pair's weight is the chance of the up card times the chance of the
                        // hole card once the up card is gone.
                        total.returned += p_up * p_hole * ev.returned;
                        total.staked += p_up * p_hole * ev.staked;
                    });
                }
            });
        }
        return total;
    }

  private:
    struct Ev {
        double returned = 0;
        double staked = 0;
    };
    // Final dealer totals 17..21, then bust.
    using DealerOutcome = std::array<double, 6>;

    static bool natural(unsigned a, unsigned b) {
        return (a == kAce && b == kTen) || (a == kTen && b == kAce);
    }
    static unsigned value(unsigned rank) { return rank + 1; }  // ace as 1
    static unsigned best(unsigned hard, bool ace) {
        return ace && hard + 10 <= 21 ? hard + 10 : hard;
    }
    // A player's drawn cards as a key: five bits per rank.
    static std::uint64_t with_card(std::uint64_t key, unsigned rank) {
        return key + (std::uint64_t{1} << (5 * rank));
    }

    // Calls `then` with a card of `rank` taken from the shoe and the chance
    // that it was the next card, then puts the card back; nothing when no card
    // of that rank is left.
    template <typename Then>
    void drawn(unsigned rank, Then&& then) {
        if (left_[rank] == 0) return;
        const double p = static_cast<double>(left_[rank]) / size_;
        --left_[rank];
        --size_;
        then(p);
        ++left_[rank];
        ++size_;
    }

    Ev after_dealer_cards() {
        Ev sum;
        const bool dealer_natural = natural(up_, hole_);
        for (unsigned first = 0; first < kRanks; ++first) {
            drawn(first, [&](double p_first) {
                for (unsigned second = 0; second < kRanks; ++second) {
                    drawn(second, [&](double p_second) {
                        Ev ev{0, bet_};
                        // A player natural pushes against a dealer natural (the stake comes back)
                        // and otherwise pays natural_pays_. A dealer natural alone leaves nothing
                        // returned, so only the single bet is lost.
                        if (natural(first, second)) {
                            ev.returned = dealer_natural ? bet_ : natural_pays_;
                        } else if (!dealer_natural) {
                            // The two-card key also tells decide which cards have left the shoe,
                            // so decisions are memoised by what the hand holds.
                            ev = decide(with_card(with_card(0, first), second),
                                        value(first) + value(second),
                                        first == kAce || second == kAce, 2);
                        }
                        sum.returned += p_first * p_second * ev.returned;
                        sum.staked += p_first * p_second * ev.staked;
                    });
                }
            });
        }
        return sum;
    }

    // The player's hand is `key` (also what has left the shoe besides the
    // dealer's two cards); the engine stands a hand on 21 by itself.
    Ev decide(std::uint64_t key, unsigned hard, bool ace, unsigned cards) {
        // The memo holds because, with the dealer's cards fixed, the player's card counts fix both
        // the totals and the rest of the shoe.
        if (const auto known = decisions_.find(key); known != decisions_.end())
            return known->second;
        const unsigned total = best(hard, ace);
        // At 21 the hand stands without asking the strategy, and totals over 21 never arrive
        // because busting draws are skipped below. The strategy table wants an ace up card as 11.
        const Move move = total >= 21 ? Move::Stand
                                      : basic_strategy(total, total != hard, cards == 2,
                                                       up_ == kAce ? 11 : value(up_));
        // staked starts at the whole stake of this decision. A busting draw adds nothing to
        // returned, so its loss is already counted.
        Ev ev{0, move == Move::Double ? 2 * bet_ : bet_};
        if (move == Move::Stand) {
            ev.returned = stand(key, total, bet_);
        } else {
            for (unsigned rank = 0; rank < kRanks; ++rank) {
                const unsigned next_hard = hard + value(rank);
                const bool next_ace = ace || rank == kAce;
                if (next_hard > 21) continue;  // bust: the stake is lost
                drawn(rank, [&](double p) {
                    if (move == Move::Double) {
                        ev.returned +=
                            p * stand(with_card(key, rank), best(next_hard, next_ace), 2 * bet_);
                    } else {
                        const Ev next =
                            decide(with_card(key, rank), next_hard, next_ace, cards + 1);
                        ev.returned += p * next.returned;
                        // next.staked already includes the first bet, so only what it adds beyond
                        // bet_ is counted, weighted by p. Since a double needs exactly two cards,
                        // a hit hand's staked stays at bet_.
                        ev.staked += p * (next.staked - bet_);
                    }
                });
            }
        }
        decisions_.emplace(key, ev);
        return ev;
    }

    // The dealer's outcomes depend on which cards the player holds, so they are memoised under the
    // same key.
    double stand(std::uint64_t key, unsigned total, double stake) {
        auto known = dealer_.find(key);
        if (known == dealer_.end()) {
            DealerOutcome outcome{};
            dealer_draws(value(up_) + value(hole_), up_ == kAce || hole_ == kAce, 1.0, outcome);
            known = dealer_.emplace(key, outcome).first;
        }
        const DealerOutcome& dealer = known->second;
        // A dealer bust pays twice the stake, a higher player total pays twice, and a tie returns
        // the stake. For a player standing on 19, dealer 17 and 18 win, 19 pushes, and 20 and 21
        // lose.
        double returned = 2 * stake * dealer[5];
        for (unsigned t = 17; t <= 21; ++t) {
            if (total > t) returned += 2 * stake * dealer[t - 17];
            if (total == t) returned += stake * dealer[t - 17];
        }
        return returned;
    }

    // The dealer draws while at 16 or less; a soft 17 stands.
    void dealer_draws(unsigned hard, bool ace, double p, DealerOutcome& outcome) {
        // A soft 17 reaches 17 through best, which counts the ace as 11, so it stands. Totals 17
        // to 21 go to index total - 17 and a bust goes to index 5.
        const unsigned total = best(hard, ace);
        if (total >= 17) {
            outcome[total > 21 ? 5 : total - 17] += p;
            return;
        }
        for (unsigned rank = 0; rank < kRanks; ++rank) {
            drawn(rank, [&](double q) {
                // A branch's chance is the product of its card chances, passed down as p.
                dealer_draws(hard + value(rank), ace || rank == kAce, p * q, outcome);
            });
        }
    }

    double bet_;
    double natural_pays_;
    // Cards left per rank and their total; drawn keeps both in step while a branch is explored.
    std::array<int, kRanks> left_{};
    int size_ = 0;
    unsigned up_ = 0;
    unsigned hole_ = 0;
    std::unordered_map<std::uint64_t, Ev> decisions_;
    std::unordered_map<std::uint64_t, DealerOutcome> dealer_;
};

}  // namespace

BlackjackExpectation blackjack_expectation(const RankCounts& shoe, std::uint64_t bet) {
    return ExactBlackjack(shoe, bet).run();
}

// ---------------------------------------------------------------------------
// Crash

double cash_out_time(double target) {
    // The negated comparison also sends a NaN target to 0.
    if (!(target > crash::MIN_MULTIPLIER)) return 0.0;
    // The step-on search is capped at 1000 nanosecond steps, so it ends about a microsecond later
    // when the curve never shows the target.
    double t = std::chrono::duration<double>(crash::time_for_multiplier(target)).count();
    // The inverse is rounded to a nanosecond: step on until the curve shows
    // the target (it never does above the ceiling).
    for (int step = 0; step < 1000 && crash::multiplier_at_secs(t) < target; ++step) t += 1e-9;
    return t;
}

double crash_theoretical_rtp(double target, std::uint64_t bet) {
    if (bet == 0) return 0;
    const double shown = crash::multiplier_at_secs(cash_out_time(target));
    // A cash-out whose shown multiplier reaches MAX_MULTIPLIER never lands, so its return is 0.
    if (shown >= crash::MAX_MULTIPLIER) return 0;
    // P(point > m) = 0.99 / m for 1 <= m < 1000.
    const double survives = std::min(1.0, 0.99 / shown);
    // The payout comes from crash_payout itself, so its rounding appears in the theory just as in
    // play.
    return survives * static_cast<double>(games::crash_payout(shown, bet)) /
           static_cast<double>(bet);
}

// ---------------------------------------------------------------------------
// Where outcomes come from

namespace {

// Supplies each round's outcome. slots and roulette return a game that decides only the next spin,
// so each reference is used for one round.
class DrawSource {
  public:
    virtual ~DrawSource() = default;
    // The game that decides the next spin.
    virtual const games::SlotsGame& slots() = 0;
    virtual const games::RouletteGame& roulette() = 0;
    virtual games::BlackjackHand deal(std::uint64_t bet) = 0;
    virtual double crash_point() = 0;
};

// The default games, drawing for themselves as on a live server.
class EngineDraws final : public DrawSource {
  public:
    const games::SlotsGame& slots() override { return slots_; }
    const games::RouletteGame& roulette() override { return roulette_; }
    games::BlackjackHand deal(std::uint64_t bet) override { return blackjack_.deal(bet); }
    double crash_point() override { return crash_.next_crash_point(); }

  private:
    games::SlotsGame slots_;
    games::RouletteGame roulette_;
    games::BlackjackGame blackjack_;
    games::CrashGame crash_;
};

// One seed pair per worker, a nonce per round, as a player who never
// rotates would play: each round's outcome is the seeded draw from the stream
// of its nonce, drawn by the games' own seeded forms.
class SeededDraws final : public DrawSource {
  public:
    SeededDraws()
        : seed_(vantor_bet::server::random::server_seed()),
          client_seed_(vantor_bet::server::random::client_seed()) {}

    // Each call builds a game fixed to the outcome drawn from the next nonce's stream and returns
    // a reference to it, which the next call overwrites.
    const games::SlotsGame& slots() override {
        auto draws = next();
        slots_ = games::SlotsGame::with_grid(machine_.spin_grid(draws));
        return slots_;
    }
    const games::RouletteGame& roulette() override {
        auto draws = next();
        roulette_ = games::RouletteGame::with_number(wheel_.spin(draws));
        return roulette_;
    }
    games::BlackjackHand deal(std::uint64_t bet) override {
        auto draws = next();
        return blackjack_.deal(bet, draws);
    }
    double crash_point() override {
        auto draws = next();
        return crash_.next_crash_point(draws);
    }

  private:
    // Nonces count up from 0, one per round of this worker, across all games.
    fair::Stream next() { return fair::Stream(seed_, client_seed_, nonce_++); }

    fair::ServerSeed seed_;
    std::string client_seed_;
    std::uint64_t nonce_ = 0;
    const games::SlotsGame machine_;
    const games::RouletteGame wheel_;
    const games::BlackjackGame blackjack_;
    const games::CrashGame crash_;
    games::SlotsGame slots_;
    games::RouletteGame roulette_;
};

std::unique_ptr<DrawSource> make_draws(bool engine_draws) {
    if (engine_draws) return std::make_unique<EngineDraws>();
    return std::make_unique<SeededDraws>();
}

// ---------------------------------------------------------------------------
// The games' rounds

using RoundResult = std::expected<void, std::string>;

std::string refused(std::string_view game, const games::GameError& error) {
    return fmt::format("{} round refused: {}", game, games::error_reply(error));
}

// Plays one round of a Game-interface game (slots, roulette) and returns the
// amount paid back.
std::expected<std::uint64_t, std::string> one_step_round(const games::Game& game, std::uint64_t bet,
                                                         std::optional<std::string_view> payload) {
    // A round is a fresh state named "simulation" with the bet, one "spin" action with the slip,
    // and the result's winnings. A refusal at either step becomes an error naming the game.
    const auto played = game.process_action(game.prepare_state("simulation", bet), "spin", payload);
    if (!played) return std::unexpected(refused(game.game_type(), played.error()));
    const auto result = game.calculate_result(*played);
    if (!result) return std::unexpected(refused(game.game_type(), result.error()));
    return result->winnings;
}

struct RouletteKind {
    std::string label;
    std::vector<std::string> slips;  // one-chip bet slips, the whole bet on one target
};

// Builds every one-chip slip per kind in a fixed order. There are 37 straights. Splits are 0 with
// 1, 2 and 3, then n with n + 1 when n is not a multiple of 3 (24 of them) and n with n + 3 when n
// is at most 33 (33), for 60 in all. Corners start at each n up to 32 that is not a multiple of 3,
// giving 22.
std::vector<RouletteKind> roulette_mix(std::uint64_t bet) {
    using roulette::BetTarget;
    const auto slip = [bet](BetTarget target) {
        roulette::Bets bets;
        bets.add(target, bet);
        return bets.to_json();
    };
    std::vector<RouletteKind> kinds;
    auto& straight = kinds.emplace_back(RouletteKind{"straight", {}});
    for (std::uint8_t n = 0; n <= 36; ++n) straight.slips.push_back(slip(BetTarget::Straight{n}));
    auto& split = kinds.emplace_back(RouletteKind{"split", {}});
    for (std::uint8_t n = 1; n <= 3; ++n) split.slips.push_back(slip(BetTarget::Split{0, n}));
    for (std::uint8_t n = 1; n <= 36; ++n) {
        if (n % 3 != 0) split.slips.push_back(slip(BetTarget::Split{n, std::uint8_t(n + 1)}));
        if (n <= 33) split.slips.push_back(slip(BetTarget::Split{n, std::uint8_t(n + 3)}));
    }
    auto& corner = kinds.emplace_back(RouletteKind{"corner", {}});
    for (std::uint8_t n = 1; n <= 32; ++n) {
        if (n % 3 == 0) continue;
        corner.slips.push_back(slip(
            BetTarget::Corner{{n, std::uint8_t(n + 1), std::uint8_t(n + 3), std::uint8_t(n + 4)}}));
    }
    RouletteKind dozen{"dozen", {}};
    RouletteKind column{"column", {}};
    for (std::uint8_t i = 0; i < 3; ++i) {
        dozen.slips.push_back(slip(BetTarget::Dozen{i}));
        column.slips.push_back(slip(BetTarget::Column{i}));
    }
    kinds.push_back(std::move(dozen));
    kinds.push_back(std::move(column));
    // Each outside kind gets its own line with a single slip.
    for (const auto kind : roulette::ALL_OUTSIDE) {
        kinds.push_back(
            RouletteKind{std::string(roulette::json_text(kind)), {slip(BetTarget::Outside{kind})}});
    }
    return kinds;
}

// This order is the order of the crash lines in plan and of the tallies in play_crash.
const std::vector<double> kCrashTargets{1.01, 2.0, 10.0, 100.0, 999.0, 1000.0};

// One worker's share of a game: plays rounds by their number in the whole
// series (so the roulette mix does not depend on how rounds are split), into
// tallies laid out as the report's lines.
class RoundPlayer {
  public:
    RoundPlayer(const SimulateOptions& options, const std::vector<RouletteKind>& mix,
                std::size_t lines)
        : options_(options), mix_(mix), draws_(make_draws(options.engine_draws)), tallies_(lines) {
        // Cash-out instants are computed once per player, not once per round.
        for (const double target : kCrashTargets) cash_out_at_.push_back(cash_out_time(target));
    }

    RoundResult play(std::uint64_t index) {
        const std::uint64_t bet = options_.bet;
        if (options_.game == "slots") {
            const auto paid = one_step_round(draws_->slots(), bet, std::nullopt);
            if (!paid) return std::unexpected(paid.error());
            tallies_[0].add(bet, *paid);
        } else if (options_.game == "roulette") {
            // Kinds take turns round by round, and each kind's slips advance every mix_.size()
            // rounds. With K kinds, round K plays the second straight and round 2K the third.
            const std::size_t kind = index % mix_.size();
            const auto& slips = mix_[kind].slips;
            const std::string& slip = slips[(index / mix_.size()) % slips.size()];
            const auto paid = one_step_round(draws_->roulette(), bet, slip);
            if (!paid) return std::unexpected(paid.error());
            tallies_[0].add(bet, *paid);
            // Tally 0 is "all bets", so kind k is tallied at k + 1, matching the order in which
            // plan pushes the lines.
            tallies_[kind + 1].add(bet, *paid);
        } else if (options_.game == "blackjack") {
            auto hand = draws_->deal(bet);
            if (auto played = play_basic_strategy(hand); !played) {
                return std::unexpected("blackjack hand refused: " + played.error());
            }
            // The hand's own bet and winnings are tallied, not options_.bet.
            tallies_[0].add(hand.bet, hand.winnings);
        } else {
            // Any game other than slots, roulette and blackjack is crash here, since simulate
            // admits only these four.
            play_crash();
        }
        return {};
    }

    const std::vector<Tally>& tallies() const { return tallies_; }

  private:
    // One crash point, one player per target. A cash-out lands only while the
    // multiplier shown has not yet reached the crash point, as the server
    // judges it.
    void play_crash() {
        // One crash point per round, shared by all targets.
        const double point = draws_->crash_point();
        for (std::size_t i = 0; i < cash_out_at_.size(); ++i) {
            // Each target gets its own round on the same crash point, so the targets are compared
            // on identical draws.
            games::CrashRound round(options_.bet, point, 0.0);
            const double shown =
                crash::multiplier_at_secs(std::max(0.0, cash_out_at_[i] - round.started_at));
            std::uint64_t paid = 0;
            // A crash point at or below the multiplier shown at the cash-out instant means the
            // crash came first, and nothing is paid.
            if (round.crash_point <= shown) {
                round.crash();
            } else {
                paid = round.cash_out(shown);
            }
            tallies_[i].add(options_.bet, paid);
        }
    }

    const SimulateOptions& options_;
    const std::vector<RouletteKind>& mix_;
    std::unique_ptr<DrawSource> draws_;
    std::vector<Tally> tallies_;
    std::vector<double> cash_out_at_;
};

std::string target_label(double target) {
    return fmt::format("cash out at {}x", target);
}

// The report's lines and notes before any round is played.
SimulationReport plan(const SimulateOptions& options, const std::vector<RouletteKind>& mix) {
    SimulationReport report;
    report.game = options.game;
    report.rounds = options.rounds;
    report.bet = options.bet;
    report.threads = options.threads;
    report.engine_draws = options.engine_draws;
    if (options.game == "slots") {
        report.lines.push_back({"all spins", {}, games::SlotsGame::theoretical_rtp()});
        report.notes.push_back(
            "theory: 7670/7776 = 0.986368, the exact expectation of the five paylines "
            "(SlotsGame::theoretical_rtp)");
    } else if (options.game == "roulette") {
        // Every roulette line, "all bets" included, has the same theory of 36/37.
        report.lines.push_back({"all bets", {}, 36.0 / 37.0});
        for (const auto& kind : mix) report.lines.push_back({kind.label, {}, 36.0 / 37.0});
        report.notes.push_back(
            "theory: 36/37 = 0.972973 for every kind: each pays 36 / (numbers covered) times "
            "the stake, on a 37-pocket wheel");
        report.notes.push_back(
            "mix: the kinds take turns round by round; within a kind the targets take turns "
            "(all 37 straights, 60 splits, 22 corners, 3 dozens, 3 columns)");
    } else if (options.game == "blackjack") {
        // The exact blackjack value is computed here once, before any worker starts.
        const auto exact = blackjack_expectation(kSixDeckShoe, options.bet);
        report.lines.push_back({"basic strategy", {}, exact.rtp()});
        report.notes.push_back(fmt::format(
            "theory: {:.6f} returned per Kr staked (doubles included), a loss of {:.4f}% of the "
            "first bet per hand; computed exactly: every deal, draw and dealer card weighed "
            "with its probability, cards removed from a fresh six-deck shoe as they are dealt",
            exact.rtp(), 100 * (exact.staked - exact.returned) / static_cast<double>(options.bet)));
        report.notes.push_back(
            "rules: six decks shuffled for every hand, dealer stands on all 17s, blackjack "
            "pays 3:2 (rounded down), double on the first two cards, no split; a dealer "
            "blackjack ends the hand at once (only the first bet is lost)");
        report.notes.push_back(
            "strategy: hard 9 doubles against 3-6, 10 against 2-9, 11 against 2-10; hard 12 stands "
            "against 4-6, 13-16 against 2-6, 17 and up always; soft 13-14 double against 5-6, "
            "soft 15-16 against 4-6, soft 17 against 3-6, soft 18 doubles against 3-6 (else "
            "stands), stands against 2, 7, 8 and hits against 9, 10, ace; soft 19 and up stand; "
            "two aces double against 6, else hit; other pairs play as their total");
    } else {
        // One line per target, in kCrashTargets order.
        for (const double target : kCrashTargets) {
            report.lines.push_back(
                {target_label(target), {}, crash_theoretical_rtp(target, options.bet)});
        }
        report.notes.push_back(
            "theory: P(crash point > m) x floor(m x bet) / bet = 0.99 for any target m below 1000x "
            "whose payout m x bet is whole (the payout is rounded down otherwise)");
        report.notes.push_back(
            "the 1000x cap: crash points above 1000x are cut to 1000x (0.099% of rounds) and the "
            "curve stops there, so a cash-out aimed at 1000x or higher never lands (return 0); any "
            "target below it still returns 0.99, the cut rounds paying it like the others");
        report.notes.push_back(
            "every target plays the same crash points; a player cashes out at the first "
            "instant the curve shows the target");
    }
    return report;
}

}  // namespace

std::expected<SimulationReport, std::string> simulate(const SimulateOptions& options,
                                                      const Progress& progress) {
    // The name is checked first, which lets RoundPlayer treat any name it does not match as crash.
    static const std::array<std::string_view, 4> known{"slots", "roulette", "blackjack", "crash"};
    if (std::find(known.begin(), known.end(), options.game) == known.end()) {
        return std::unexpected(fmt::format(
            "unknown game '{}': choose slots, roulette, blackjack or crash", options.game));
    }
    if (options.rounds == 0)
        return std::unexpected(std::string("the number of rounds must be at least 1"));
    if (options.bet == 0) return std::unexpected(std::string("the bet must be at least 1 Kr"));

    const auto started = std::chrono::steady_clock::now();
    const auto mix = roulette_mix(options.bet);
    SimulationReport report = plan(options, mix);
    const unsigned wanted =
        options.threads > 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    // Never more threads than rounds, so every worker plays at least one round.
    const auto threads = static_cast<unsigned>(std::min<std::uint64_t>(wanted, options.rounds));
    report.threads = threads;

    // done counts rounds for the progress callback; stop tells the other workers to quit after a
    // failure.
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = threads;
    std::optional<std::string> failure;
    std::vector<std::vector<Tally>> results(threads);

    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w) {
        // The remainder goes to the first workers: 10 rounds on 3 threads give counts 4, 3 and 3,
        // starting at rounds 0, 4 and 7.
        const std::uint64_t first =
            options.rounds / threads * w + std::min<std::uint64_t>(w, options.rounds % threads);
        const std::uint64_t count =
            options.rounds / threads + (w < options.rounds % threads ? 1 : 0);
        workers.emplace_back([&, w, first, count] {
            RoundPlayer player(options, mix, report.lines.size());
            constexpr std::uint64_t kBatch = 1024;
            std::optional<std::string> error;
            for (std::uint64_t i = 0; i < count && !error; ++i) {
                if (auto played = player.play(first + i); !played) error = played.error();
                // Progress is published in batches of 1024 to keep the shared atomic off the inner
                // loop, and the stop flag is checked at the same points. The last, partial batch
                // is added on the final round.
                if ((i + 1) % kBatch == 0) {
                    done += kBatch;
                    if (stop) break;
                } else if (i + 1 == count) {
                    done += count % kBatch;
                }
            }
            // Results and the first failure are stored under the mutex; a later failure is
            // dropped. When running reaches 0, the waiting thread wakes.
            const std::lock_guard lock(mutex);
            results[w] = player.tallies();
            if (error && !failure) {
                failure = std::move(error);
                stop = true;
            }
            --running;
            finished.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        // Wakes every 250 ms to report progress, releasing the mutex during the callback so
        // finishing workers are not held up.
        while (!finished.wait_for(lock, std::chrono::milliseconds(250),
                                  [&] { return running == 0; })) {
            if (progress) {
                lock.unlock();
                progress(done.load(), options.rounds);
                lock.lock();
            }
        }
    }
    for (auto& worker : workers) worker.join();
    // On failure the partial tallies are discarded and only the first error is returned.
    if (failure) return std::unexpected(*failure);
    // A last call at the full count, so the display ends at 100% whatever the batches added.
    if (progress) progress(options.rounds, options.rounds);

    for (const auto& tallies : results) {
        // Each worker's tallies match the report's line count, so line i merges the i-th tally of
        // every worker.
        for (std::size_t i = 0; i < tallies.size(); ++i) report.lines[i].tally.merge(tallies[i]);
    }
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

namespace {

// `text` broken at blanks into lines of at most `width` characters, lines after
// the first indented by `indent`.
std::string wrap(std::string_view text, std::size_t width, std::string_view indent) {
    std::string out;
    std::size_t line = 0;
    while (!text.empty()) {
        const std::size_t blank = text.find(' ');
        const std::string_view word = text.substr(0, blank);
        text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
        // A word that would go past width starts a new line after the indent, whose length counts
        // toward that line. A word longer than width still goes out whole.
        if (line > 0 && line + 1 + word.size() > width) {
            out += "\n";
            out += indent;
            line = indent.size();
        } else if (line > 0) {
            out += ' ';
            ++line;
        }
        out += word;
        line += word.size();
    }
    return out + "\n";
}

}  // namespace

std::string format_report(const SimulationReport& report) {
    std::string out =
        fmt::format("{}: {} rounds, bet {} Kr, {} thread{}, {:.1f} s\n", report.game, report.rounds,
                    report.bet, report.threads, report.threads == 1 ? "" : "s", report.seconds);
    out += report.engine_draws ? "draws: the games' own, a one-off seed pair per round\n"
                               : "draws: seeded, one seed pair per thread, a nonce per round\n";

    struct Row {
        std::array<std::string, 8> cells;
    };
    std::vector<Row> rows;
    rows.push_back({{"", "rounds", "staked", "returned", "return", "99% interval", "theory", ""}});
    for (const auto& line : report.lines) {
        const auto [low, high] = line.tally.interval99();
        // "within" when the theory lies inside the measured 99% interval, otherwise "OUTSIDE".
        const bool within = low <= line.theoretical && line.theoretical <= high;
        rows.push_back(
            {{line.label, std::to_string(line.tally.rounds()), amount_text(line.tally.staked()),
              amount_text(line.tally.returned()), fmt::format("{:.6f}", line.tally.rtp()),
              fmt::format("{:.6f}..{:.6f}", low, high), fmt::format("{:.6f}", line.theoretical),
              within ? "within" : "OUTSIDE"}});
    }
    // Each column's width is its longest cell, header included.
    std::array<std::size_t, 8> width{};
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < width.size(); ++c)
            width[c] = std::max(width[c], row.cells[c].size());
    }
    for (const auto& row : rows) {
        std::string text = fmt::format("{:<{}}", row.cells[0], width[0]);
        for (std::size_t c = 1; c < width.size(); ++c) {
            text += "  ";
            // The label is left-aligned and the numbers right-aligned. The verdict column is not
            // padded, and trailing blanks left by empty header cells are trimmed.
            text += c == 7 ? row.cells[c] : fmt::format("{:>{}}", row.cells[c], width[c]);
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    }
    // Notes are wrapped at 78 characters, with continuation lines indented by two blanks.
    for (const auto& note : report.notes) out += wrap(note, 78, "  ");
    return out;
}

int run_simulate(const SimulateOptions& options) {
    // A terminal gets one line rewritten in place with a carriage return. Otherwise a line is
    // printed each time another tenth completes: 2500 of 10000 rounds gives tenth 2 and prints
    // "(20%)" once.
    const bool live = ::isatty(STDERR_FILENO) == 1;
    int last_tenth = 0;
    const auto started = std::chrono::steady_clock::now();
    // A line that rewrites itself on a terminal; every tenth on a log.
    const Progress progress = [&](std::uint64_t done, std::uint64_t total) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const int tenth = static_cast<int>(done * 10 / total);
        if (live) {
            fmt::print(stderr, "\r{}: {} / {} rounds ({}%), {:.0f} s", options.game, done, total,
                       done * 100 / total, seconds);
            // The line is finished with a newline only at the final call, where done equals total.
            if (done == total) fmt::print(stderr, "\n");
        } else if (tenth > last_tenth) {
            last_tenth = tenth;
            fmt::print(stderr, "{}: {} / {} rounds ({}%), {:.0f} s\n", options.game, done, total,
                       tenth * 10, seconds);
        }
        std::fflush(stderr);
    };
    const auto report = simulate(options, progress);
    if (!report) {
        fmt::print(stderr, "{}\n", report.error());
        return 1;
    }
    fmt::print("{}", format_report(*report));
    std::fflush(stdout);
    return 0;
}

}  // namespace vantor_bet::bin::server
