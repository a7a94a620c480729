// The terminal's key decoder on arbitrary input bytes. However the bytes
// arrive (one read or many), the same keys come out; once no more bytes are
// due, everything pending is decoded, so no byte is ever stuck; and a
// character key never carries a control character into the command line.
//
// Input: byte 0 = n (low 3 bits), then n read sizes used in turn, then the
// bytes the terminal sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "client/terminal.hpp"
#include "fuzz_check.hpp"

namespace {

using vantor_bet::bin::client::terminal::Key;
using vantor_bet::bin::client::terminal::KeyDecoder;
using vantor_bet::bin::client::terminal::KeyEvent;

void drain(KeyDecoder& d, bool at_end, std::vector<KeyEvent>& out) {
    while (auto ev = d.next(at_end)) out.push_back(*ev);
}

void check_event(const KeyEvent& ev) {
    if (ev.key != Key::Char) return;
    char32_t c = ev.ch;
    VB_FUZZ_CHECK(c >= 0x20 && c != 0x7F && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF),
                  "character key U+%04X", static_cast<unsigned>(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vb_fuzz::Steering steer(vb_fuzz::as_text(data, size));
    std::vector<std::size_t> reads(steer.byte() & 0x07);
    for (auto& r : reads) r = steer.byte();
    std::string_view bytes = steer.rest();

    // All at once.
    std::vector<KeyEvent> whole;
    KeyDecoder one;
    one.feed(bytes);
    drain(one, false, whole);
    drain(one, true, whole);
    VB_FUZZ_CHECK(!one.has_pending_bytes(), "bytes left after the end");

    // In pieces, keys taken after every read.
    std::vector<KeyEvent> pieces;
    KeyDecoder many;
    std::string_view left = bytes;
    for (std::size_t i = 0; !left.empty(); ++i) {
        std::size_t n =
            reads.empty() ? 1 : std::clamp<std::size_t>(reads[i % reads.size()], 1, left.size());
        many.feed(left.substr(0, n));
        left.remove_prefix(n);
        drain(many, false, pieces);
    }
    drain(many, true, pieces);
    VB_FUZZ_CHECK(!many.has_pending_bytes(), "bytes left after the end");

    VB_FUZZ_CHECK(whole.size() == pieces.size(), "%zu keys in one read, %zu in pieces",
                  whole.size(), pieces.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        VB_FUZZ_CHECK(whole[i] == pieces[i], "key %zu differs when read in pieces", i);
        check_event(whole[i]);
    }
    return 0;
}
