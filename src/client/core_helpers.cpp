/*
 * UTF-8 aware text helpers for the client core: trimming and splitting at Unicode white space,
 * strict signed parsing, adding or removing one code point at the end of the input line, and small
 * builders for Effects lists. decode_at reads one code point at a time for is_space, so trim and
 * split_whitespace treat multibyte blanks such as U+3000 as space, while submit's own parsing
 * splits at the ASCII blank only.
 */
#include "client/core_helpers.hpp"

#include <charconv>
#include <utility>

#include "client/ui.hpp"

namespace vantor_bet::client::core::helpers {

namespace {

// Decodes the UTF-8 sequence starting at `pos`; an ill-formed byte reads as itself so that it
// never counts as white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    // E3 80 80 decodes as 0x3000 with length 3: 0x03, then (0x03<<6)|0 = 0xC0, then (0xC0<<6)|0 =
    // 0x3000.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len = 1;
    char32_t cp = b0;
    if (b0 >= 0xC0 && b0 < 0xE0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 < 0xF8) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return {b0, 1};
    }
    // A sequence cut short by the end of the string, or one with a byte that is not a continuation
    // byte, yields the lead byte alone with length 1.
    if (pos + len > s.size()) return {b0, 1};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return {b0, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

// Unicode White_Space: what users and servers may put around a word.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Byte length of the white space at the front of `s`.
std::size_t leading_space(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto [cp, len] = decode_at(s, pos);
        if (!is_space(cp)) break;
        pos += len;
    }
    // A byte count, so it can be used directly with substr.
    return pos;
}

std::string_view trim_start(std::string_view s) {
    return s.substr(leading_space(s));
}

}  // namespace

std::string_view trim(std::string_view s) {
    // "  ab  " becomes "ab  " here and then "ab" with end = 2; an input made only of white space
    // gives an empty view.
    s = trim_start(s);
    // Walk forward remembering where the last non-space character ended: UTF-8 cannot be
    // decoded backwards without re-synchronising anyway.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        auto [cp, len] = decode_at(s, pos);
        pos += len;
        if (!is_space(cp)) end = pos;
    }
    return s.substr(0, end);
}

// Runs of white space collapse, so no word is ever empty; each word is a view into s.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < s.size()) {
        auto [cp, len] = decode_at(s, pos);
        if (is_space(cp)) {
            if (word_start != std::string_view::npos) {
                words.push_back(s.substr(word_start, pos - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += len;
    }
    if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
    return words;
}

// "+5" gives 5 and "-5" gives -5, while "+-5", "++5", "5x", "" and out-of-range values give
// nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    // from_chars takes a '-' but not a '+': strip one '+' and then refuse any further sign.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

void append_utf8(std::string& out, char32_t cp) {
    // 0xE9 becomes C3 A9 and 0x3000 becomes E3 80 80.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Drops trailing continuation bytes and then their lead byte, removing one whole code point; an
// empty string is left as it is.
void pop_utf8(std::string& s) {
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty()) s.pop_back();
}

std::string safe(std::string_view server_text) {
    return ui::sanitize_server_text(server_text);
}

Effects one(Effect effect) {
    Effects effects;
    effects.push_back(std::move(effect));
    return effects;
}

// Returns `to` so that a caller can return the merged list directly.
Effects& append(Effects& to, Effects more) {
    for (auto& effect : more) to.push_back(std::move(effect));
    return to;
}

}  // namespace vantor_bet::client::core::helpers
