// The client's readers of game replies, on lines a hostile server could send:
// no fault, every error text safe to print, and what a parser accepts stays
// within what the boards can draw. A line the shell treats as pushed is read
// as a crash line, not refused as an unexpected reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/core.hpp"
#include "client/games/response.hpp"
#include "client/games/traits.hpp"
#include "fuzz_check.hpp"

namespace {

namespace games = vantor_bet::client::games;

template <class Result>
void check_error(const Result& r, const char* parser) {
    if (r) return;
    VB_FUZZ_CHECK(!r.error().empty(), "%s: empty error text", parser);
    VB_FUZZ_CHECK(!vb_fuzz::has_terminal_control(r.error()), "%s: control character in error text",
                  parser);
}

bool is_token(std::string_view s) {
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return false;
    }
    return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line = vb_fuzz::as_text(data, size);

    auto spin = games::parse_spin_response(line);
    check_error(spin, "spin");
    if (spin) {
        auto reels = games::text::chars(spin->reels).size();
        VB_FUZZ_CHECK(reels == 3 || reels == 15, "%zu reels accepted", reels);
    }

    auto roulette = games::parse_roulette_response(line);
    check_error(roulette, "roulette");
    if (roulette) {
        VB_FUZZ_CHECK(roulette->number <= 36, "number %u accepted", roulette->number);
        const auto& c = roulette->color;
        VB_FUZZ_CHECK(c == "red" || c == "green" || c == "black", "colour accepted");
    }

    auto blackjack = games::parse_blackjack_response(line);
    check_error(blackjack, "blackjack");
    if (blackjack)
        VB_FUZZ_CHECK(is_token(blackjack->session_id) || blackjack->session_id.empty(),
                      "blackjack session id that would split a request line");

    auto crash = games::parse_crash_response(line);
    check_error(crash, "crash");
    if (crash)
        VB_FUZZ_CHECK(is_token(crash->session_id) || crash->session_id.empty(),
                      "crash session id that would split a request line");

    // A pushed line with nothing after the keyword is refused either way; the
    // message it gets does not matter.
    auto payload = line.substr(std::min(line.find("CRASH_BUSTED "), line.size()));
    bool has_payload = payload.find_first_not_of(" \t\n\v\f\r", 13) != std::string_view::npos;
    if (vantor_bet::client::core::ClientCore::is_async(line) && !crash && has_payload)
        VB_FUZZ_CHECK(!crash.error().starts_with("Unexpected server response"),
                      "a pushed line the crash reader does not recognise");
    return 0;
}
