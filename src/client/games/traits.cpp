/*
 * Text helpers shared by the game boards: whitespace trimming and splitting, strict decimal
 * reading, UTF-8 character splitting, centring by characters and joining board lines.
 * read_unsigned and read_signed both build on read_digits, which accepts digits only. chars()
 * drives centred() and the boards' length checks, and board() passes every line through the
 * server-text sanitizer before joining.
 */
#include "client/games/traits.hpp"

#include <limits>

#include "client/ui.hpp"
#include "protocol.hpp"

namespace vantor_bet::client::games::text {

namespace {

// Tests the six C-locale whitespace characters directly, so the result does not depend on the
// locale.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Digits only, at least one, fitting 64 bits.
std::optional<std::uint64_t> read_digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying: with max 18446744073709551615, the value 1844674407370955161
        // takes digit 5 (giving max) but not 6, since (max - 6) / 10 is 1844674407370955160.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Runs of whitespace separate the pieces; leading, trailing or repeated whitespace never yields an
// empty piece.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
    // One '+' only: "+5" reads 5, while "++5" and "-5" fail.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return read_digits(s);
}

std::optional<std::int64_t> read_signed(std::string_view s) {
    bool negative = false;
    // Takes one sign at most; "-0" reads as 0.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const auto magnitude = read_digits(s);
    if (!magnitude) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > max + 1) return std::nullopt;
        // -(max + 1) does not fit the positive side; go through max first.
        return *magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

std::vector<std::string_view> chars(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto step = protocol::decode_utf8_step(s);
        // A zero step length still advances one byte, so the loop always ends and an undecodable
        // byte becomes its own piece.
        const std::size_t n = step.length == 0 ? 1 : step.length;
        out.push_back(s.substr(0, n));
        s.remove_prefix(n);
    }
    return out;
}

// Width is counted in characters. Text as wide or wider comes back whole, not cut, and odd padding
// puts the extra space on the right: "12" at width 5 gives " 12  ".
std::string centred(std::string_view s, std::size_t width) {
    const std::size_t len = chars(s).size();
    if (len >= width) return std::string(s);
    const std::size_t pad = width - len;
    const std::size_t left = pad / 2;
    std::string out(left, ' ');
    out += s;
    out.append(pad - left, ' ');
    return out;
}

std::string board(std::span<const std::string> lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Lines are joined with CRLF and no trailing break, and each one first passes through
        // ui::sanitize_server_text.
        if (i > 0) out += "\r\n";
        out += ui::sanitize_server_text(lines[i]);
    }
    return out;
}

}  // namespace vantor_bet::client::games::text
