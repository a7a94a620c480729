// Helpers shared by the parts of the client core: Unicode-aware trimming and splitting of typed
// lines and server replies, strict number parsing, the UTF-8 editing of the command line, and
// building effect lists. Not part of the core's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core.hpp"

namespace vantor_bet::client::core::helpers {

// `s` without the Unicode White_Space at either end.
[[nodiscard]] std::string_view trim(std::string_view s);

// Words separated by runs of Unicode White_Space.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view s);

// A signed decimal: an optional '+' or '-', then one or more digits, no overflow.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view s);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Drops the last whole UTF-8 sequence of a line built from typed characters.
void pop_utf8(std::string& s);

// Server text on its way to the screen, with its control characters defused.
[[nodiscard]] std::string safe(std::string_view server_text);

// A list holding one effect.
[[nodiscard]] Effects one(Effect effect);
// Moves `more` to the end of `to`.
Effects& append(Effects& to, Effects more);

}  // namespace vantor_bet::client::core::helpers
