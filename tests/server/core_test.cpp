/*
 * Drives ServerCore's line protocol end to end: each test sends text requests through
 * handle_message, poll and disconnect, then checks the reply strings and what the ledger holds
 * afterwards. The fixture opens a fresh ledger and builds a core whose games are made predictable:
 * an all-C slots grid, roulette fixed on 17, and a blackjack deck or crash uniform set per test.
 * Time moves only when a test moves a ManualClock. LedgerView reads the ledger directly and can
 * also refuse writes, add triggers or corrupt rows, so tests can watch the core retry or report
 * through its error sink. Parameterised tests repeat on every ledger backend; plain fixture tests
 * use SQLite.
 */
#include "server/core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "blackjack.hpp"
#include "crash.hpp"
#include "server/games/blackjack.hpp"
#include "server/games/roulette.hpp"
#include "server/games/slots.hpp"
#include "server/ledger_faults.hpp"
#include "server/ledger_backends.hpp"
#include "server/test_support.hpp"

namespace vantor_bet::server::core {
namespace {

using games::GameRegistry;
using games::ManualClock;
using testing::LedgerView;
using testing::TempDir;
using testing::split;

constexpr int kTestCost = 4;  // bcrypt's lowest cost keeps the suite fast
// Fifteen identical symbols, the grid every default core spins; it gives the "mega" win on all
// five lines, 700 on a bet of 10.
constexpr const char* kAllC = "CCCCCCCCCCCCCCC";
// One straight chip of 10 on 17, which wins against the roulette fixed on 17; kStraight3 is the
// same slip on a number that does not come up. Both go verbatim into PLAY_START and are echoed
// back in the reply.
constexpr const char* kStraight17 = R"({"chips":[{"target":{"bet":"straight","number":17},"amount":10}]})";
constexpr const char* kStraight3 = R"({"chips":[{"target":{"bet":"straight","number":3},"amount":10}]})";


// A game that pays a fixed amount and reports no result fields.
class FixedPayGame final : public games::Game {
 public:
  // Every round starts Ready, finishes on any action and pays pay_ whatever was staked, so a test
  // picks the winnings exactly. Its empty result fields and oversized payouts probe how the core
  // reports such games.
  explicit FixedPayGame(std::uint64_t pay) : pay_(pay) {}
  std::string game_type() const override { return "jackpot"; }
  std::string get_name() const override { return "Jackpot"; }
  std::string get_description() const override { return "Always pays the same."; }
  // Ignores the payload; the state carries only the type, the bet and phase Ready.
  games::GameState prepare_state(std::string_view, std::uint64_t bet) const override {
    return {"", "jackpot", {}, bet, games::GamePhase::Ready};
  }
  // Ignores the action and its payload and only marks the round Finished.
  std::expected<games::GameState, games::GameError> process_action(const games::GameState& s, std::string_view,
                                                                    std::optional<std::string_view>) const override {
    auto next = s;
    next.phase = games::GamePhase::Finished;
    return next;
  }
  // Reports the state's bet as the stake and pay_ as the winnings. At UINT64_MAX the core answers
  // Winnings out of range and books nothing.
  std::expected<games::GameResult, games::GameError> calculate_result(const games::GameState& s) const override {
    return games::GameResult{s.session_id, s.game_type, {}, s.bet, pay_};
  }

 private:
  std::uint64_t pay_;
};

// The state JSON after a reply's keyword.
std::string payload_of(const std::string& reply, std::string_view keyword) {
  // A missing keyword is recorded as a failure but does not stop the test. For "CRASH_START {...}"
  // and the 11-letter keyword, substr(12) returns the JSON. A reply no longer than the keyword
  // yields an empty string, which then fails to parse.
  EXPECT_TRUE(reply.starts_with(std::string(keyword) + " ")) << reply;
  return reply.size() > keyword.size() ? reply.substr(keyword.size() + 1) : "";
}

// A parse failure is recorded and a default state returned, so the caller's later checks fail
// instead of touching an empty optional.
crash::CrashState crash_state(const std::string& reply, std::string_view keyword) {
  auto state = crash::CrashState::from_json(payload_of(reply, keyword));
  EXPECT_TRUE(state) << reply;
  return state.value_or(crash::CrashState{});
}

// Same pattern as crash_state, with the keyword fixed to BLACKJACK_STATE.
blackjack::BlackjackState blackjack_state(const std::string& reply) {
  auto state = blackjack::BlackjackState::from_json(payload_of(reply, "BLACKJACK_STATE"));
  EXPECT_TRUE(state) << reply;
  return state.value_or(blackjack::BlackjackState{});
}

// A core on a fresh ledger file; ServerCoreLedgers runs a test on every
// ledger backend.
class ServerCoreTest : public ::testing::Test {
 protected:
  // backend() is virtual and SetUp runs on the fully built object, so the parameterised subclass's
  // backend is used. The ledger must exist before make_core opens a connection at its location.
  void SetUp() override {
    VB_USE_LEDGER(ledger_, backend());
    core_ = make_core();
  }
  // Plain fixture tests run on SQLite only.
  virtual const testing::LedgerBackend& backend() const { return testing::kSqliteLedger; }
  const database::Location& at() const { return ledger_.location(); }

  // Opens a connection to the fixture's ledger, creates the schema with init_db, and wraps it in a
  // core with bcrypt cost kTestCost, the fixture's clock and an error sink. Without a registry it
  // registers the four default games. A test passes its own registry, even an empty one, to change
  // what can be played.
  std::unique_ptr<ServerCore> make_core(std::optional<GameRegistry> registry = std::nullopt) {
    auto conn = database::Connection::open(at());
    EXPECT_TRUE(conn);
    EXPECT_TRUE(database::init_db(*conn));
    if (!registry) {
      registry.emplace();
      // Slots always shows kAllC and roulette always lands on 17. Blackjack and crash are pinned
      // per test with with_blackjack_deck and with_crash_uniform.
      registry->register_game(std::make_shared<games::SlotsGame>(games::SlotsGame::with_grid(kAllC)));
      registry->register_game(std::make_shared<games::RouletteGame>(games::RouletteGame::with_number(17)));
      registry->register_game(std::make_shared<games::BlackjackGame>());
      registry->register_game(std::make_shared<games::CrashGame>());
    }
    // Tests set and advance clock_ after this call and expect crash multipliers and retry
    // back-offs to follow. The sink keeps each error line with its trailing newline, for exact
    // comparison.
    return std::make_unique<ServerCore>(
        ServerCore::with_registry(std::move(*conn), std::move(*registry), kTestCost)
            .with_clock(std::make_shared<ManualClock>(clock_))
            .with_error_sink([this](std::string_view line) { errors_.emplace_back(line); }));
  }

  // send always speaks as login_. send_as lets a test hold several connections, each its own
  // Login, which AUTH updates in place.
  std::string send(const std::string& line) { return core_->handle_message(login_, line); }
  std::string send_as(Login& login, const std::string& line) { return core_->handle_message(login, line); }

  // Registers user with the password pw-<user> and logs in on a fresh Login. Later AUTH lines rely
  // on this pattern; alice, for example, logs in with pw-alice. A name that already exists shows
  // up here as a failed expectation.
  Login sign_up(const std::string& user) {
    Login login;
    EXPECT_EQ(send_as(login, "REGISTER " + user + " pw-" + user), "REGISTERED " + user);
    EXPECT_EQ(send_as(login, "AUTH " + user + " pw-" + user), "OK " + user);
    return login;
  }

  // Checks from outside the core that the user's books agree. On failure it prints balance,
  // reserved stakes and net of plays, so the mismatch can be traced.
  void expect_books_balance(const std::string& user) {
    LedgerView view(at());
    EXPECT_TRUE(view.books_balance(user)) << "balance " << view.balance(user) << ", reserved "
                                          << view.pending_stakes(user) << ", net " << view.net_of_plays(user);
  }

  testing::TestLedger ledger_;
  // The core reads time through the clock built from this one, so tests advance it here.
  ManualClock clock_;
  std::vector<std::string> errors_;
  // Declared after ledger_ and errors_, so core_ is destroyed before them: shutdown can still
  // reach the ledger and append to errors_ through the sink's captured this.
  std::unique_ptr<ServerCore> core_;
  // The default connection; it is empty until an AUTH succeeds, and tests check it both as a
  // boolean and against a name.
  Login login_;
};

class ServerCoreLedgers : public ServerCoreTest, public ::testing::WithParamInterface<testing::LedgerBackend> {
 protected:
  // The test parameter replaces SQLite as the backend SetUp builds the ledger on.
  const testing::LedgerBackend& backend() const override { return GetParam(); }
};

// ---------------------------------------------------------------------------
// Grammar and refusals that need no account

TEST_F(ServerCoreTest, AnswersRequestsThatNeedNoLogin) {
  // Only the first word is a command, and it is case-sensitive: ping and any unknown line are
  // echoed back unchanged, spacing included. Extra words after PING or GAME_LIST are ignored.
  // Format errors are reported before the missing login. GAME_LIST orders games by type.
  const std::pair<std::string, std::string> cases[] = {
      {"PING", "PONG"},
      {"PING and more words", "PONG"},
      {"ping", "ping"},
      {"", ""},
      {"HELLO  there\tfriend", "HELLO  there\tfriend"},
      {"GAME_LIST", "GAME_LIST blackjack:Blackjack,crash:Crash,roulette:Roulette,slots:Slots"},
      {"GAME_LIST please", "GAME_LIST blackjack:Blackjack,crash:Crash,roulette:Roulette,slots:Slots"},
      {"GAME_INFO slots", "GAME_INFO slots Slots 5 reels x 3 rows, 5 paylines. Match 3, 4 or 5 symbols from the left."},
      {"GAME_INFO", "ERROR Invalid GAME_INFO format. Usage: GAME_INFO <game_type>"},
      {"GAME_INFO slots now", "ERROR Invalid GAME_INFO format. Usage: GAME_INFO <game_type>"},
      {"GAME_INFO poker", "ERROR Unknown game type: poker"},
      {"INFO", "ERROR Not logged in"},
      {"AUTH alice", "ERROR Invalid AUTH format"},
      {"AUTH alice pass word", "ERROR Invalid AUTH format"},
      {"AUTH ghost pw", "ERROR User not found"},
      {"REGISTER alice", "ERROR Invalid REGISTER format"},
      {"REGISTER alice pass word", "ERROR Invalid REGISTER format"},
      {"PLAY_START slots", "ERROR Invalid PLAY_START format. Usage: PLAY_START <game_type> <bet_amount> [payload]"},
      {"PLAY_START slots 10 a b", "ERROR Invalid PLAY_START format. Usage: PLAY_START <game_type> <bet_amount> [payload]"},
      {"PLAY_START slots 10", "ERROR Not logged in"},
      {"PLAY_START poker 0", "ERROR Not logged in"},
      {"PLAY_START crash 10", "ERROR Not logged in"},
      {"PLAY_START blackjack 10", "ERROR Not logged in"},
      {"CRASH_CASHOUT", "ERROR Invalid CRASH_CASHOUT format. Usage: CRASH_CASHOUT <session>"},
      {"CRASH_FORFEIT a b", "ERROR Invalid CRASH_FORFEIT format. Usage: CRASH_FORFEIT <session>"},
      {"CRASH_CASHOUT abc", "ERROR Not logged in"},
      {"BLACKJACK_ACTION abc", "ERROR Invalid BLACKJACK_ACTION format. Usage: BLACKJACK_ACTION <session> <action>"},
      {"BLACKJACK_ACTION abc hit", "ERROR Not logged in"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(send(request), reply) << request;
  // None of these requests, including the failed AUTH, leaves the connection logged in.
  EXPECT_FALSE(login_);
}

TEST_F(ServerCoreTest, AnEmptyRegistryHasNoGames) {
  // With no games registered, GAME_LIST answers an error rather than an empty list.
  core_ = make_core(GameRegistry());
  EXPECT_EQ(send("GAME_LIST"), "ERROR No games available");
}

// ---------------------------------------------------------------------------
// Accounts

TEST_P(ServerCoreLedgers, RegistrationHashesAndLoginReplacesTheConnectionsUser) {
  EXPECT_EQ(send("REGISTER alice s3cret"), "REGISTERED alice");
  EXPECT_FALSE(login_);  // registering does not log in
  // Names are unique whatever password comes with them.
  EXPECT_EQ(send("REGISTER alice other"), "ERROR User already exists");
  EXPECT_EQ(send("REGISTER bob hunter2"), "REGISTERED bob");

  LedgerView view(at());
  const std::string stored = view.text("SELECT hashed_password FROM users WHERE username = ?1", "alice");
  // The prefix marks bcrypt's 2b variant at cost 04, matching kTestCost.
  EXPECT_TRUE(stored.starts_with("$2b$04$")) << stored;

  // A failed AUTH leaves the connection's user as it was.
  EXPECT_EQ(send("AUTH alice wrong"), "ERROR Invalid credentials");
  EXPECT_FALSE(login_);
  EXPECT_EQ(send("AUTH alice s3cret"), "OK alice");
  EXPECT_EQ(login_, "alice");
  const auto account = view.integer("SELECT account_id FROM users WHERE username = ?1", "alice");
  // A new account starts at 1000. The account id is read back from the ledger because the ledger
  // assigns it.
  EXPECT_EQ(send("INFO"), "INFO alice " + std::to_string(account) + " 1000");
  EXPECT_EQ(send("INFO extra words"), "INFO alice " + std::to_string(account) + " 1000");

  EXPECT_EQ(send("AUTH bob wrong"), "ERROR Invalid credentials");
  EXPECT_EQ(login_, "alice");
  // A successful AUTH as another user replaces the connection's user outright.
  EXPECT_EQ(send("AUTH bob hunter2"), "OK bob");
  EXPECT_EQ(login_, "bob");
}

TEST_P(ServerCoreLedgers, APasswordKeptInClearIsUpgradedToBcryptOnLogin) {
  LedgerView view(at());
  // A row written directly with its password as plain text, bypassing REGISTER.
  view.exec("INSERT INTO users (username, hashed_password, account_id, balance) VALUES ('old', 'secret', 7, 500)");
  const auto stored = [&] { return view.text("SELECT hashed_password FROM users WHERE username = 'old'"); };

  // Plain-text matching is exact: a prefix or an extension is refused, and refusals leave the row
  // untouched.
  EXPECT_EQ(send("AUTH old secre"), "ERROR Invalid credentials");
  EXPECT_EQ(send("AUTH old secrets"), "ERROR Invalid credentials");
  EXPECT_EQ(stored(), "secret");

  EXPECT_EQ(send("AUTH old secret"), "OK old");
  // The first successful plain-text login rewrites the row as a bcrypt hash at kTestCost.
  EXPECT_TRUE(stored().starts_with("$2b$04$")) << stored();
  EXPECT_EQ(send("INFO"), "INFO old 7 500");

  Login again;
  EXPECT_EQ(send_as(again, "AUTH old secret"), "OK old");  // now through bcrypt
  // After the upgrade, neither the hash prefix nor the full stored hash is accepted as a password.
  EXPECT_EQ(send_as(again, "AUTH old $2b$04$"), "ERROR Invalid credentials");
  EXPECT_EQ(send_as(again, "AUTH old " + stored()), "ERROR Invalid credentials");
  // The upgrade writes nothing to the error sink.
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ServerCoreTest, RegistrationRefusesNamesThatCouldDriveAConsole) {
  // Control and escape characters, a NUL byte, bytes that are not valid UTF-8, a non-printing
  // space and a name one character too long. Each is answered as a format error, just as a missing
  // name is.
  const std::string refused[] = {"\x1b[2J", "tab\tname", std::string("nul\0", 4), "\xc2\x9b", "\xff\xfe",
                                 std::string(33, 'a'), "no\xc2\xa0" "break"};
  for (const auto& name : refused) {
    EXPECT_EQ(send("REGISTER " + name + " pw"), "ERROR Invalid REGISTER format") << ::testing::PrintToString(name);
  }
  EXPECT_EQ(send("REGISTER  pw"), "ERROR Invalid REGISTER format");  // empty name
  // None of the refusals created a row.
  EXPECT_EQ(LedgerView(at()).integer("SELECT COUNT(*) FROM users"), 0);
  // 32 ASCII characters is the longest name accepted, and multi-byte UTF-8 letters and symbols
  // pass.
  EXPECT_EQ(send("REGISTER " + std::string(32, 'a') + " pw"), "REGISTERED " + std::string(32, 'a'));
  EXPECT_EQ(send("REGISTER J\xc3\xb6rg\xe2\x82\xac pw"), "REGISTERED J\xc3\xb6rg\xe2\x82\xac");

  // An account made before the rules keeps logging in under its old name.
  LedgerView(at()).exec(
      "INSERT INTO users (username, hashed_password, account_id, balance) VALUES (char(7) || 'old', 'pw', 9, 5)");
  // AUTH applies no name rules: the bell made by char(7) is sent raw and echoed back in the OK
  // reply.
  EXPECT_EQ(send("AUTH \aold pw"), "OK \aold");
}

TEST_P(ServerCoreLedgers, InfoReportsAnUnreadableAccount) {
  login_ = sign_up("alice");
  // A NULL account_id makes the user unreadable for INFO, which answers a generic error.
  LedgerView(at()).exec("UPDATE users SET account_id = NULL WHERE username = 'alice'");
  EXPECT_EQ(send("INFO"), "ERROR Error retrieving user info");
}

// ---------------------------------------------------------------------------
// One-step games

TEST_F(ServerCoreTest, PlayStartChecksInOrderAndMovesNoMoneyOnRefusal) {
  login_ = sign_up("alice");
  // Checks run in a fixed order. First the amount must be a positive whole number within int64:
  // poker 0 fails on the amount, poker 10 on the game name. Then the balance is checked, then
  // game-specific payload rules. 9223372036854775808 is one past INT64_MAX and is invalid, while
  // INT64_MAX parses and fails on balance. A bare sign or +-5 is refused. In roulette, a bet above
  // the slip's chip total of 10 is invalid, and one below it is answered as Insufficient balance.
  const std::pair<std::string, std::string> cases[] = {
      {"PLAY_START slots 0", "ERROR Invalid bet amount"},
      {"PLAY_START slots -5", "ERROR Invalid bet amount"},
      {"PLAY_START slots 9223372036854775808", "ERROR Invalid bet amount"},
      {"PLAY_START slots 1.5", "ERROR Invalid bet amount"},
      {"PLAY_START slots +", "ERROR Invalid bet amount"},
      {"PLAY_START slots +-5", "ERROR Invalid bet amount"},
      {"PLAY_START slots  ", "ERROR Invalid bet amount"},
      {"PLAY_START poker 0", "ERROR Invalid bet amount"},
      {"PLAY_START poker 10", "ERROR Unknown game type: poker"},
      {"PLAY_START slots 1001", "ERROR Insufficient balance"},
      {"PLAY_START slots 9223372036854775807", "ERROR Insufficient balance"},
      {"PLAY_START crash 10 now", "ERROR Crash uses CRASH_CASHOUT and CRASH_FORFEIT"},
      {"PLAY_START blackjack 10 now", "ERROR Blackjack uses BLACKJACK_ACTION"},
      {"PLAY_START roulette 10", "ERROR Missing roulette bets"},
      {std::string("PLAY_START roulette 20 ") + kStraight17, "ERROR Invalid bet amount"},
      {std::string("PLAY_START roulette 5 ") + kStraight17, "ERROR Insufficient balance"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(send(request), reply) << request;

  LedgerView view(at());
  // A balance corrupted below zero is refused before any stake is taken, and it is left as found.
  view.exec("UPDATE users SET balance = -1 WHERE username = 'alice'");
  EXPECT_EQ(send("PLAY_START slots 10"), "ERROR Invalid balance");
  EXPECT_EQ(view.plays("alice"), 0);
  EXPECT_EQ(view.balance("alice"), -1);
  EXPECT_EQ(core_->session_count(), 0u);
}

TEST_P(ServerCoreLedgers, SlotsSpinIsSettledRecordedAndReported) {
  login_ = sign_up("alice");
  // A single leading plus is accepted on the amount.
  const std::string reply = send("PLAY_START slots +10");
  const auto f = split(reply);
  // Nine fields: keyword, session id, winnings, bet, balance after, grid, win type, winning lines,
  // winning cells. 1690 = 1000 - 10 + 700.
  ASSERT_EQ(f.size(), 9u) << reply;
  EXPECT_EQ(f[0], "GAME_RESULT");
  EXPECT_TRUE(testing::is_session_id(f[1])) << f[1];
  EXPECT_EQ(std::vector<std::string>(f.begin() + 2, f.end()),
            (std::vector<std::string>{"700", "10", "1690", kAllC, "mega", "1,2,3,4,5",
                                      "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14"}));

  LedgerView view(at());
  // The stored play keeps the same result fields as JSON, and its balance_after matches the reply.
  EXPECT_EQ(view.text("SELECT details FROM plays WHERE session_id = ?1", f[1]),
            R"({"reels":"CCCCCCCCCCCCCCC","win_cells":"0,1,2,3,4,5,6,7,8,9,10,11,12,13,14",)"
            R"("win_lines":"1,2,3,4,5","win_type":"mega"})");
  EXPECT_EQ(view.integer("SELECT balance_after FROM plays WHERE session_id = ?1", f[1]), 1690);
  EXPECT_EQ(core_->balance("alice"), 1690);
  EXPECT_EQ(core_->play_count("alice"), 1u);
  // One-step games settle within the request and leave no session open.
  EXPECT_EQ(core_->session_count(), 0u);
  expect_books_balance("alice");
}

TEST_P(ServerCoreLedgers, RouletteSpinReportsNumberColourAndSlip) {
  login_ = sign_up("alice");
  // After the session id come winnings, bet, balance after, number, colour and the echoed slip.
  // The win pays 360 on 10, so 1000 - 10 + 360 = 1350; the losing slip then leaves 1340.
  const auto win = split(send(std::string("PLAY_START roulette 10 ") + kStraight17));
  ASSERT_EQ(win.size(), 8u);
  EXPECT_EQ(win[0], "ROULETTE_RESULT");
  EXPECT_EQ(std::vector<std::string>(win.begin() + 2, win.end()),
            (std::vector<std::string>{"360", "10", "1350", "17", "black", kStraight17}));

  const auto loss = split(send(std::string("PLAY_START roulette 10 ") + kStraight3));
  ASSERT_EQ(loss.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(loss.begin() + 2, loss.end()),
            (std::vector<std::string>{"0", "10", "1340", "17", "black", kStraight3}));
  EXPECT_EQ(core_->play_count("alice"), 2u);
  expect_books_balance("alice");
}

TEST_P(ServerCoreLedgers, GenericGamesReportMissingFieldsAndOversizedWinnings) {
  // Two passes, each on a fresh core over the same ledger, so the user names differ to avoid a
  // REGISTER clash. Paying 5 on 10 ends the reply with winnings 5, bet 10 and balance 995,
  // followed by the filler written for result fields the game left out. Paying UINT64_MAX is
  // refused: no stake is taken and no play is recorded.
  for (const auto& [pay, reply_tail] : {std::pair<std::uint64_t, std::string>{5, " 5 10 995   - -"},
                                        {UINT64_MAX, ""}}) {
    GameRegistry registry;
    registry.register_game(std::make_shared<FixedPayGame>(pay));
    core_ = make_core(registry);
    Login login = sign_up(pay == 5 ? "small" : "huge");
    const std::string reply = send_as(login, "PLAY_START jackpot 10");
    if (reply_tail.empty()) {
      EXPECT_EQ(reply, "ERROR Winnings out of range");
      EXPECT_EQ(core_->balance(*login), 1000);
      EXPECT_EQ(core_->play_count(*login), 0u);
    } else {
      EXPECT_TRUE(reply.starts_with("GAME_RESULT ")) << reply;
      EXPECT_TRUE(reply.ends_with(reply_tail)) << reply;
    }
    // Neither outcome leaves a session behind.
    EXPECT_EQ(core_->session_count(), 0u);
  }
}

TEST_P(ServerCoreLedgers, AFailedLedgerWriteRefusesThePlayAndTakesNothing) {
  login_ = sign_up("alice");
  LedgerView view(at());
  // From here the ledger rejects plays with this message, and the sink line quotes it after the
  // user's name.
  view.refuse_plays("disk full");
  EXPECT_EQ(send("PLAY_START slots 10"), "ERROR Failed to update balance");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Balance transaction failed for alice: disk full\n");
  // The whole play is undone, so the balance shows no stake taken.
  EXPECT_EQ(view.balance("alice"), 1000);
  EXPECT_EQ(core_->session_count(), 0u);
}

// ---------------------------------------------------------------------------
// Crash

TEST_P(ServerCoreLedgers, CrashCashOutInTimePaysTheCurrentMultiplier) {
  login_ = sign_up("alice");
  core_->with_crash_uniform(0.5);  // crash point 1.98
  // Starting from an arbitrary clock value shows the curve is timed from the round's own start.
  clock_.set(100.0);
  const auto started = crash_state(send("PLAY_START crash 100"), "CRASH_START");
  EXPECT_TRUE(testing::is_session_id(started.session_id));
  // A fresh round: 100 reserved from 1000, multiplier 1.0, crash point withheld, nothing won yet.
  EXPECT_EQ(started, (crash::CrashState{started.session_id, "running", 100, 900, 1.0, 100, std::nullopt, 0,
                                        "playing"}));
  LedgerView view(at());
  // The stake sits reserved in the ledger, and the books balance with it there.
  EXPECT_EQ(view.pending_stakes("alice"), 100);
  expect_books_balance("alice");

  // A user may have only one crash round at a time.
  EXPECT_EQ(send("PLAY_START crash 100"), "ERROR Crash round already in progress");

  clock_.advance(2.5);
  const double m = crash::multiplier_at_secs(2.5);
  const auto cashed = crash_state(send("CRASH_CASHOUT " + started.session_id), "CRASH_STATE");
  // 2.5 s gives about 1.41x, so floor(1.41 * 100) = 141 is paid. The balance becomes 900 + 141 =
  // 1041, and the crash point 1.98 is revealed.
  const auto payout = static_cast<std::uint64_t>(std::floor(m * 100));
  EXPECT_EQ(payout, 141u);
  EXPECT_EQ(cashed, (crash::CrashState{started.session_id, "cashed", 100, 900 + 141, m, payout, 1.98, payout,
                                       "cashed"}));
  // The cash-out settles the reservation, records the play with its winnings and closes the
  // session.
  EXPECT_EQ(view.pending("alice"), 0);
  EXPECT_EQ(view.integer("SELECT winnings FROM plays WHERE session_id = ?1", started.session_id), 141);
  EXPECT_EQ(core_->session_count(), 0u);
  expect_books_balance("alice");

  // A settled round's id is gone, so a repeated cash-out cannot pay twice.
  EXPECT_EQ(send("CRASH_CASHOUT " + started.session_id), "ERROR Session not found");
  EXPECT_TRUE(send("PLAY_START crash 100").starts_with("CRASH_START "));  // a new round may start
}

TEST_P(ServerCoreLedgers, ACashOutPaysTheFloorOfMultiplierTimesBet) {
  login_ = sign_up("alice");
  core_->with_crash_uniform(0.5);
  const auto round = crash_state(send("PLAY_START crash 10"), "CRASH_START");
  // At 2.28 s the multiplier is about 1.37. 1.37 * 10 = 13.7 is floored to 13, and 1000 - 10 + 13
  // = 1003.
  clock_.advance(2.28);
  const auto cashed = crash_state(send("CRASH_CASHOUT " + round.session_id), "CRASH_STATE");
  EXPECT_NEAR(cashed.multiplier, 1.37, 0.005);
  EXPECT_EQ(cashed.payout, 13u);  // 13.7, rounded down
  EXPECT_EQ(cashed.balance, 1003);
  EXPECT_EQ(LedgerView(at()).integer("SELECT winnings FROM plays WHERE session_id = ?1", round.session_id), 13);
}

TEST_P(ServerCoreLedgers, AStakeOfTheWholeBalanceIsAccepted) {
  login_ = sign_up("alice");
  // A stake of the entire balance leaves 0, in crash and in blackjack alike. bob's 16 against the
  // dealer's 17 keeps his hand open.
  EXPECT_EQ(crash_state(send("PLAY_START crash 1000"), "CRASH_START").balance, 0);
  Login bob = sign_up("bob");
  core_->with_blackjack_deck({"10S", "10H", "6D", "7C"});
  const auto hand = blackjack_state(send_as(bob, "PLAY_START blackjack 1000"));
  EXPECT_EQ(hand.phase, "player");
  EXPECT_EQ(hand.balance, 0);
}

TEST_P(ServerCoreLedgers, PollPushesABustAsSoonAsTheCurveReachesTheCrashPoint) {
  login_ = sign_up("alice");
  core_->with_crash_uniform(0.5);  // crash point 1.98
  crash_state(send("PLAY_START crash 100"), "CRASH_START");
  // Inverts exp(GROWTH_RATE * t) to get the moment the multiplier reaches 1.98. A poll 0.05 s
  // before it finds nothing, and one 0.05 s after finds the bust.
  const double reached = std::log(1.98) / crash::GROWTH_RATE;
  clock_.advance(reached - 0.05);
  EXPECT_TRUE(core_->poll(login_).empty());
  clock_.advance(0.1);
  EXPECT_EQ(core_->poll(login_).size(), 1u);
}

TEST_P(ServerCoreLedgers, CrashCashOutTooLateOrForfeitedLosesTheStake) {
  login_ = sign_up("alice");
  struct Case {
    double uniform;
    double wait;
    const char* verb;
    const char* phase;
    double multiplier;
  };
  // Each case sets its own uniform, starts a round and ends it with the verb after the wait. A
  // late cash-out and an instant crash report crashed at the crash point, while a forfeit reports
  // 1.0. Every case loses the 100 stake, pays 0 and reveals the crash point.
  const Case cases[] = {
      {0.5, 10.0, "CRASH_CASHOUT", "crashed", 1.98},  // the multiplier passed 1.98 long ago
      {0.0, 0.0, "CRASH_CASHOUT", "crashed", 1.0},    // an instant crash can't be beaten
      {0.5, 1.0, "CRASH_FORFEIT", "forfeit", 1.0},
  };
  // Running balance: each case takes 100, giving 900, 800 and 700.
  std::int64_t balance = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + std::string(" ") + c.phase);
    core_->with_crash_uniform(c.uniform);
    const auto started = crash_state(send("PLAY_START crash 100"), "CRASH_START");
    clock_.advance(c.wait);
    const auto ended = crash_state(send(std::string(c.verb) + " " + started.session_id), "CRASH_STATE");
    balance -= 100;
    EXPECT_EQ(ended.phase, c.phase);
    EXPECT_EQ(ended.result, c.phase);
    EXPECT_EQ(ended.payout, 0u);
    EXPECT_EQ(ended.multiplier, c.multiplier);
    EXPECT_EQ(ended.balance, balance);
    EXPECT_TRUE(ended.crash_point.has_value());
    expect_books_balance("alice");
  }
  EXPECT_EQ(core_->play_count("alice"), 3u);
  EXPECT_EQ(core_->session_count(), 0u);
}

TEST_P(ServerCoreLedgers, CrashRequestsCheckTheSessionAndTheBet) {
  login_ = sign_up("alice");
  Login bob = sign_up("bob");
  core_->with_blackjack_deck({"10S", "10H", "6D", "7C"});
  const auto hand = blackjack_state(send_as(bob, "PLAY_START blackjack 10"));
  const auto round = crash_state(send_as(bob, "PLAY_START crash 10"), "CRASH_START");

  // alice asks about bob's round: a known id owned by someone else is Invalid session, while an
  // unknown id is Session not found. Crash bets are checked like any other PLAY_START.
  const std::pair<std::string, std::string> cases[] = {
      {"CRASH_CASHOUT 00000000-0000-4000-8000-000000000000", "ERROR Session not found"},
      {"CRASH_CASHOUT " + round.session_id, "ERROR Invalid session"},  // bob's round
      {"CRASH_FORFEIT " + round.session_id, "ERROR Invalid session"},
      {"PLAY_START crash 0", "ERROR Invalid bet amount"},
      {"PLAY_START crash abc", "ERROR Invalid bet amount"},
      {"PLAY_START crash 1001", "ERROR Insufficient balance"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(send(request), reply) << request;
  // Even the owner gets Invalid session when the id names a blackjack hand rather than a crash
  // round.
  EXPECT_EQ(send_as(bob, "CRASH_CASHOUT " + hand.session_id), "ERROR Invalid session");  // not a crash round
  // No refusal touched a session: bob's hand and round remain, and alice's balance is whole.
  EXPECT_EQ(core_->session_count(), 2u);
  EXPECT_EQ(core_->balance("alice"), 1000);
}

TEST_P(ServerCoreLedgers, PollPushesOneBustAndThenNothing) {
  login_ = sign_up("alice");
  Login bob = sign_up("bob");
  core_->with_crash_uniform(0.5);
  const auto started = crash_state(send("PLAY_START crash 100"), "CRASH_START");
  // Polls while the curve is below the crash point push nothing.
  EXPECT_TRUE(core_->poll(login_).empty());

  clock_.advance(4.0);  // 1.74x: still rising
  EXPECT_TRUE(core_->poll(login_).empty());
  clock_.advance(2.0);  // 2.30x: past 1.98
  EXPECT_TRUE(core_->poll(bob).empty());  // only the owner's connection hears of it
  // An empty Login owns nothing and hears nothing.
  EXPECT_TRUE(core_->poll(Login{}).empty());
  const auto pushed = core_->poll(login_);
  ASSERT_EQ(pushed.size(), 1u);
  // The bust is pushed with the stake lost: balance 900, nothing paid, multiplier and crash point
  // both 1.98.
  EXPECT_EQ(crash_state(pushed[0], "CRASH_BUSTED"),
            (crash::CrashState{started.session_id, "crashed", 100, 900, 1.98, 198, 1.98, 0, "crashed"}));
  // The round is settled and closed, so later polls are empty.
  EXPECT_TRUE(core_->poll(login_).empty());
  EXPECT_EQ(core_->session_count(), 0u);
  EXPECT_EQ(core_->play_count("alice"), 1u);
  expect_books_balance("alice");
}


TEST_P(ServerCoreLedgers, ACashOutTheLedgerRefusesIsRetriedUntilTheWinningsLand) {
  login_ = sign_up("alice");
  LedgerView view(at());
  core_->with_crash_uniform(0.5);  // crash point 1.98
  const auto round = crash_state(send("PLAY_START crash 100"), "CRASH_START");
  // Refusing plays only after the start lets the reservation stand but makes the cash-out's
  // settlement fail.
  view.refuse_plays("io error");
  clock_.advance(2.5);  // 1.41x
  EXPECT_EQ(send("CRASH_CASHOUT " + round.session_id), "ERROR Failed to update balance");
  EXPECT_EQ(errors_, (std::vector<std::string>{"Crash settlement failed for alice: io error\n"}));

  // The outcome is kept and its stake stays reserved: nothing is lost yet.
  EXPECT_EQ(core_->session_count(), 1u);
  EXPECT_EQ(view.pending_stakes("alice"), 100);
  // The owed round still counts as in progress, so a new one cannot start.
  EXPECT_EQ(send("PLAY_START crash 100"), "ERROR Crash round already in progress");
  clock_.advance(60.0);
  EXPECT_TRUE(core_->poll(login_).empty());  // the round ended with the cash-out: no bust
  expect_books_balance("alice");

  view.allow_plays();
  clock_.advance(10.0);  // past any back-off
  EXPECT_TRUE(send("INFO").ends_with(" 1041")) << "the next request lands the 141 won";
  EXPECT_EQ(view.integer("SELECT winnings FROM plays WHERE session_id = ?1", round.session_id), 141);
  EXPECT_EQ(view.pending("alice"), 0);
  EXPECT_EQ(core_->session_count(), 0u);
  // The late landing is logged with the play and the amount: 141, from 1.41x on 100.
  EXPECT_EQ(errors_.back(), "Late settlement landed for alice: crash play " + round.session_id + ", winnings 141\n");
  expect_books_balance("alice");
}

TEST_F(ServerCoreTest, ACashOutOnAFullDiskIsRetriedFromPollUntilTheWinningsLand) {
  // Faults are selected before the core is built, so this core replaces the one made in SetUp.
  ledger_faults::select();
  core_ = make_core();  // its ledger now goes through the fault-injecting layer
  login_ = sign_up("alice");
  core_->with_crash_uniform(0.5);
  const auto round = crash_state(send("PLAY_START crash 100"), "CRASH_START");
  clock_.advance(2.5);
  // From here ledger writes fail as a full disk, so the cash-out is refused and its outcome kept.
  ledger_faults::fail_writes(1, ledger_faults::Fault::DiskFull, 1'000'000);
  EXPECT_EQ(send("CRASH_CASHOUT " + round.session_id), "ERROR Failed to update balance");
  for (int i = 0; i < 3; ++i) {
    // Each second of manual time lets poll retry the owed settlement, and each retry is refused
    // again.
    clock_.advance(1.0);
    EXPECT_TRUE(core_->poll(login_).empty());
  }
  const auto refused = ledger_faults::faults_injected();
  EXPECT_GE(refused, 4u);  // the cash-out and three retries
  LedgerView view(at());
  EXPECT_EQ(view.pending_stakes("alice"), 100);

  ledger_faults::clear();
  clock_.advance(10.0);
  EXPECT_TRUE(core_->poll(login_).empty());  // a cash-out is no bust: nothing to push
  // No new fault after clear(): the first retry lands.
  EXPECT_EQ(ledger_faults::faults_injected(), refused);
  EXPECT_EQ(view.integer("SELECT winnings FROM plays WHERE session_id = ?1", round.session_id), 141);
  EXPECT_TRUE(send("INFO").ends_with(" 1041"));
  expect_books_balance("alice");
}

TEST_P(ServerCoreLedgers, ABustTheLedgerRefusesIsRetriedByPollAndPushedOnceItLands) {
  login_ = sign_up("alice");
  Login bob = sign_up("bob");
  LedgerView view(at());
  core_->with_crash_uniform(0.5);
  const auto round = crash_state(send("PLAY_START crash 100"), "CRASH_START");
  // 6 s is about 2.28x, past the crash point, so the next poll tries to settle a bust while writes
  // are refused.
  clock_.advance(6.0);  // past 1.98
  view.refuse_plays("io error");
  EXPECT_TRUE(core_->poll(login_).empty());
  EXPECT_TRUE(core_->poll(login_).empty());  // ended, owed, not busted twice
  // The failure is logged once across both polls.
  EXPECT_EQ(errors_, (std::vector<std::string>{"Crash push settlement failed for alice: io error\n"}));

  // The owner's connection is gone; another connection's poll lands it.
  core_->disconnect(login_);
  // Disconnecting keeps the owed settlement, and the session stays until it lands.
  EXPECT_EQ(core_->session_count(), 1u);
  view.allow_plays();
  clock_.advance(10.0);
  // bob's poll lands alice's round but pushes nothing to bob.
  EXPECT_TRUE(core_->poll(bob).empty());
  EXPECT_EQ(core_->session_count(), 0u);
  EXPECT_EQ(view.pending("alice"), 0);
  EXPECT_EQ(view.plays("alice"), 1);
  expect_books_balance("alice");

  // Still connected, the owner is told of the bust at the next poll.
  core_->with_crash_uniform(0.5);
  // A second loss of 100, so the busted state shows 800. The push waits until the settlement
  // lands.
  const auto second = crash_state(send("PLAY_START crash 100"), "CRASH_START");
  clock_.advance(6.0);
  view.refuse_plays("io error");
  EXPECT_TRUE(core_->poll(login_).empty());
  view.allow_plays();
  clock_.advance(10.0);
  const auto pushed = core_->poll(login_);
  ASSERT_EQ(pushed.size(), 1u);
  const auto busted = crash_state(pushed[0], "CRASH_BUSTED");
  EXPECT_EQ(busted.session_id, second.session_id);
  EXPECT_EQ(busted.phase, "crashed");
  EXPECT_EQ(busted.balance, 800);
  // The bust is pushed only once.
  EXPECT_TRUE(core_->poll(login_).empty());
}

TEST_P(ServerCoreLedgers, AGracefulStopNamesEveryOutcomeStillOwed) {
  login_ = sign_up("alice");
  LedgerView view(at());
  core_->with_crash_uniform(0.5);
  const auto round = crash_state(send("PLAY_START crash 100"), "CRASH_START");
  view.refuse_plays("io error");
  clock_.advance(2.5);
  EXPECT_EQ(send("CRASH_CASHOUT " + round.session_id), "ERROR Failed to update balance");
  // Destroying the core with an outcome still owed writes a line naming the user, session, game
  // and winnings; the stake stays reserved in the ledger.
  core_.reset();
  EXPECT_EQ(errors_.back(), "Unsettled play left reserved: user alice, session " + round.session_id +
                                ", game crash, winnings 141\n");
  EXPECT_EQ(view.pending_stakes("alice"), 100);
}

// ---------------------------------------------------------------------------
// Blackjack

TEST_P(ServerCoreLedgers, ANaturalIsSettledInTheStartRequest) {
  login_ = sign_up("alice");
  // Cards go player, dealer, player, dealer: player AS KD, dealer KH 9C. A natural pays 25 on 10,
  // so 1000 - 10 + 25 = 1015, settled at once with no actions and no session left.
  core_->with_blackjack_deck({"AS", "KH", "KD", "9C"});
  const auto state = blackjack_state(send("PLAY_START blackjack 10"));
  EXPECT_EQ(state.phase, "done");
  EXPECT_EQ(state.result, "blackjack");
  EXPECT_EQ(state.player, (std::vector<std::string>{"AS", "KD"}));
  EXPECT_EQ(state.dealer, (std::vector<std::string>{"KH", "9C"}));
  EXPECT_EQ(state.winnings, 25u);
  EXPECT_EQ(state.balance, 1015);
  EXPECT_TRUE(state.actions.empty());
  EXPECT_EQ(core_->session_count(), 0u);
  LedgerView view(at());
  EXPECT_EQ(view.pending("alice"), 0);
  EXPECT_EQ(view.plays("alice"), 1);
  expect_books_balance("alice");
}

TEST_P(ServerCoreLedgers, HitThenStandSettlesTheHand) {
  login_ = sign_up("alice");
  // Player 10S 6D makes 16 against the dealer's 10H; the face-down 7C shows as ? and the dealer
  // total counts only 10. The hit draws 2C for 18. On stand the dealer keeps 17, so 9D stays in
  // the shoe.
  core_->with_blackjack_deck({"10S", "10H", "6D", "7C", "2C", "9D"});
  const auto dealt = blackjack_state(send("PLAY_START blackjack 10"));
  EXPECT_EQ(dealt.phase, "player");
  EXPECT_EQ(dealt.dealer, (std::vector<std::string>{"10H", "?"}));
  EXPECT_EQ(dealt.dealer_total, 10);
  EXPECT_EQ(dealt.balance, 990);
  // A user may have only one blackjack hand at a time.
  EXPECT_EQ(send("PLAY_START blackjack 10"), "ERROR Blackjack hand already in progress");
  expect_books_balance("alice");

  const auto hit = blackjack_state(send("BLACKJACK_ACTION " + dealt.session_id + " hit"));
  EXPECT_EQ(hit.player_total, 18);
  EXPECT_EQ(hit.actions, (std::vector<std::string>{"hit", "stand"}));
  // Hitting moves no money; only the stake of 10 is reserved.
  EXPECT_EQ(hit.balance, 990);
  EXPECT_EQ(send("BLACKJACK_ACTION " + dealt.session_id + " double"),
            "ERROR Double is only allowed on the first two cards");
  LedgerView view(at());
  EXPECT_EQ(view.pending_stakes("alice"), 10);  // the refused double took nothing

  const auto stood = blackjack_state(send("BLACKJACK_ACTION " + dealt.session_id + " stand"));
  EXPECT_EQ(stood.phase, "done");
  EXPECT_EQ(stood.result, "win");  // 18 against 17
  // A win returns 20 on 10: 990 + 20 = 1010, and the session closes.
  EXPECT_EQ(stood.winnings, 20u);
  EXPECT_EQ(stood.balance, 1010);
  EXPECT_EQ(core_->session_count(), 0u);
  EXPECT_EQ(send("BLACKJACK_ACTION " + dealt.session_id + " hit"), "ERROR Session not found");
  expect_books_balance("alice");
}

TEST_P(ServerCoreLedgers, DoubleTakesASecondStakeOrGivesItBack) {
  login_ = sign_up("alice");
  LedgerView view(at());

  // Player 5S 6D makes 11, doubles, draws 10D for 21 and beats 17. The stake becomes 20 and pays
  // 40, so 1000 - 20 + 40 = 1020; the recorded bet is the doubled one.
  core_->with_blackjack_deck({"5S", "10H", "6D", "7C", "10D"});
  const auto dealt = blackjack_state(send("PLAY_START blackjack 10"));
  const auto doubled = blackjack_state(send("BLACKJACK_ACTION " + dealt.session_id + " double"));
  EXPECT_EQ(doubled.bet, 20u);
  EXPECT_EQ(doubled.result, "win");
  EXPECT_EQ(doubled.winnings, 40u);
  EXPECT_EQ(doubled.balance, 1020);
  EXPECT_EQ(view.integer("SELECT bet_amount FROM plays WHERE session_id = ?1", dealt.session_id), 20);
  expect_books_balance("alice");

  // The hand cannot take its card: the second stake comes back.
  core_->with_blackjack_deck({"5S", "10H", "6D", "7C"});
  // With only four cards, the double has nothing to draw. The refusal returns the second 10,
  // leaving 1010 free and 10 reserved, and forfeit then closes the hand.
  const auto short_shoe = blackjack_state(send("PLAY_START blackjack 10"));
  EXPECT_EQ(send("BLACKJACK_ACTION " + short_shoe.session_id + " double"), "ERROR No cards left in the shoe");
  EXPECT_EQ(view.balance("alice"), 1010);
  EXPECT_EQ(view.pending_stakes("alice"), 10);
  EXPECT_EQ(send("BLACKJACK_ACTION " + short_shoe.session_id + " forfeit").substr(0, 16), "BLACKJACK_STATE ");

  // Not enough left for the second stake.
  core_->with_blackjack_deck({"5S", "10H", "6D", "7C", "10D"});
  // 600 from 1010 leaves 410, less than the 600 a double needs, so the double is refused and
  // nothing moves.
  const auto big = blackjack_state(send("PLAY_START blackjack 600"));
  EXPECT_EQ(big.balance, 410);
  EXPECT_EQ(send("BLACKJACK_ACTION " + big.session_id + " double"), "ERROR Insufficient balance");
  EXPECT_EQ(view.balance("alice"), 410);
  EXPECT_EQ(view.pending_stakes("alice"), 600);
  expect_books_balance("alice");
}

TEST_P(ServerCoreLedgers, ForfeitAndCancelGiveTheHandUp) {
  login_ = sign_up("alice");
  std::int64_t balance = 1000;
  // Either word gives up the stake of 10 and reveals the dealer's hole card 7C.
  for (const auto* action : {"forfeit", "cancel"}) {
    SCOPED_TRACE(action);
    core_->with_blackjack_deck({"10S", "10H", "6D", "7C"});
    const auto dealt = blackjack_state(send("PLAY_START blackjack 10"));
    const auto ended = blackjack_state(send("BLACKJACK_ACTION " + dealt.session_id + " " + action));
    balance -= 10;
    EXPECT_EQ(ended.phase, "done");
    EXPECT_EQ(ended.result, "forfeit");
    EXPECT_EQ(ended.winnings, 0u);
    EXPECT_EQ(ended.balance, balance);
    EXPECT_EQ(ended.dealer, (std::vector<std::string>{"10H", "7C"}));
    expect_books_balance("alice");
  }
  EXPECT_EQ(core_->session_count(), 0u);
  EXPECT_EQ(core_->play_count("alice"), 2u);
}

TEST_P(ServerCoreLedgers, BlackjackActionsCheckTheSessionAndTheAction) {
  login_ = sign_up("alice");
  Login bob = sign_up("bob");
  core_->with_blackjack_deck({"10S", "10H", "6D", "7C"});
  const auto mine = blackjack_state(send("PLAY_START blackjack 10"));
  const auto round = crash_state(send("PLAY_START crash 10"), "CRASH_START");
  // bob cannot act on alice's hand, and a crash round's id is not a hand. Actions are
  // case-sensitive, and split is not offered.
  EXPECT_EQ(send_as(bob, "BLACKJACK_ACTION " + mine.session_id + " stand"), "ERROR Invalid session");
  EXPECT_EQ(send("BLACKJACK_ACTION " + round.session_id + " stand"), "ERROR Invalid session");
  EXPECT_EQ(send("BLACKJACK_ACTION nope stand"), "ERROR Session not found");
  EXPECT_EQ(send("BLACKJACK_ACTION " + mine.session_id + " split"), "ERROR Unknown action");
  EXPECT_EQ(send("BLACKJACK_ACTION " + mine.session_id + " Stand"), "ERROR Unknown action");
  EXPECT_EQ(core_->session_count(), 2u);
}

TEST_P(ServerCoreLedgers, BlackjackEndsTheLedgerRefusesAreRetriedUntilTheyLand) {
  login_ = sign_up("alice");
  LedgerView view(at());
  core_->with_blackjack_deck({"10S", "10H", "KD", "7C"});  // 20 against 17
  const auto won = blackjack_state(send("PLAY_START blackjack 10"));
  view.refuse_plays("io error");
  // The stand is refused while its winnings are owed, and the open hand still blocks a new one.
  EXPECT_EQ(send("BLACKJACK_ACTION " + won.session_id + " stand"), "ERROR Failed to update balance");
  EXPECT_EQ(send("PLAY_START blackjack 10"), "ERROR Blackjack hand already in progress");
  core_->with_blackjack_deck({"AS", "KH", "KD", "9C"});
  crash_state(send("PLAY_START crash 10"), "CRASH_START");
  core_->disconnect(login_);  // the crash forfeit is refused too
  // Both failures are logged: the hand's settlement and the crash forfeit on disconnect. Each
  // session keeps its 10 reserved, 20 in all.
  EXPECT_EQ(errors_, (std::vector<std::string>{"Blackjack settlement failed for alice: io error\n",
                                               "Crash disconnect forfeit failed for alice: io error\n"}));
  EXPECT_EQ(core_->session_count(), 2u);
  EXPECT_EQ(view.pending_stakes("alice"), 20);
  expect_books_balance("alice");

  view.allow_plays();
  // Past the back-off, a request on a new connection logged in as alice lands both outcomes. The
  // 980 left free plus the hand's 20 gives 1000, and the crash stake is lost.
  clock_.advance(10.0);
  Login again;
  EXPECT_EQ(send_as(again, "AUTH alice pw-alice"), "OK alice");
  EXPECT_TRUE(send_as(again, "INFO").ends_with(" 1000")) << "the hand's 20 landed, the forfeit's 10 lost";
  EXPECT_EQ(view.integer("SELECT winnings FROM plays WHERE session_id = ?1", won.session_id), 20);
  EXPECT_EQ(view.pending("alice"), 0);
  EXPECT_EQ(core_->session_count(), 0u);
  expect_books_balance("alice");

  // A natural refused in the start request lands the same way.
  core_->with_blackjack_deck({"AS", "KH", "KD", "9C"});
  view.refuse_plays("io error");
  // The natural is dealt but its payout cannot be written.
  EXPECT_EQ(send_as(again, "PLAY_START blackjack 10"), "ERROR Failed to update balance");
  view.allow_plays();
  clock_.advance(10.0);
  // Once writes are allowed again, it lands: 1000 - 10 + 25 = 1015.
  EXPECT_TRUE(send_as(again, "INFO").ends_with(" 1015"));
  expect_books_balance("alice");
}

TEST_F(ServerCoreTest, ARefusedRefundAfterAFailedDoubleLandsBeforeTheHandsEnd) {
  login_ = sign_up("alice");
  LedgerView view(at());
  core_->with_blackjack_deck({"10S", "10H", "KD", "7C"});  // no card left to double with
  const auto dealt = blackjack_state(send("PLAY_START blackjack 10"));
  // The trigger rejects only updates that lower a pending stake, so taking the double's second
  // stake succeeds while handing it back fails.
  view.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON pending_plays WHEN NEW.bet_amount < OLD.bet_amount "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(send("BLACKJACK_ACTION " + dealt.session_id + " double"), "ERROR No cards left in the shoe");
  EXPECT_EQ(errors_, (std::vector<std::string>{"Blackjack refund failed for alice: disk full\n"}));
  // The refund is owed: 20 stays reserved though the hand plays for 10, and the books still
  // balance.
  EXPECT_EQ(view.pending_stakes("alice"), 20);
  expect_books_balance("alice");

  view.exec("DROP TRIGGER refuse");
  // The owed refund lands before the stand settles, so the hand pays 20 on its stake of 10 and
  // leaves 1010.
  const auto stood = blackjack_state(send("BLACKJACK_ACTION " + dealt.session_id + " stand"));
  EXPECT_EQ(stood.winnings, 20u);
  EXPECT_EQ(stood.balance, 1010);
  EXPECT_EQ(view.balance("alice"), 1010);
  EXPECT_EQ(view.pending("alice"), 0);
  expect_books_balance("alice");
}

// ---------------------------------------------------------------------------
// Connections and restarts

TEST_P(ServerCoreLedgers, DisconnectSettlesEveryOpenGameOfTheUser) {
  login_ = sign_up("alice");
  Login bob = sign_up("bob");
  core_->with_blackjack_deck({"10S", "10H", "6D", "7C"});
  blackjack_state(send("PLAY_START blackjack 50"));
  crash_state(send("PLAY_START crash 100"), "CRASH_START");
  crash_state(send_as(bob, "PLAY_START crash 100"), "CRASH_START");
  Login other_connection_of_alice = login_;

  // A Login with no user ends nothing.
  core_->disconnect(Login{});
  EXPECT_EQ(core_->session_count(), 3u);
  // Any Login naming alice ends all of her sessions, not only those started through it.
  core_->disconnect(other_connection_of_alice);
  EXPECT_EQ(core_->session_count(), 1u);  // only bob's round is left

  LedgerView view(at());
  // 1000 - 50 - 100 = 850: her open games are settled as losses.
  EXPECT_EQ(view.balance("alice"), 850);  // both stakes lost
  EXPECT_EQ(view.pending("alice"), 0);
  EXPECT_EQ(view.plays("alice"), 2);
  EXPECT_EQ(view.integer("SELECT SUM(winnings) FROM plays WHERE username = 'alice'"), 0);
  EXPECT_EQ(view.pending("bob"), 1);
  expect_books_balance("alice");
  expect_books_balance("bob");
  EXPECT_TRUE(errors_.empty());
}

TEST_P(ServerCoreLedgers, LoggingInAsSomeoneElseFirstEndsThePreviousUsersGames) {
  login_ = sign_up("alice");
  sign_up("bob");
  core_->with_blackjack_deck({"10S", "10H", "6D", "7C"});
  blackjack_state(send("PLAY_START blackjack 50"));
  core_->with_crash_uniform(0.5);
  crash_state(send("PLAY_START crash 100"), "CRASH_START");

  EXPECT_EQ(send("AUTH alice pw-alice"), "OK alice");  // the same user: her games go on
  EXPECT_EQ(send("AUTH bob wrong"), "ERROR Invalid credentials");
  EXPECT_EQ(core_->session_count(), 2u);
  // Logging in as another user first settles the previous user's open games as losses.
  EXPECT_EQ(send("AUTH bob pw-bob"), "OK bob");
  EXPECT_EQ(core_->session_count(), 0u);

  LedgerView view(at());
  EXPECT_EQ(view.pending("alice"), 0);
  EXPECT_EQ(view.balance("alice"), 850);
  expect_books_balance("alice");
  Login alice;
  EXPECT_EQ(send_as(alice, "AUTH alice pw-alice"), "OK alice");
  core_->with_blackjack_deck({"10S", "10H", "6D", "7C"});
  // alice can start a new hand afterwards.
  EXPECT_EQ(blackjack_state(send_as(alice, "PLAY_START blackjack 10")).phase, "player");
}

TEST_P(ServerCoreLedgers, RecoveryAfterARestartClosesOpenStakes) {
  login_ = sign_up("alice");
  core_->with_crash_uniform(0.5);
  const auto round = crash_state(send("PLAY_START crash 100"), "CRASH_START");
  core_.reset();  // the server stops with the round open

  // Called without a core, this settles each reservation left in the ledger as a loss and lists
  // it. The round's 100 is gone, leaving 900, and the play records the reason server_restart.
  const auto abandoned = ServerCore::recover_orphaned_reservations(at());
  ASSERT_TRUE(abandoned) << abandoned.error().message;
  ASSERT_EQ(abandoned->size(), 1u);
  EXPECT_EQ((*abandoned)[0].session_id, round.session_id);
  EXPECT_EQ((*abandoned)[0].username, "alice");
  EXPECT_EQ((*abandoned)[0].game_type, "crash");
  EXPECT_EQ((*abandoned)[0].bet, 100);

  LedgerView view(at());
  EXPECT_EQ(view.balance("alice"), 900);
  EXPECT_EQ(view.pending("alice"), 0);
  const std::string details = view.text("SELECT details FROM plays WHERE session_id = ?1", round.session_id);
  EXPECT_NE(details.find(R"("reason":"server_restart")"), std::string::npos) << details;
  expect_books_balance("alice");

  // A core opened afterwards sees the settled balance.
  auto restarted = ServerCore::open(at());
  ASSERT_TRUE(restarted);
  Login login;
  EXPECT_EQ(restarted->handle_message(login, "AUTH alice pw-alice"), "OK alice");
  EXPECT_TRUE(restarted->handle_message(login, "INFO").ends_with(" 900"));

  // A ledger path that does not exist yields an error.
  EXPECT_FALSE(ServerCore::recover_orphaned_reservations(ledger_.dir() / "missing" / "ledger.db"));
}

TEST_P(ServerCoreLedgers, TwoCoresShareOneLedger) {
  // A second core on the fixture's ledger. A Login made through it is honoured by the fixture's
  // core, since both read the same accounts.
  auto logins = ServerCore::open(at());
  ASSERT_TRUE(logins);
  Login login;
  EXPECT_EQ(logins->handle_message(login, "REGISTER carol pw"), "REGISTERED carol");
  EXPECT_EQ(logins->handle_message(login, "AUTH carol pw"), "OK carol");

  EXPECT_TRUE(send_as(login, "PLAY_START slots 10").starts_with("GAME_RESULT "));  // the game core
  // The spin played through the fixture's core shows at once in the other core's INFO as 1690.
  EXPECT_TRUE(logins->handle_message(login, "INFO").ends_with(" 1690"));
  EXPECT_EQ(logins->session_count(), 0u);
  expect_books_balance("carol");
}

TEST_P(ServerCoreLedgers, LoginsOnASecondCoreRunWhileTheFirstPlays) {
  // Another core on the same ledger, driven from a second thread while this thread plays fifteen
  // spins. Every reply on both sides must come out whole.
  auto logins = make_core();
  login_ = sign_up("alice");
  constexpr int kRounds = 15;
  std::vector<std::string> registered;
  // registered is written only by this thread until join, so reading it afterwards needs no lock.
  std::thread accounts([&] {
    Login login;
    for (int i = 0; i < kRounds; ++i) {
      const std::string user = "user" + std::to_string(i);
      registered.push_back(logins->handle_message(login, "REGISTER " + user + " pw"));
      // Logging in as alice on the other core leaves this core's alice connection playing.
      registered.push_back(logins->handle_message(login, "AUTH alice pw-alice"));
    }
  });
  int played = 0;
  for (int i = 0; i < kRounds; ++i) played += send("PLAY_START slots 10").starts_with("GAME_RESULT ") ? 1 : 0;
  accounts.join();

  EXPECT_EQ(played, kRounds);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(registered[2 * i], "REGISTERED user" + std::to_string(i));
    EXPECT_EQ(registered[2 * i + 1], "OK alice");
  }
  // Each of the fifteen spins is recorded exactly once.
  EXPECT_EQ(core_->play_count("alice"), static_cast<std::uint64_t>(kRounds));
  expect_books_balance("alice");
}

// Runs each TEST_P once per backend from ledger_backends, naming each run with
// ledger_backend_name.
INSTANTIATE_TEST_SUITE_P(Ledgers, ServerCoreLedgers, testing::ledger_backends(), testing::ledger_backend_name);

}  // namespace
}  // namespace vantor_bet::server::core
