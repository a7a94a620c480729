/*
 * Tests the client's text helpers in ui: the help table and command list, host and completion
 * listings, and fixed messages. It also covers bet parsing, input history, terminal width
 * measurement, cursor arithmetic, and the filter that neutralises server text. The functions take
 * plain values and their returned lines, strings or numbers are compared whole; record_history is
 * the one that changes its argument. Table-driven cases use SCOPED_TRACE so a failure names its
 * input.
 */
#include "client/ui.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantor_bet::client::ui {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(Help, ListsEveryCommandPaddedToTwentyEightColumns) {
  const Lines lines = help_lines();
  // The help has one header line plus the sixteen commands that command_names() lists.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "Available commands:");
  // Each command is padded to 28 characters after a two-space indent, then followed by " - " and
  // its description. "connect <ip>:<port>" is 19 characters, so nine padding spaces plus the
  // separator space follow it.
  EXPECT_EQ(lines[1], "  connect <ip>:<port>          - connect to the server");
  EXPECT_EQ(lines[10], "  play <game> [bet]            - start a game (e.g. play slots 50)");
  EXPECT_EQ(lines[13],
            "  forget-host [ip:port]        - clear trust for one address (credentials stay "
            "while the key is in use)");
  EXPECT_EQ(lines[15],
            "  fair [rotate [seed]]         - show the seed pair; rotate it and verify the plays seen");
  EXPECT_EQ(lines[16], "  quit                         - quit the program");
}

TEST(Help, CommandNamesInTableOrder) {
  EXPECT_EQ(command_names(),
            (Lines{"connect", "send", "disconnect", "ping", "login", "register", "setcred", "logout",
                   "info", "play", "games", "help", "forget-host", "hosts", "fair", "quit"}));
}

TEST(HostLines, GroupsAddressesByFingerprint) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  EXPECT_EQ(host_lines({}), Lines{"No remembered hosts."});

  // Entries sharing fingerprint a are merged onto one address line at the first one's position.
  // The two entries without a fingerprint are not merged with each other; each gets its own "(no
  // fingerprint)" line.
  const std::vector<HostEntry> hosts = {
      {"10.0.0.1:11525", a}, {"10.0.0.9:1", std::nullopt}, {"h:2", b},
      {"localhost:11525", a}, {"10.0.0.8:1", std::nullopt},
  };
  EXPECT_EQ(host_lines(hosts), (Lines{
                                   "Remembered hosts:",
                                   "  10.0.0.1:11525, localhost:11525",
                                   "  fingerprint: " + a,
                                   "  10.0.0.9:1",
                                   "  (no fingerprint)",
                                   "  h:2",
                                   "  fingerprint: " + b,
                                   "  10.0.0.8:1",
                                   "  (no fingerprint)",
                               }));
}

TEST(CompletionLines, FillsLinesUpToWidth) {
  const Lines two = {"connect", "ping"};
  // Words are joined by single spaces while the line stays within the width. "connect ping" is 12
  // columns, so width 10 splits it and width 12 keeps it.
  EXPECT_EQ(completion_lines(two, 10), (Lines{"Possible completions:", "connect", "ping"}));
  EXPECT_EQ(completion_lines(two, 12), (Lines{"Possible completions:", "connect ping"}));
  EXPECT_EQ(completion_lines({}, 76), Lines{"Possible completions:"});
  const Lines long_first = {"forget-host", "hosts", "help"};
  // A word longer than the width still gets a line of its own rather than being cut.
  EXPECT_EQ(completion_lines(long_first, 5),
            (Lines{"Possible completions:", "forget-host", "hosts", "help"}));
  // At width 17, "forget-host hosts" fills exactly 11 + 1 + 5 columns, and adding " help" would
  // overflow.
  EXPECT_EQ(completion_lines(long_first, 17),
            (Lines{"Possible completions:", "forget-host hosts", "help"}));
}

TEST(Texts, FirstContactPongAndTerminalSize) {
  EXPECT_EQ(first_contact_lines("127.0.0.1:11525", "ab12"),
            (Lines{"First contact with 127.0.0.1:11525: trusting a new certificate.",
                   "Fingerprint: ab12",
                   "Future connections must present the same certificate key."}));

  // Durations show in milliseconds with one decimal: 12,340,000 ns is 12.34 ms, shown as 12.3.
  EXPECT_EQ(format_pong(12'340'000ns), "Pong (12.3ms)");
  EXPECT_EQ(format_pong(0ns), "Pong (0.0ms)");
  EXPECT_EQ(format_pong(2s + 5ms), "Pong (2005.0ms)");

  // The minimum is 80x24, and sizes at or above it in both dimensions give no message.
  EXPECT_EQ(terminal_too_small(80, 24), std::nullopt);
  EXPECT_EQ(terminal_too_small(200, 60), std::nullopt);
  const std::string small =
      "Vantor needs a terminal of at least 80x24 cells, but this one is 80x23.\n"
      "Resize it and start again.";
  EXPECT_EQ(terminal_too_small(80, 23), small);
  // The message prefix is 65 characters long, so the measured size appears at offset 65.
  EXPECT_EQ(terminal_too_small(79, 24)->substr(65, 6), "79x24.");

  EXPECT_EQ(terminal_size_warning(80, 24), std::nullopt);
  // A 0x0 report is still formatted into the warning text.
  EXPECT_EQ(terminal_size_warning(0, 0),
            "WARNING: terminal is 0x0; Vantor needs at least 80x24. Resize to fit.");
}

TEST(ParseBetArg, AcceptsPlainDecimalAtLeastTen) {
  // Surrounding ASCII and the listed Unicode spaces are trimmed, and one leading plus and leading
  // zeros are accepted. The full uint64 range parses, one past it is invalid, and values below 10
  // get their own message. Inner spaces, a second sign or a minus make the input invalid, and the
  // raw text is echoed in the error.
  const struct {
    const char* text;
    std::expected<std::uint64_t, std::string> result;
  } cases[] = {
      {"50", 50},
      {"  50\t", 50},
      {"+50", 50},
      {"010", 10},
      {"10", 10},
      {"\xC2\xA0" "20\xE3\x80\x80", 20},  // no-break and ideographic spaces
      {"18446744073709551615", 18446744073709551615u},
      {"9", std::unexpected("Bet must be at least 10 Kr")},
      {"0", std::unexpected("Bet must be at least 10 Kr")},
      {"18446744073709551616", std::unexpected("Invalid bet: 18446744073709551616")},
      {"99999999999999999999", std::unexpected("Invalid bet: 99999999999999999999")},
      {"abc", std::unexpected("Invalid bet: abc")},
      {"-50", std::unexpected("Invalid bet: -50")},
      {"+", std::unexpected("Invalid bet: +")},
      {"-", std::unexpected("Invalid bet: -")},
      {"++50", std::unexpected("Invalid bet: ++50")},
      {"+ 50", std::unexpected("Invalid bet: + 50")},
      {"5 0", std::unexpected("Invalid bet: 5 0")},
      {"50kr", std::unexpected("Invalid bet: 50kr")},
      {"  ", std::unexpected("Invalid bet:   ")},
      {"", std::unexpected("Invalid bet: ")},
      {"\xEF\xBC\x95\xEF\xBC\x90", std::unexpected("Invalid bet: \xEF\xBC\x95\xEF\xBC\x90")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_bet_arg(c.text), c.result);
  }
}

TEST(RecordHistory, SkipsBlankAndImmediateRepeats) {
  Lines history;
  // Entries are trimmed before being stored and compared, so "  ping " and "ping" count as one.
  // Blank input is dropped, and "ping" is recorded again once "info" has separated the repeats.
  record_history(history, "  ping ");
  record_history(history, "ping");
  record_history(history, "   ");
  record_history(history, "");
  record_history(history, "info");
  record_history(history, "ping");
  EXPECT_EQ(history, (Lines{"ping", "info", "ping"}));
}

TEST(DisplayWidth, CountsTerminalColumns) {
  // Escape sequences take no columns: a CSI runs to its final letter or to the end of the text,
  // and an ESC takes the one character after it. Wide characters and emoji count 2, while
  // combining marks, joiners and the skin-tone modifier add nothing. Controls and DEL count 0, and
  // an invalid byte counts 1.
  const struct {
    const char* name;
    std::string text;
    std::size_t width;
  } cases[] = {
      {"ascii", "hello world", 11},
      {"empty", "", 0},
      {"cjk ideograph", "\xE4\xB8\xAD", 2},
      {"cjk and ascii", "a\xE4\xB8\xAD\xE6\x96\x87" "b", 6},
      {"hangul syllable", "\xEA\xB0\x80", 2},
      {"fullwidth digit", "\xEF\xBC\x95", 2},
      {"combining acute", "e\xCC\x81", 1},
      {"zero width joiner", "a\xE2\x80\x8D" "b", 2},
      {"emoji", "\xF0\x9F\x8E\xB0", 2},
      {"emoji with skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},
      {"accented latin", "\xC3\xA9", 1},
      {"red seven", "\x1B[38;5;196m7\x1B[0m", 1},
      {"bold and colour", "\x1B[1m\x1B[38;5;51mAB\x1B[39m\x1B[22m", 2},
      {"escape plus one char", "\x1B" "7x", 1},
      {"escape at end", "ab\x1B", 2},
      {"unterminated csi", "ab\x1B[12;", 2},
      {"controls", "a\r\n\tb\x7F", 2},
      {"invalid byte", "a\xFF", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_width(c.text), c.width);
  }
}

TEST(Measures, LinesCursorAndRegionHeight) {
  // Each line takes ceil(width / columns) rows, with at least one. 81 columns on an 80-wide
  // terminal needs two rows, and exactly 80 needs one.
  EXPECT_EQ(visual_line_count(Lines{std::string(81, 'x')}, 80), 2u);
  EXPECT_EQ(visual_line_count(Lines{std::string(80, 'x')}, 80), 1u);
  EXPECT_EQ(visual_line_count(Lines{""}, 80), 1u);
  EXPECT_EQ(visual_line_count(Lines{}, 80), 0u);
  // A width of 0 behaves like one column, so "abc" takes three rows and the styled empty line
  // takes one.
  EXPECT_EQ(visual_line_count(Lines{"abc", "\x1B[31m\x1B[0m"}, 0), 4u);
  // Styled and wide text wraps by its visible width.
  std::string wide = "\x1B[1m";
  // Forty double-width characters fill exactly 80 columns. The trailing reset adds nothing, but
  // "!" forces a wrap.
  for (int i = 0; i < 40; ++i) wide += "\xE4\xB8\xAD";
  EXPECT_EQ(visual_line_count(Lines{wide + "\x1B[0m"}, 80), 1u);
  EXPECT_EQ(visual_line_count(Lines{wide + "!"}, 80), 2u);

  // The cursor moves up one less than the region height, floored at 0 and capped at 65535.
  EXPECT_EQ(lines_to_move_up(0), 0);
  EXPECT_EQ(lines_to_move_up(1), 0);
  EXPECT_EQ(lines_to_move_up(24), 23);
  EXPECT_EQ(lines_to_move_up(70000), 65535);

  // The column is the sum of both arguments capped at 65535, without wrapping even when the first
  // is SIZE_MAX.
  EXPECT_EQ(input_cursor_column(10, 5), 15);
  EXPECT_EQ(input_cursor_column(65535, 0), 65535);
  EXPECT_EQ(input_cursor_column(65000, 1000), 65535);
  EXPECT_EQ(input_cursor_column(SIZE_MAX, 2), 65535);
}

TEST(SanitizeServerText, ReplacesEveryTerminalControl) {
  const std::string r = "\xEF\xBF\xBD";
  // Each C0 control, DEL and C1 control, whether UTF-8 encoded or a raw byte, becomes one
  // replacement sequence r, as does a truncated multibyte sequence. Ordinary Unicode and the
  // character just past the C1 range are kept. Printable text after an escape, such as "[31m",
  // stays visible.
  const struct {
    const char* name;
    std::string text;
    std::string safe;
  } cases[] = {
      {"plain", "Insufficient balance", "Insufficient balance"},
      {"unicode kept", "J\xC3\xBCrgen \xE4\xB8\xAD \xF0\x9F\x8E\xB0", "J\xC3\xBCrgen \xE4\xB8\xAD \xF0\x9F\x8E\xB0"},
      {"colour sequence", "\x1B[31mred", r + "[31mred"},
      {"title change", "\x1B]0;owned\x07", r + "]0;owned" + r},
      {"cr lf tab nul", std::string("a\r\n\tb\0", 6), "a" + r + r + r + "b" + r},
      {"del", "a\x7F", "a" + r},
      {"c1 csi", "\xC2\x9B" "2J", r + "2J"},
      {"c1 range ends", "\xC2\x80\xC2\x9F\xC2\xA0", r + r + "\xC2\xA0"},
      {"raw c1 byte", "\x9B" "2J", r + "2J"},
      {"truncated sequence", "x\xE2\x82", "x" + r},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_server_text(c.text), c.safe);
  }
}

}  // namespace
}  // namespace vantor_bet::client::ui
