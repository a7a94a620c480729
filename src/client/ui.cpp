/*
 * Builds the client's screen texts and measures how many terminal columns and lines a text takes.
 * Widths come from decoding UTF-8 one step at a time with protocol::decode_utf8_step and
 * classifying each code point through two sorted range tables. trim uses the same decoder with a
 * Unicode white-space test, and parse_bet_arg and record_history both call it.
 * sanitize_server_text replaces control characters and ill-formed input with U+FFFD; the remaining
 * functions format fixed messages from the command table and the values given.
 */
#include "client/ui.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "protocol.hpp"

namespace vantor_bet::client::ui {

namespace {

using protocol::decode_utf8_step;

constexpr char32_t kReplacement = 0xFFFD;

// An inclusive code point range; each table of these must stay sorted and disjoint for in_table's
// binary search.
struct Range {
  char32_t first;
  char32_t last;
};

// Zero-width: combining marks, zero-width spaces and joiners, variation
// selectors, the byte-order mark and the emoji skin-tone modifiers. Checked
// before the wide table (the modifiers sit inside an emoji block).
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},  {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF},
};

// Two columns: Hangul Jamo, CJK, Hangul syllables, compatibility ideographs,
// vertical and fullwidth forms, and the common emoji blocks.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0xA4CF},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF},
    {0x20000, 0x3FFFD},
};

// Example: 0x1F3FC finds {0x1F3FB, 0x1F3FF} in kZeroWidth, which starts at or below it, so it is
// zero-width. 0x1F400 finds no range there, then lands in {0x1F300, 0x1F64F} of kWide, so its
// width is 2.
template <std::size_t N>
bool in_table(const Range (&table)[N], char32_t cp) {
  // Tables are sorted and disjoint: find the first range ending at or after cp.
  const auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                                   [](const Range& r, char32_t c) { return r.last < c; });
  return it != std::end(table) && it->first <= cp;
}

std::size_t char_width(char32_t cp) {
  // C0 controls and DEL take no column. No table range starts below U+0300, so the lookups are
  // skipped there.
  if (cp < 0x20 || cp == 0x7F) return 0;
  if (cp < 0x300) return 1;
  if (in_table(kZeroWidth, cp)) return 0;
  if (in_table(kWide, cp)) return 2;
  return 1;
}

// Unicode White_Space, so a bet or command typed with a no-break space or an
// ideographic space around it still reads as intended.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Unlike text::trim, this drops Unicode white space too; invalid UTF-8 at either end stops
// trimming at that point.
std::string_view trim(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    const auto step = decode_utf8_step(text);
    if (!step.valid || !is_white_space(step.code_point)) break;
    text.remove_prefix(step.length);
  }
  // Trailing: back up to the start of the last character (at most 3
  // continuation bytes), decode it, and drop it if it is white space.
  while (!text.empty()) {
    // Example: a trailing no-break space (bytes C2 A0) backs start up from A0 to C2, decodes
    // U+00A0 of length 2 ending exactly at the end, and removes both bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto step = decode_utf8_step(text.substr(start));
    // A decoded character that does not reach the text's end means stray continuation bytes, so
    // trimming stops.
    if (!step.valid || start + step.length != text.size() || !is_white_space(step.code_point)) {
      break;
    }
    text.remove_suffix(step.length);
  }
  return text;
}

}  // namespace

std::vector<std::string> help_lines() {
  std::vector<std::string> lines;
  lines.reserve(COMMAND_HELP.size() + 1);
  lines.emplace_back("Available commands:");
  for (const auto& c : COMMAND_HELP) {
    // Usage is left-aligned in 28 columns so the descriptions line up.
    lines.push_back(fmt::format("  {:<28} - {}", c.usage, c.description));
  }
  return lines;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  names.reserve(COMMAND_HELP.size());
  for (const auto& c : COMMAND_HELP) names.emplace_back(c.name);
  return names;
}

std::vector<std::string> host_lines(std::span<const HostEntry> hosts) {
  if (hosts.empty()) return {"No remembered hosts."};

  struct Group {
    std::string addresses;
    const std::optional<std::string>* fingerprint;
  };
  std::vector<Group> groups;
  // Keys are views into the fingerprints inside `hosts`, and Group keeps a pointer to the entry's
  // optional. Both are valid only while `hosts` is, and the returned lines copy the text out.
  std::unordered_map<std::string_view, std::size_t> by_fingerprint;
  for (const auto& [address, fingerprint] : hosts) {
    if (fingerprint) {
      // Example: (a, F), (b, none), (c, F) gives group "a, c" with F and group "b" with no
      // fingerprint. An address without a fingerprint never joins a group.
      const auto [it, inserted] = by_fingerprint.try_emplace(*fingerprint, groups.size());
      if (!inserted) {
        groups[it->second].addresses += ", " + address;
        continue;
      }
    }
    groups.push_back({address, &fingerprint});
  }

  std::vector<std::string> lines;
  lines.reserve(1 + 2 * groups.size());
  lines.emplace_back("Remembered hosts:");
  for (const auto& g : groups) {
    lines.push_back("  " + g.addresses);
    lines.push_back(*g.fingerprint ? "  fingerprint: " + **g.fingerprint : "  (no fingerprint)");
  }
  return lines;
}

std::vector<std::string> completion_lines(std::span<const std::string> candidates,
                                          std::size_t width) {
  std::vector<std::string> lines{"Possible completions:"};
  std::string current;
  for (const auto& c : candidates) {
    if (!current.empty()) {
      // Lengths are in bytes, and the joining blank counts. Example at width 10: "alpha" and
      // "beta" make 10 and share a line, while "gamma" would make 16 and starts the next line.
      if (current.size() + 1 + c.size() > width) {
        lines.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(' ');
      }
    }
    current += c;
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::vector<std::string> first_contact_lines(std::string_view address,
                                             std::string_view fingerprint) {
  return {
      fmt::format("First contact with {}: trusting a new certificate.", address),
      fmt::format("Fingerprint: {}", fingerprint),
      "Future connections must present the same certificate key.",
  };
}

std::string format_pong(std::chrono::nanoseconds elapsed) {
  // A negative duration shows as 0.0ms. Whole seconds and the remainder are converted separately,
  // then joined. Example: 12,345,678 ns gives 12.345678 ms, printed as "Pong (12.3ms)".
  const auto total = std::max<std::chrono::nanoseconds::rep>(elapsed.count(), 0);
  const auto seconds = static_cast<double>(total / 1'000'000'000);
  const auto nanos = static_cast<double>(total % 1'000'000'000);
  const double ms = (seconds + nanos / 1e9) * 1000.0;
  return fmt::format("Pong ({:.1f}ms)", ms);
}

std::expected<std::uint64_t, std::string> parse_bet_arg(std::string_view text) {
  auto invalid = [&] { return std::unexpected(fmt::format("Invalid bet: {}", text)); };
  // Trimming is Unicode-aware, so no-break and ideographic spaces around the number are dropped.
  // Only one '+' is allowed, and '-' fails the digit test.
  std::string_view digits = trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();

  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return invalid();
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Rejects before value * 10 + d could exceed 2^64 - 1. Example: after 1844674407370955161,
    // digit 6 meets (max - 6) / 10 = 1844674407370955160, so 18446744073709551616 is invalid.
    if (value > (kMax - d) / 10) return invalid();
    value = value * 10 + d;
  }
  // Zero and any value under MIN_BET parse but are refused with the minimum message.
  if (value < MIN_BET) return std::unexpected(std::string("Bet must be at least 10 Kr"));
  return value;
}

void record_history(std::vector<std::string>& history, std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return;
  // Only an immediate repeat is skipped; an older equal entry is kept. The stored text is the
  // trimmed one.
  if (!history.empty() && history.back() == trimmed) return;
  history.emplace_back(trimmed);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = decode_utf8_step(text.substr(pos));
    pos += step.length;
    // Example: ESC [ 3 1 m followed by r e d. The '[' starts a sequence, the digits lie below
    // 0x40, and 'm' ends it, so only the three letters count.
    if (step.code_point != 0x1B) {
      width += char_width(step.code_point);
      continue;
    }
    // An escape and what it introduces take no columns: a control sequence
    // (ESC [ ... final byte 0x40-0x7E), or else the one character after ESC.
    if (pos >= text.size()) break;
    const auto next = decode_utf8_step(text.substr(pos));
    pos += next.length;
    if (next.code_point != '[') continue;
    while (pos < text.size()) {
      const auto c = decode_utf8_step(text.substr(pos));
      pos += c.length;
      if (c.code_point >= 0x40 && c.code_point <= 0x7E) break;
    }
  }
  return width;
}

std::size_t visual_line_count(std::span<const std::string> lines, std::size_t width) {
  const std::size_t w = width == 0 ? 1 : width;
  std::size_t count = 0;
  for (const auto& line : lines) {
    const std::size_t cols = display_width(line);
    // Ceiling of cols / w, with a minimum of one. Example: 81 columns at width 80 take 2 lines,
    // while 80 columns take 1.
    count += cols == 0 ? 1 : cols / w + (cols % w != 0 ? 1 : 0);
  }
  return count;
}

std::uint16_t lines_to_move_up(std::size_t height) {
  if (height == 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::size_t>(height - 1, 65535));
}

std::uint16_t input_cursor_column(std::size_t a, std::size_t b) {
  constexpr std::size_t kMax = 65535;
  // Comparing b with kMax - a avoids computing a + b, which could wrap for huge size_t values.
  // Example: a = 65000 and b = 600 gives 65535.
  if (a >= kMax || b >= kMax - a) return kMax;
  return static_cast<std::uint16_t>(a + b);
}

std::optional<std::string> terminal_too_small(std::uint16_t cols, std::uint16_t rows) {
  // Both dimensions must reach the minimum, so 120x20 is still too small.
  if (cols >= MIN_COLS && rows >= MIN_ROWS) return std::nullopt;
  return fmt::format(
      "Vantor needs a terminal of at least {}x{} cells, but this one is {}x{}.\n"
      "Resize it and start again.",
      MIN_COLS, MIN_ROWS, cols, rows);
}

std::optional<std::string> terminal_size_warning(std::uint16_t cols, std::uint16_t rows) {
  if (cols >= MIN_COLS && rows >= MIN_ROWS) return std::nullopt;
  return fmt::format("WARNING: terminal is {}x{}; Vantor needs at least {}x{}. Resize to fit.",
                     cols, rows, MIN_COLS, MIN_ROWS);
}

std::string sanitize_server_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = decode_utf8_step(text.substr(pos));
    const char32_t cp = step.code_point;
    // Covers C0, DEL and C1 controls. ESC is among them, so no escape sequence from the server
    // reaches the terminal.
    const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (!step.valid || control) {
      protocol::append_utf8(out, kReplacement);
    } else {
      // Valid characters are copied as their original bytes; each invalid step becomes one U+FFFD.
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

}  // namespace vantor_bet::client::ui
