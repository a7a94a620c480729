// Line framing against a plain model of it: however the bytes are cut into
// pushes, the lines that come out are the input split on LF, one CR dropped
// before each LF, decoded leniently; the rest comes out of take_rest.
//
// Input: byte 0 = n (low 4 bits), then n chunk sizes used in turn, then the
// stream itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol.hpp"

namespace {

using vantor_bet::protocol::decode_lossy;
using vantor_bet::protocol::decode_utf8_step;
using vantor_bet::protocol::LineBuffer;

std::string drop_cr(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return decode_lossy(s);
}

// The lines the framing must produce, and what take_rest must give after.
std::vector<std::string> model_lines(std::string_view stream, std::optional<std::string>& rest) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = stream.find('\n', start)) != std::string_view::npos; start = lf + 1)
        lines.push_back(drop_cr(stream.substr(start, lf - start)));
    if (start < stream.size()) rest = drop_cr(stream.substr(start));
    return lines;
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        auto step = decode_utf8_step(s);
        if (!step.valid) return false;
        s.remove_prefix(step.length);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vb_fuzz::Steering steer(vb_fuzz::as_text(data, size));
    std::vector<std::size_t> chunks(steer.byte() & 0x0F);
    for (auto& c : chunks) c = steer.byte();
    std::string_view stream = steer.rest();

    std::optional<std::string> expected_rest;
    std::vector<std::string> expected = model_lines(stream, expected_rest);

    LineBuffer buffer;
    std::vector<std::string> got;
    std::size_t held = 0;
    std::string_view left = stream;
    for (std::size_t i = 0; !left.empty(); ++i) {
        std::size_t n = chunks.empty()
                            ? left.size()
                            : std::clamp<std::size_t>(chunks[i % chunks.size()], 1, left.size());
        auto piece = left.substr(0, n);
        left.remove_prefix(n);
        if (i % 2 == 0) {
            buffer.push(piece);
        } else {
            buffer.push(
                std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        }
        held += n;
        while (auto line = buffer.next_line()) {
            got.push_back(*line);
            held = buffer.size();
        }
        VB_FUZZ_CHECK(buffer.size() == held, "size %zu, expected %zu", buffer.size(), held);
    }
    VB_FUZZ_CHECK(got.size() == expected.size(), "%zu lines, expected %zu", got.size(),
                  expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        VB_FUZZ_CHECK(got[i] == expected[i], "line %zu differs", i);
        VB_FUZZ_CHECK(valid_utf8(got[i]), "line %zu is not valid UTF-8", i);
    }
    auto rest = buffer.take_rest();
    VB_FUZZ_CHECK(rest == expected_rest, "take_rest differs");
    VB_FUZZ_CHECK(buffer.empty() && !buffer.take_rest(), "buffer not empty after take_rest");
    VB_FUZZ_CHECK(decode_lossy(decode_lossy(stream)) == decode_lossy(stream),
                  "lenient decoding is not idempotent");
    return 0;
}
