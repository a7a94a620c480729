// The `fair` command end to end inside the core, against a scripted server that draws slots
// spins from its seed pair, honestly or with one outcome changed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/core.hpp"
#include "client/fair_check.hpp"
#include "fair.hpp"

namespace vantor_bet::client::core {
namespace {

// Answers the client's protocol lines from a fixed seed pair. Each slots spin is drawn with
// fair::Stream from the seed, client seed "c0" and a nonce equal to the number of plays so far, so
// an honest spin is exactly what the checker re-derives.
class ScriptedServer {
  public:
    // When set, the spin with this nonce has reel character 4 swapped: 'S' becomes 'C' and
    // anything else becomes 'S', so that outcome always differs from the derived one.
    std::optional<std::uint64_t> lie_at;  // the nonce whose reels are changed
    bool reveal_other_seed = false;

    std::string answer(const std::string& line) {
        if (line == "INFO") return "INFO ann 7 1000";
        // The commitment, client seed "c0" and next nonce (plays so far), which the `fair` command
        // prints.
        if (line == "FAIR") return "FAIR " + fair::commitment(seed_) + " c0 " + std::to_string(plays_.size());
        if (line.starts_with("PLAY_START slots ")) return spin();
        if (line.starts_with("FAIR_ROTATE ")) {
            auto shown = seed_;
            // Flipping one bit of the first byte reveals a seed whose commitment differs from the
            // one FAIR gave.
            if (reveal_other_seed) shown[0] ^= 1;
            return "FAIR_REVEAL " + fair::to_hex(shown) + " c0 " + std::to_string(plays_.size()) + " " +
                   std::string(64, 'e');
        }
        // The offset is the last word of the request, and each page holds at most 100 plays. With
        // 101 plays, offset 0 returns 100 and offset 100 returns 1, which is why the rotation test
        // expects two pages.
        if (line.starts_with("FAIR_PLAYS ")) {
            const auto offset = std::stoul(line.substr(line.rfind(' ') + 1));
            nlohmann::json page = nlohmann::json::array();
            for (std::size_t n = offset; n < plays_.size() && n < offset + 100; ++n) {
                page.push_back({{"nonce", n}, {"session_id", plays_[n]}, {"game", "slots"}});
            }
            ++pages_asked;
            return "FAIR_PLAYS " + page.dump();
        }
        return "ERROR unexpected " + line;
    }

    int pages_asked = 0;

  private:
    std::string spin() {
        const std::uint64_t nonce = plays_.size();
        fair::Stream draws(seed_, "c0", nonce);
        std::string reels = fair::slots_reels(draws);
        if (lie_at == nonce) reels[4] = reels[4] == 'S' ? 'C' : 'S';
        plays_.push_back("s-" + std::to_string(nonce));
        return "GAME_RESULT " + plays_.back() + " 0 10 990 " + reels + " none - -";
    }

    // A fixed seed, so draws are the same on every run.
    fair::ServerSeed seed_ = *fair::server_seed_from_hex(std::string(64, '3'));
    std::vector<std::string> plays_;
};

// Carries out effects as the shell does: requests go to the scripted server, outcomes to a
// store, a reveal is checked against that store.
struct Shell {
    ScriptedServer server;
    std::vector<fair_check::Recorded> store;
    std::vector<std::string> printed;

    // Runs recursively: the reply to each Send goes to handle_reply, and the effects that produces
    // are run in turn. So one call finishes a whole request chain, such as rotate, reveal and the
    // pages of plays.
    void run(ClientCore& core, const Effects& effects) {
        for (const auto& effect : effects) {
            if (const auto* send = std::get_if<Send>(&effect)) {
                run(core, core.handle_reply(server.answer(send->line)));
            } else if (const auto* record = std::get_if<RecordOutcome>(&effect)) {
                store.push_back(record->play);
            } else if (const auto* reveal = std::get_if<VerifyFair>(&effect)) {
                // Verification compares the listed plays with every outcome stored earlier, so the
                // lie or a wrong seed is caught here.
                const auto seed = fair::server_seed_from_hex(reveal->server_seed_hex);
                const auto report = fair_check::verify(*seed, reveal->client_seed, reveal->listed, store);
                for (auto& line : fair_check::report_lines(report)) printed.push_back(line);
            } else if (const auto* print = std::get_if<Print>(&effect)) {
                printed.insert(printed.end(), print->lines.begin(), print->lines.end());
            }
        }
    }
    // Each character is fed as a key press and those effects are ignored; only Enter's effects are
    // run.
    void type(ClientCore& core, std::string_view line) {
        for (const char c : line) (void)core.handle_key(static_cast<KeyCode>(c));
        run(core, core.handle_key(key::Enter));
    }
    // Opens slots, presses space once per spin, then q to leave the game.
    void play_slots(ClientCore& core, int spins) {
        type(core, "play slots");
        for (int i = 0; i < spins; ++i) run(core, core.handle_key(' '));
        run(core, core.handle_key('q'));
    }
};

// A core already marked connected and logged in as "ann", the same name the scripted INFO reply
// uses.
ClientCore logged_in() {
    ClientCore core;
    core.set_connected(true);
    core.set_host_info("127.0.0.1:9", std::nullopt);
    core.set_logged_in("ann");
    return core;
}

// Matches the text as a substring of any printed line.
bool printed(const Shell& shell, std::string_view text) {
    for (const auto& line : shell.printed) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A bare `fair` prints the client seed and next nonce from the FAIR reply. Extra words and a
// 65-character seed are refused with the texts listed.
TEST(FairCommand, ShowsThePairAndRefusesBadUse) {
    ClientCore core = logged_in();
    Shell shell;
    shell.type(core, "fair");
    EXPECT_TRUE(printed(shell, "  client seed: c0"));
    EXPECT_TRUE(printed(shell, "  next nonce:  0"));
    const std::pair<std::string, std::string> refusals[] = {
        {"fair now", "Usage: fair [rotate [seed]]"},
        {"fair rotate a b", "Usage: fair [rotate [seed]]"},
        {"fair rotate " + std::string(65, 'x'), "A client seed is 1 to 64 printable ASCII characters"},
    };
    for (const auto& [line, reply] : refusals) {
        shell.printed.clear();
        shell.type(core, line);
        EXPECT_TRUE(printed(shell, reply)) << line;
    }
}

// 101 spins cross the 100-play page limit, so every play must be fetched over two pages and
// checked.
TEST(FairCommand, RotationChecksEveryPlaySeenOverSeveralPages) {
    ClientCore core = logged_in();
    Shell shell;
    shell.play_slots(core, 101);
    ASSERT_EQ(shell.store.size(), 101u);
    shell.type(core, "fair rotate");
    EXPECT_TRUE(printed(shell, "Verified 101 plays: 101 matched, 0 did not.")) << shell.printed.back();
    EXPECT_EQ(shell.server.pages_asked, 2);
}

// Only nonce 1 is changed, so s-1 is reported as a mismatch and the other two plays match.
TEST(FairCommand, AServerThatChangedOneOutcomeIsCaught) {
    ClientCore core = logged_in();
    Shell shell;
    shell.server.lie_at = 1;
    shell.play_slots(core, 3);
    shell.type(core, "fair rotate mine");
    EXPECT_TRUE(printed(shell, "Verified 3 plays: 2 matched, 1 did not."));
    EXPECT_TRUE(printed(shell, "MISMATCH slots s-1 (nonce 1)"));
}

// When the revealed seed fails its commitment, no per-play verification summary is printed at all.
TEST(FairCommand, ASeedThatIsNotTheCommittedOneIsCaught) {
    ClientCore core = logged_in();
    Shell shell;
    shell.server.reveal_other_seed = true;
    shell.play_slots(core, 2);
    shell.type(core, "fair rotate");
    EXPECT_TRUE(printed(shell, "is not the one committed to"));
    EXPECT_FALSE(printed(shell, "Verified"));
}

}  // namespace
}  // namespace vantor_bet::client::core
