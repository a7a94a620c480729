// The store side of provably fair play: outcomes shown are recorded under the host and user, and
// checked against a revealed seed pair.
#include "client/repl.hpp"

#include <string>
#include <vector>

#include "client/fair_store.hpp"
#include "fair.hpp"

namespace vantor_bet::bin::client::repl {

namespace fair_store = vantor_bet::client::fair_store;

void ClientState::record_outcome(const fair_check::Recorded& play) {
    const auto& host = core_.host();
    const auto& user = core_.user();
    if (!host || !user) return;
    // A lost record only shrinks what a later check can cover; the game goes on.
    (void)fair_store::record(db_, *host, *user, play);
}

void ClientState::verify_fair(const core::VerifyFair& reveal) {
    const auto& host = core_.host();
    const auto& user = core_.user();
    const auto seed = vantor_bet::fair::server_seed_from_hex(reveal.server_seed_hex);
    if (!host || !user || !seed) return;
    const auto recorded = fair_store::pending(db_, *host, *user);
    if (!recorded) {
        print_above_board({"Could not read the recorded outcomes: " + recorded.error().message});
        return;
    }
    const auto report = fair_check::verify(*seed, reveal.client_seed, reveal.listed, *recorded);
    print_above_board(fair_check::report_lines(report));
    (void)fair_store::forget(db_, *host, *user, *recorded);
}

}  // namespace vantor_bet::bin::client::repl
