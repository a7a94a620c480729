// The `fair` command: the seed pair shown, and a rotation followed by the check of every outcome
// seen under the revealed pair.
//
//   fair                 -> "FAIR"                      -> the pair printed
//   fair rotate [seed]   -> "FAIR" (the commitment about to be revealed)
//                        -> "FAIR_ROTATE {seed}"        -> the reveal checked against it
//                        -> "FAIR_PLAYS {commitment} {offset}", page after page
//                        -> VerifyFair for the shell, which holds the recorded outcomes
#include "client/core.hpp"

#include <openssl/rand.h>

#include <array>
#include <utility>

#include "client/core_helpers.hpp"
#include "fair.hpp"

namespace vantor_bet::client::core {

using helpers::one;
using helpers::safe;
using helpers::split_whitespace;
using helpers::trim;

namespace {

// A page holding kPlaysPerPage or more plays means another may follow; a shorter one ends the
// listing, so 250 plays take pages at offsets 0, 100 and 200.
constexpr std::size_t kPlaysPerPage = 100;

// 16 random hex digits, as the server gives a new account.
std::string random_client_seed() {
    std::array<std::uint8_t, 8> bytes{};
    // When the random source fails, an empty seed is returned instead of a partial one.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    return fair::to_hex(bytes);
}

}  // namespace

// Drives the seed-pair exchanges. command sets pending_, and for a rotation it also sets
// rotation_; reply picks the next step from the pending kind, and rotation_ carries the seeds and
// plays across the replies until VerifyFair is produced. Any refusal or unexpected reply resets
// rotation_ and so ends the sequence.
struct ClientCore::Fair {
    static Effects command(ClientCore& core, std::string_view args) {
        const auto words = split_whitespace(args);
        const bool rotate = !words.empty() && words[0] == "rotate";
        // "fair" takes no words and "fair rotate" at most one seed; "fair x" has one word against
        // the limit of 0 and gets the usage line.
        if (words.size() > (rotate ? 2u : 0u)) return print_line("Usage: fair [rotate [seed]]");
        if (!core.connected_) return print_line("Not connected. Use 'connect <ip>:<port>' first.");
        if (!core.user_) return print_line("Not logged in. Use 'login' first.");
        if (!rotate) {
            core.pending_ = PendingReply::FairShow;
            return one(Send{"FAIR"});
        }
        std::string seed = words.size() == 2 ? std::string(words[1]) : random_client_seed();
        if (!fair::is_valid_client_seed(seed)) {
            return print_line("A client seed is 1 to 64 printable ASCII characters without blanks.");
        }
        // Only the new seed is known at this point; a plain FAIR comes first to learn the
        // commitment that the reveal must match.
        core.rotation_ = Rotation{std::move(seed), {}, {}, {}, {}};
        core.pending_ = PendingReply::FairBeforeRotate;
        return one(Send{"FAIR"});
    }

    static Effects reply(ClientCore& core, PendingReply kind, std::string_view line) {
        const auto words = split_whitespace(line);
        // An empty reply or one starting with ERROR counts as a refusal.
        const bool refused = words.empty() || words[0] == "ERROR";
        if (kind == PendingReply::FairShow) {
            // Expects exactly "FAIR <commitment> <client seed> <nonce>"; anything else is shown as
            // sent, after sanitising.
            if (words.size() != 4 || words[0] != "FAIR") return print_line(safe(trim(line)));
            return one(Print{{"Seed pair:", "  commitment:  " + safe(words[1]),
                              "  client seed: " + safe(words[2]),
                              "  next nonce:  " + safe(words[3])}});
        }
        // Also covers a reply that arrives with no rotation in progress.
        if (!core.rotation_ || refused) {
            core.rotation_.reset();
            return print_line(safe(trim(line)));
        }
        switch (kind) {
            case PendingReply::FairBeforeRotate:
                return before_rotate(core, words, line);
            case PendingReply::FairRotate:
                return revealed(core, words, line);
            default:
                // Reached for FairPlays and any other kind routed here.
                return plays(core, line);
        }
    }

    static Effects before_rotate(ClientCore& core, const std::vector<std::string_view>& words,
                                 std::string_view line) {
        // Keeps the commitment of the current pair, then asks for the rotation with the new client
        // seed.
        if (words.size() != 4 || words[0] != "FAIR") return give_up(core, line);
        core.rotation_->commitment = std::string(words[1]);
        core.pending_ = PendingReply::FairRotate;
        return one(Send{"FAIR_ROTATE " + core.rotation_->new_client_seed});
    }

    static Effects revealed(ClientCore& core, const std::vector<std::string_view>& words,
                            std::string_view line) {
        // The word order is FAIR_REVEAL, server seed, client seed, play count and new commitment.
        if (words.size() != 5 || words[0] != "FAIR_REVEAL") return give_up(core, line);
        Rotation& r = *core.rotation_;
        const auto seed = fair::server_seed_from_hex(words[1]);
        // The revealed seed must decode and hash to the commitment recorded before the rotation;
        // the commitment is copied first because r refers into rotation_, which is about to be
        // reset.
        if (!seed || fair::commitment(*seed) != r.commitment) {
            const std::string commitment = r.commitment;
            core.rotation_.reset();
            return one(Print{{"MISMATCH The revealed server seed " + safe(words[1]) +
                                  " is not the one committed to (" + safe(commitment) +
                                  "): no outcome under it can be trusted."}});
        }
        r.server_seed_hex = std::string(words[1]);
        r.client_seed = std::string(words[2]);
        Effects effects{Print{{"Seed pair revealed: server seed " + r.server_seed_hex +
                                   ", client seed " + safe(r.client_seed) + ", " +
                                   safe(words[3]) + " plays.",
                               "New seed pair: commitment " + safe(words[4]) +
                                   ", client seed " + safe(r.new_client_seed) + "."}}};
        core.pending_ = PendingReply::FairPlays;
        // Listing begins at offset 0 under the old commitment.
        effects.push_back(Send{"FAIR_PLAYS " + r.commitment + " 0"});
        return effects;
    }

    static Effects plays(ClientCore& core, std::string_view line) {
        line = trim(line);
        if (!line.starts_with("FAIR_PLAYS ")) return give_up(core, line);
        auto page = fair_check::parse_listed(line.substr(std::string_view("FAIR_PLAYS ").size()));
        if (!page) return give_up(core, line);
        Rotation& r = *core.rotation_;
        const bool full = page->size() >= kPlaysPerPage;
        // Pages accumulate, and the size so far becomes the offset of the next request: after two
        // full pages it is 200.
        r.listed.insert(r.listed.end(), std::make_move_iterator(page->begin()),
                        std::make_move_iterator(page->end()));
        if (full) {
            core.pending_ = PendingReply::FairPlays;
            return one(Send{"FAIR_PLAYS " + r.commitment + " " + std::to_string(r.listed.size())});
        }
        // Moved out before the reset because r refers into rotation_.
        Rotation done = std::move(r);
        core.rotation_.reset();
        return one(VerifyFair{std::move(done.server_seed_hex), std::move(done.client_seed),
                              std::move(done.listed)});
    }

    static Effects give_up(ClientCore& core, std::string_view line) {
        // Any malformed step ends the whole rotation check.
        core.rotation_.reset();
        return print_line("Seed rotation stopped: unexpected reply " + safe(trim(line)));
    }
};

Effects ClientCore::fair_command(std::string_view args) { return Fair::command(*this, args); }

// kind is the pending reply that this line answers.
Effects ClientCore::fair_reply(PendingReply kind, std::string_view line) {
    return Fair::reply(*this, kind, line);
}

}  // namespace vantor_bet::client::core
