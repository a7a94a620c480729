// The provably fair requests through the real engine and ledger: every
// outcome a player is shown can be recomputed from the revealed seed.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "blackjack.hpp"
#include "crash.hpp"
#include "fair.hpp"
#include "server/core.hpp"
#include "server/games/crash.hpp"
#include "server/test_support.hpp"
#include "test_paths.hpp"

namespace vantor_bet::server::core {
namespace {

using games::ManualClock;
using testing::TempDir;
using testing::split;

// One chip of 10 on the outside "red" bet, sent as the JSON tail of a PLAY_START roulette request.
constexpr const char* kRed = R"({"chips":[{"target":{"bet":"outside","kind":"red"},"amount":10}]})";

// The reply's leading keyword is dropped and the rest is parsed with exceptions off. Bad text
// gives a discarded value, which the callers' is_object or is_array checks then catch. If there is
// no blank, find returns npos and npos + 1 wraps to 0, so the whole reply is parsed.
nlohmann::json json_after(const std::string& reply) {
  return nlohmann::json::parse(reply.substr(reply.find(' ') + 1), nullptr, false);
}

// SHA-256 by Python's hashlib: the commitment's independent check.
std::string sha256_by_python(const std::string& hex) {
  // The hex goes unquoted onto the shell line, so it must be plain hex digits. Python hashes the
  // decoded bytes, not the hex text, so the result matches a commitment taken over the raw seed.
  const std::string command =
      "python3 -c 'import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest())' " + hex;
  std::string out;
  // If the pipe cannot be opened, the result stays empty and the caller's comparison fails instead
  // of crashing.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines from print are already stripped, so the result compares directly with a bare
  // 64-digit commitment.
  return out;
}

// The verification script the README shows, run as a player would run it.
std::map<std::string, std::string> readme_script(const std::filesystem::path& dir, const std::string& seed,
                                                 const std::string& client_seed, std::uint64_t nonce) {
  // The README is read from the source tree, not the build tree, so the test checks the script
  // players actually see.
  std::ifstream readme(vantor_bet::test::source_dir() / "README.md");
  const std::string text((std::istreambuf_iterator<char>(readme)), {});
  const auto section = text.find("## Provably fair");
  // Takes the first python fence after the heading. A missing heading gives npos, and find from
  // npos also gives npos, so the checks below catch both cases.
  const auto start = text.find("```python\n", section);
  const auto end = text.find("\n```", start + 1);
  EXPECT_NE(section, std::string::npos);
  EXPECT_NE(start, std::string::npos);
  // An empty map makes the caller's count-guarded comparisons fail rather than throw.
  if (start == std::string::npos || end == std::string::npos) return {};
  const auto script = dir / "verify.py";
  // start + 10 skips the 10-character "```python\n" opener. The length end - start - 9 stops at
  // end + 1, so the script keeps its final newline.
  std::ofstream(script) << text.substr(start + 10, end - start - 9);
  std::map<std::string, std::string> out;
  const std::string command =
      "python3 " + script.string() + " " + seed + " '" + client_seed + "' " + std::to_string(nonce);
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
      std::string line = chunk.data();
      if (!line.empty() && line.back() == '\n') line.pop_back();
      const auto blank = line.find(' ');
      // Each output line is split at its first blank into a key and a value. Lines without a blank
      // are dropped.
      if (blank != std::string::npos) out[line.substr(0, blank)] = line.substr(blank + 1);
    }
    // A nonzero exit status fails the test and prints the exact command so it can be rerun by
    // hand.
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  return out;
}

// Each test gets a fresh ledger file in its own temp directory. The core runs on a manual clock so
// crash rounds never move on their own, and every line sent to the error sink is collected for the
// final check.
class FairRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = database::Connection::open(file_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(database::init_db(*conn));
    core_ = std::make_unique<ServerCore>(
        ServerCore::with_registry(std::move(*conn), games::GameRegistry::with_defaults(), 4)
            .with_clock(std::make_shared<ManualClock>(clock_))
            .with_error_sink([this](std::string_view line) { errors_.emplace_back(line); }));
    // Alice is registered and authenticated before every test, so each test starts with a
    // logged-in player and an unused seed pair.
    alice_ = sign_up("alice");
  }

  Login sign_up(const std::string& user) {
    Login login;
    // Both steps are checked inside sign_up, so a failed login surfaces here and not as a
    // confusing reply later on.
    EXPECT_EQ(send(login, "REGISTER " + user + " pw"), "REGISTERED " + user);
    EXPECT_EQ(send(login, "AUTH " + user + " pw"), "OK " + user);
    return login;
  }
  std::string send(Login& login, const std::string& line) { return core_->handle_message(login, line); }

  TempDir dir_;
  // Members are built in declaration order, so dir_ exists before this initializer uses it.
  std::filesystem::path file_ = dir_ / "ledger.db";
  ManualClock clock_;
  std::vector<std::string> errors_;
  // core_ is declared after errors_ and is destroyed first, so the sink's captured this never
  // writes into a destroyed vector.
  std::unique_ptr<ServerCore> core_;
  Login alice_;
};

TEST_F(FairRequestsTest, EveryGamesOutcomeIsRecomputedFromTheRevealedSeed) {
  // A FAIR reply has four fields: the keyword, the 64-hex commitment, the client seed, and the
  // next nonce.
  const auto before = split(send(alice_, "FAIR"));
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[0], "FAIR");
  const std::string commitment = before[1];
  EXPECT_EQ(commitment.size(), 64u);
  EXPECT_EQ(before[2].size(), 16u) << "a new account's client seed is 16 hex digits";
  EXPECT_EQ(before[3], "0");

  // nonce -> (game, session id, what the player was shown)
  struct Shown {
    std::string game, session_id;
    nlohmann::json outcome;
  };
  std::vector<Shown> shown;
  const auto roulette = split(send(alice_, std::string("PLAY_START roulette 10 ") + kRed));
  ASSERT_EQ(roulette[0], "ROULETTE_RESULT");
  // Roulette's shown pocket (field 5) is stored as a JSON number and slots' reels as a string.
  // Each then compares with what the fair:: function for that game returns.
  shown.push_back({"roulette", roulette[1], std::stoi(roulette[5])});
  const auto slots = split(send(alice_, "PLAY_START slots 10"));
  ASSERT_EQ(slots[0], "GAME_RESULT");
  shown.push_back({"slots", slots[1], slots[5]});

  const std::string deal = send(alice_, "PLAY_START blackjack 10");
  const auto hand = json_after(deal);
  ASSERT_TRUE(hand.is_object()) << deal;
  // Only the cards the player sees are kept: the first player card, the dealer's up card, and the
  // second player card. These are shoe[0], shoe[1] and shoe[2]; the hole card is hidden.
  shown.push_back({"blackjack", hand["session_id"], {hand["player"][0], hand["dealer"][0], hand["player"][1]}});
  // A natural settles on the deal, so the rotate refusal is tested only when the hand is still
  // open.
  if (hand["phase"] == "player") {
    // The cards to come are drawn already: no reveal until the hand is over.
    EXPECT_EQ(send(alice_, "FAIR_ROTATE next"),
              "ERROR Finish the open blackjack hand or crash round before rotating seeds");
    const auto stood = json_after(send(alice_, "BLACKJACK_ACTION " + hand["session_id"].get<std::string>() + " stand"));
    EXPECT_EQ(stood["phase"], "done");
  }

  const auto round = json_after(send(alice_, "PLAY_START crash 10"));
  ASSERT_TRUE(round.is_object());
  const std::string round_id = round["session_id"];
  EXPECT_EQ(send(alice_, "FAIR_ROTATE next"), "ERROR Finish the open blackjack hand or crash round before rotating seeds");
  // The refused rotation left the commitment and client seed as they were. The nonce is 4 because
  // the four plays used nonces 0 to 3.
  EXPECT_EQ(send(alice_, "FAIR"), "FAIR " + commitment + " " + before[2] + " 4") << "the refusal changed nothing";
  // Forfeiting is the only way the crash round ends here, because the manual clock never moves. It
  // also reveals crash_point.
  const auto ended = json_after(send(alice_, "CRASH_FORFEIT " + round_id));
  ASSERT_TRUE(ended.contains("crash_point"));
  shown.push_back({"crash", round_id, ended["crash_point"]});

  // The reveal has five fields: the keyword, the old server seed, the old client seed, the number
  // of plays (4), and the new commitment.
  const auto reveal = split(send(alice_, "FAIR_ROTATE next-seed"));
  ASSERT_EQ(reveal.size(), 5u);
  EXPECT_EQ(reveal[0], "FAIR_REVEAL");
  EXPECT_EQ(sha256_by_python(reveal[1]), commitment) << "the revealed seed is the committed one";
  EXPECT_EQ(reveal[2], before[2]);
  EXPECT_EQ(reveal[3], "4");
  EXPECT_NE(reveal[4], commitment);
  // The new pair starts at nonce 0 under the client seed given in the rotation.
  EXPECT_EQ(send(alice_, "FAIR"), "FAIR " + reveal[4] + " next-seed 0");

  // The old commitment names the revealed pair. Offset 0 lists its plays, and there are fewer than
  // one page of them.
  const auto listed = json_after(send(alice_, "FAIR_PLAYS " + commitment + " 0"));
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), shown.size());
  const auto seed = fair::server_seed_from_hex(reveal[1]);
  ASSERT_TRUE(seed);
  for (std::size_t nonce = 0; nonce < shown.size(); ++nonce) {
    SCOPED_TRACE(shown[nonce].game);
    EXPECT_EQ(listed[nonce], (nlohmann::json{{"nonce", nonce}, {"session_id", shown[nonce].session_id},
                                             {"game", shown[nonce].game}}));
    // Each play's outcome is recomputed from the revealed seed, the client seed and that play's
    // nonce alone. Because of this, the list order must match nonce order.
    fair::Stream draws(*seed, reveal[2], nonce);
    const std::string& game = shown[nonce].game;
    nlohmann::json expected;
    if (game == "roulette") expected = fair::roulette_pocket(draws);
    if (game == "slots") expected = fair::slots_reels(draws);
    if (game == "crash") expected = fair::crash_point(draws);
    if (game == "blackjack") {
      const auto shoe = fair::blackjack_shoe(draws);
      expected = {shoe[0], shoe[1], shoe[2]};  // player, dealer, player
    }
    EXPECT_EQ(shown[nonce].outcome, expected);
  }

  // The README's script gives the same roulette number and crash point.
  const auto roulette_check = readme_script(dir_.path(), reveal[1], reveal[2], 0);
  // The count guard keeps at() from throwing. A missing key compares as "" and fails.
  EXPECT_EQ(roulette_check.count("commitment") ? roulette_check.at("commitment") : "", commitment);
  EXPECT_EQ(roulette_check.count("roulette") ? roulette_check.at("roulette") : "", shown[0].outcome.dump());
  // Nonce 3 is the crash play, pushed fourth into shown.
  const auto crash_check = readme_script(dir_.path(), reveal[1], reveal[2], 3);
  ASSERT_TRUE(crash_check.count("crash"));
  EXPECT_EQ(std::stod(crash_check.at("crash")), shown[3].outcome.get<double>());
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FairRequestsTest, PlaysArePagedInNonceOrder) {
  std::vector<std::string> sessions;
  // 101 plays are one more than a full page of 100.
  for (int i = 0; i < 101; ++i) sessions.push_back(split(send(alice_, "PLAY_START slots 1"))[1]);
  const std::string commitment = split(send(alice_, "FAIR"))[1];
  // The fourth reveal field is the play count.
  ASSERT_EQ(split(send(alice_, "FAIR_ROTATE s"))[3], "101");

  const auto first = json_after(send(alice_, "FAIR_PLAYS " + commitment + " 0"));
  const auto second = json_after(send(alice_, "FAIR_PLAYS " + commitment + " 100"));
  ASSERT_EQ(first.size(), 100u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[99]["nonce"], 99);
  EXPECT_EQ(first[99]["session_id"], sessions[99]);
  EXPECT_EQ(second[0]["nonce"], 100);
  // An offset past the end, including 2^64 - 1, gives an empty list rather than an error or a
  // wrapped offset.
  EXPECT_EQ(send(alice_, "FAIR_PLAYS " + commitment + " 101"), "FAIR_PLAYS []");
  EXPECT_EQ(send(alice_, "FAIR_PLAYS " + commitment + " 18446744073709551615"), "FAIR_PLAYS []");
}

TEST_F(FairRequestsTest, BadRequestsAreRefusedAndChangeNothing) {
  Login bob = sign_up("bob");
  const std::string bobs_old = split(send(bob, "FAIR"))[1];
  // Bob's old pair is revealed, but it is his. Alice asking for it must look the same as asking
  // for an unknown pair.
  ASSERT_EQ(split(send(bob, "FAIR_ROTATE b"))[0], "FAIR_REVEAL");
  const std::string alices = send(alice_, "FAIR");
  const std::string current = split(alices)[1];
  Login nobody;

  // "FAIR_ROTATE " with a trailing blank parses as an empty seed and so fails seed validation,
  // while "FAIR_ROTATE" alone is a format error. 18446744073709551616 is 2^64, one past the
  // largest offset accepted above. The last seed case uses bytes outside printable ASCII.
  const std::pair<std::string, std::string> cases[] = {
      {"FAIR now", "ERROR Invalid FAIR format. Usage: FAIR"},
      {"FAIR_ROTATE", "ERROR Invalid FAIR_ROTATE format. Usage: FAIR_ROTATE <client_seed>"},
      {"FAIR_ROTATE a b", "ERROR Invalid FAIR_ROTATE format. Usage: FAIR_ROTATE <client_seed>"},
      {"FAIR_ROTATE ", "ERROR Invalid client seed: 1 to 64 printable ASCII characters without blanks"},
      {"FAIR_ROTATE " + std::string(65, 'x'),
       "ERROR Invalid client seed: 1 to 64 printable ASCII characters without blanks"},
      {"FAIR_ROTATE tab\there", "ERROR Invalid client seed: 1 to 64 printable ASCII characters without blanks"},
      {"FAIR_ROTATE caf\xc3\xa9", "ERROR Invalid client seed: 1 to 64 printable ASCII characters without blanks"},
      {"FAIR_PLAYS " + current, "ERROR Invalid FAIR_PLAYS format. Usage: FAIR_PLAYS <commitment> <offset>"},
      {"FAIR_PLAYS " + current + " 0", "ERROR Unknown or unrevealed seed pair"},  // not revealed yet
      {"FAIR_PLAYS " + bobs_old + " 0", "ERROR Unknown or unrevealed seed pair"},  // someone else's
      {"FAIR_PLAYS " + std::string(64, '0') + " 0", "ERROR Unknown or unrevealed seed pair"},
      {"FAIR_PLAYS " + current + " -1", "ERROR Invalid offset"},
      {"FAIR_PLAYS " + current + " x", "ERROR Invalid offset"},
      {"FAIR_PLAYS " + current + " 18446744073709551616", "ERROR Invalid offset"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(send(alice_, request), reply) << request;
  for (const char* request : {"FAIR", "FAIR_ROTATE x", "FAIR_PLAYS x 0"}) {
    // The login check comes before any parsing, so even a malformed FAIR_PLAYS gets "Not logged
    // in".
    EXPECT_EQ(send(nobody, request), "ERROR Not logged in") << request;
  }
  // None of the refused requests rotated a seed or used up a nonce.
  EXPECT_EQ(send(alice_, "FAIR"), alices);
}

}  // namespace
}  // namespace vantor_bet::server::core
