/*
 * Tests the play-statistics reader and its text report: each test writes plays, reservations or
 * raw rows into a ledger, reads them back with read_play_stats, and checks per-game and overall
 * figures or the text from format_stats. Before each test the fixture opens and initialises the
 * ledger and adds two users. The play helper gives every call a fresh session id from a shared
 * counter. StatsLedgers repeats its tests on every backend from ledger_backends, while the error
 * test runs only on the SQLite ledger.
 */
#include "bin/server/stats.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "server/database.hpp"
#include "server/ledger_backends.hpp"

namespace vantor_bet::bin::server {
namespace {

namespace fs = std::filesystem;
namespace db = vantor_bet::server::database;

namespace support = vantor_bet::server::testing;

// On a ledger file; StatsLedgers runs a test on every ledger backend.
class StatsTest : public testing::Test {
  protected:
    // The connection stays in conn_ for the whole test, so play and the reservation calls share
    // it; users can be added only after init_db has created the tables.
    void SetUp() override {
        VB_USE_LEDGER(store_, backend());
        dir_ = store_.dir().path();
        ledger_ = store_.location();
        auto conn = db::Connection::open(ledger_);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::init_db(*conn));
        conn_.emplace(std::move(*conn));
        for (const char* user : {"alice", "bob"})
            ASSERT_TRUE(db::add_user(*conn_, user, "$2b$04$hash"));
    }
    // Closes the connection before the fixture's members, store_ among them, are destroyed.
    void TearDown() override { conn_.reset(); }
    virtual const support::LedgerBackend& backend() const { return support::kSqliteLedger; }

    // Session ids run s1, s2 and so on from sessions_, so no two plays in one test share an id.
    void play(const std::string& user, const std::string& game, std::uint64_t bet,
              std::uint64_t won) {
        ASSERT_TRUE(
            db::apply_play(*conn_, "s" + std::to_string(++sessions_), user, game, bet, won, "{}"));
    }

    support::TestLedger store_;
    fs::path dir_;
    Location ledger_;
    std::optional<db::Connection> conn_;
    int sessions_ = 0;
};

// Overriding backend() with the test parameter makes SetUp open that backend's ledger instead of
// the SQLite default.
class StatsLedgers : public StatsTest, public testing::WithParamInterface<support::LedgerBackend> {
  protected:
    const support::LedgerBackend& backend() const override { return GetParam(); }
};

// Returns the first entry for that game, or nullptr; callers assert non-null before dereferencing.
const GamePlays* find(const PlayStats& stats, const std::string& game) {
    for (const auto& g : stats.games) {
        if (g.game == game) return &g;
    }
    return nullptr;
}

// Worked figures: slots is alice 10/0, bob 20/50 and bob 30/0, giving 3 rounds, 60 staked, 50
// returned and a house net of 10. Overall, the settled crash round counts and the open one does
// not, giving 5 rounds, 170 staked (10+10+20+30+100) and 660 returned (360+0+50+0+250).
TEST_P(StatsLedgers, FiguresPerGameForEveryoneOrOneUser) {
    play("alice", "roulette", 10, 360);
    play("alice", "slots", 10, 0);
    play("bob", "slots", 20, 50);
    play("bob", "slots", 30, 0);
    // A crash round settled through a reservation, and one left open.
    ASSERT_TRUE(db::reserve_play(*conn_, "c1", "alice", "crash", 100, "{}"));
    ASSERT_TRUE(db::settle_play(*conn_, "c1", "alice", "crash", 100, 250, "{}"));
    ASSERT_TRUE(db::reserve_play(*conn_, "c2", "bob", "crash", 40, "{}"));

    const auto all = read_play_stats(ledger_, std::nullopt);
    ASSERT_TRUE(all) << all.error();
    std::vector<std::string> order;
    for (const auto& g : all->games) order.push_back(g.game);
    EXPECT_EQ(order, (std::vector<std::string>{"slots", "roulette", "crash"}));

    const GamePlays* slots = find(*all, "slots");
    ASSERT_NE(slots, nullptr);
    EXPECT_EQ(slots->rounds, 3u);
    EXPECT_TRUE(slots->staked == 60 && slots->returned == 50 && slots->house_net() == 10);
    EXPECT_EQ(slots->biggest_win, 50);
    EXPECT_DOUBLE_EQ(*slots->rtp(), 50.0 / 60.0);
    EXPECT_EQ(all->all.rounds, 5u);
    EXPECT_TRUE(all->all.staked == 170 && all->all.returned == 660);
    EXPECT_EQ(all->all.biggest_win, 360);
    // The reservation c2 that was never settled shows up only as one open game holding 40, not as
    // a round.
    EXPECT_EQ(all->open_games, 1u);
    EXPECT_TRUE(all->open_stakes == 40);

    const auto bob = read_play_stats(ledger_, std::string("bob"));
    ASSERT_TRUE(bob);
    ASSERT_EQ(bob->games.size(), 1u);
    EXPECT_EQ(bob->games[0].game, "slots");
    EXPECT_EQ(bob->games[0].rounds, 2u);
    EXPECT_TRUE(bob->all.staked == 50 && bob->all.returned == 50);
    EXPECT_EQ(bob->open_games, 1u);

    // The quoted text must match as a literal user name, so no rows come back rather than every
    // user's.
    const auto nobody = read_play_stats(ledger_, std::string("carol' OR '1'='1"));
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->all.rounds, 0u);
    EXPECT_TRUE(nobody->games.empty());
}

// Once abandoned, the reservation counts as a finished round that returned nothing, and it is no
// longer open.
TEST_P(StatsLedgers, AbandonedGamesCountAsLostStakes) {
    ASSERT_TRUE(db::reserve_play(*conn_, "b1", "alice", "blackjack", 100, "{}"));
    ASSERT_TRUE(db::abandon_pending(*conn_));
    const auto stats = read_play_stats(ledger_, std::nullopt);
    ASSERT_TRUE(stats);
    const GamePlays* blackjack = find(*stats, "blackjack");
    ASSERT_NE(blackjack, nullptr);
    EXPECT_TRUE(blackjack->rounds == 1 && blackjack->staked == 100 && blackjack->returned == 0);
    EXPECT_EQ(stats->open_games, 0u);
}

// Each row sits near the 64-bit signed limit, so summing three of them needs wider arithmetic: 3 x
// (2^63 - 1) staked against 3 x (2^63 - 2) returned.
TEST_P(StatsLedgers, SumsBeyondSixtyFourBitsStayExact) {
    // Rows written straight into the table: the money operations would never
    // let one balance hold this much.
    {
        support::LedgerView raw(ledger_);
        for (int i = 0; i < 3; ++i) {
            raw.exec(
                "INSERT INTO plays (session_id, username, game_type, bet_amount, winnings, "
                "balance_after) "
                "VALUES ('big" +
                std::to_string(i) +
                "', 'alice', 'slots', 9223372036854775807, 9223372036854775806, 0)");
        }
    }
    const auto stats = read_play_stats(ledger_, std::nullopt);
    ASSERT_TRUE(stats) << stats.error();
    const std::string text = format_stats(*stats, {ledger_, std::nullopt});
    EXPECT_NE(text.find("27670116110564327421"), std::string::npos) << text;  // 3 x (2^63 - 1)
    EXPECT_NE(text.find("27670116110564327418"), std::string::npos) << text;
    EXPECT_TRUE(stats->all.house_net() == 3);
}

// The escape byte must be replaced before printing; the test expects the bytes EF BF BD (U+FFFD)
// in its place. Return is returned over staked: slots 1400 / 200 = 7.0000, and all 1400 / 210 =
// 6.6667, with a net of 210 - 1400 = -1190.
TEST_P(StatsLedgers, ReportNamesEveryColumnAndKeepsStoredNamesHarmless) {
    play("alice", "slots", 100, 1400);
    play("alice", "slots", 100, 0);
    play("bob", "dice\x1b[2J", 10,
         0);  // a game_type no server writes, with a screen-clearing escape
    const auto stats = read_play_stats(ledger_, std::nullopt);
    ASSERT_TRUE(stats);
    const std::string text = format_stats(*stats, {ledger_, std::nullopt});
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;

    std::istringstream lines(text);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        rows.emplace_back();
        for (std::string word; words >> word;) rows.back().push_back(word);
    }
    ASSERT_GE(rows.size(), 5u) << text;
    EXPECT_EQ(rows[0][0], "Plays");
    EXPECT_EQ(rows[1], (std::vector<std::string>{"game", "rounds", "staked", "returned", "house",
                                                 "net", "return", "biggest", "win"}));
    EXPECT_EQ(rows[2],
              (std::vector<std::string>{"slots", "2", "200", "1400", "-1200", "7.0000", "1400"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"dice\xEF\xBF\xBD[2J", "1", "10", "0", "10",
                                                 "0.0000", "0"}));
    EXPECT_EQ(rows[4],
              (std::vector<std::string>{"all", "3", "210", "1400", "-1190", "6.6667", "1400"}));

    const auto none = read_play_stats(ledger_, std::string("carol"));
    ASSERT_TRUE(none);
    EXPECT_NE(format_stats(*none, {ledger_, "carol"}).find("No finished plays."),
              std::string::npos);
}

// A missing path gives an error that names the file, and the file is not created. A valid SQLite
// file without the ledger tables fails with the "cannot read the ledger" prefix.
TEST_F(StatsTest, ErrorsNameTheFileAndCreateNothing) {
    const fs::path missing = dir_ / "nothing-here.db";
    EXPECT_EQ(read_play_stats(missing, std::nullopt).error(), "no ledger at " + missing.string());
    EXPECT_FALSE(fs::exists(missing));

    const fs::path other = dir_ / "other.db";
    {
        SQLite::Database raw(other.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        raw.exec("CREATE TABLE t (x)");
    }
    const auto not_a_ledger = read_play_stats(other, std::nullopt);
    ASSERT_FALSE(not_a_ledger);
    EXPECT_EQ(not_a_ledger.error().rfind("cannot read the ledger " + other.string() + ": ", 0), 0u)
        << not_a_ledger.error();
}

// Instantiates StatsLedgers once per backend, naming each instance with ledger_backend_name.
INSTANTIATE_TEST_SUITE_P(Ledgers, StatsLedgers, support::ledger_backends(), support::ledger_backend_name);

}  // namespace
}  // namespace vantor_bet::bin::server
