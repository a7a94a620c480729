/*
 * Tests LineBuffer, which collects pushed byte chunks and hands back complete lines with their
 * line endings removed, and the IoError helpers that classify socket failures. Lines come out of
 * next_line until none is complete; take_rest then yields any unterminated tail and leaves the
 * buffer empty. Bytes that are not valid UTF-8 come out as replacement characters, both in lines
 * and in the tail. The IoError tests tie the client reply to the error kind alone and fix the
 * errno mapping.
 */
#include "protocol.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantor_bet::protocol {
namespace {

// Pulls lines until next_line reports that no complete line is left, leaving any unterminated tail
// in the buffer.
std::vector<std::string> drain(LineBuffer& buffer) {
  std::vector<std::string> lines;
  while (auto line = buffer.next_line()) lines.push_back(std::move(*line));
  return lines;
}

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  // Expected take_rest result: nullopt when no bytes remain, an empty string when the tail held
  // only a CR.
  std::optional<std::string> rest;
};

TEST(LineBuffer, FramesLinesAcrossChunks) {
  // Only a single CR directly before the LF is stripped; other CRs, blanks and empty lines stay as
  // they are.
  const FramingCase cases[] = {
      {"crlf", {"PING\r\n"}, {"PING"}, std::nullopt},
      {"two lines in one chunk", {"A\nB\n"}, {"A", "B"}, std::nullopt},
      {"split anywhere", {"PI", "NG\r", "\nPO", "NG", "\n"}, {"PING", "PONG"}, std::nullopt},
      {"only a line feed", {"\n"}, {""}, std::nullopt},
      {"empty lines kept", {"\n\r\n\n"}, {"", "", ""}, std::nullopt},
      {"one CR dropped, not two", {"A\r\r\n"}, {"A\r"}, std::nullopt},
      {"inner CR kept", {"A\rB\n"}, {"A\rB"}, std::nullopt},
      {"blanks kept", {"  A  \n"}, {"  A  "}, std::nullopt},
      {"unterminated tail", {"AB\r\nCD"}, {"AB"}, "CD"},
      {"tail CR dropped", {"OK\r"}, {}, "OK"},
      {"tail of just CR", {"\r"}, {}, ""},
      {"nothing", {}, {}, std::nullopt},
      {"char split across chunks", {"\xE2\x82", "\xAC\n"}, {"\xE2\x82\xAC"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer;
    for (const auto& chunk : c.chunks) buffer.push(chunk);
    EXPECT_EQ(drain(buffer), c.lines);
    // take_rest hands the tail back once; afterwards the buffer is empty and a second call finds
    // nothing.
    EXPECT_EQ(buffer.take_rest(), c.rest);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.take_rest(), std::nullopt);
  }
}

TEST(LineBuffer, DecodesInvalidUtf8AsReplacementCharacters) {
  // The expected text of one replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // A truncated sequence is one bad run and gives one replacement, while overlong, surrogate and
  // out-of-range sequences give one per byte: two, three and four. Adjacent literals are split so
  // a hex escape does not absorb the following letter.
  const struct {
    const char* name;
    std::string bytes;
    std::string line;
  } cases[] = {
      {"stray byte", "a\xFF" "b", "a" + fffd + "b"},
      {"lone continuation", "\x80", fffd},
      {"truncated 3-byte char is one run", "\xE2\x82" "x", fffd + "x"},
      {"truncated at end of line", "x\xF0\x9F\x98", "x" + fffd},
      {"overlong encoding", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"valid 2, 3 and 4 byte chars", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"NUL passes through", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer;
    // The same bytes are pushed once as a terminated line and once as an unterminated tail, so
    // next_line and take_rest must decode them alike.
    buffer.push(c.bytes + "\n" + c.bytes);
    EXPECT_EQ(buffer.next_line(), c.line);
    EXPECT_EQ(buffer.take_rest(), c.line);
  }
}

TEST(LineBuffer, KeepsOrderAcrossIrregularChunksAndLongLines) {
  // Lines both shorter and much longer than the buffer's compaction point,
  // fed in uneven chunks with reads interleaved, must come out unchanged.
  std::vector<std::string> expected;
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    // Lengths (i × 7919) % 9000 spread from 0 to 8999; for i = 1 that is 7919 'b' characters, then
    // the suffix 1, which keeps every line distinct.
    std::string line(static_cast<std::size_t>((i * 7919) % 9000), static_cast<char>('a' + i % 26));
    line += std::to_string(i);
    // Every third line ends in CRLF, the others in a bare LF.
    stream += line + (i % 3 == 0 ? "\r\n" : "\n");
    expected.push_back(std::move(line));
  }

  LineBuffer buffer;
  std::vector<std::string> got;
  std::size_t pos = 0;
  for (std::size_t step = 1; pos < stream.size(); ++step) {
    // Scattered chunk sizes of 1 to 5000 bytes; step 1 gives 2654435761 % 5000 + 1 = 762.
    const std::size_t n = (step * 2654435761u) % 5000 + 1;
    // substr clamps at the end of the stream, so the last chunk may be short while pos overshoots
    // and ends the loop.
    buffer.push(std::string_view(stream).substr(pos, n));
    pos += n;
    // Even steps take at most one line and odd steps drain all, so complete lines sometimes wait
    // in the buffer across later pushes.
    if (step % 2 == 0) {
      if (auto line = buffer.next_line()) got.push_back(std::move(*line));
    } else {
      for (auto& line : drain(buffer)) got.push_back(std::move(line));
    }
  }
  for (auto& line : drain(buffer)) got.push_back(std::move(line));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(buffer.empty());
}

TEST(LineBuffer, AcceptsByteSpans) {
  LineBuffer buffer;
  const std::uint8_t bytes[] = {'O', 'K', '\n', 0xFF};
  buffer.push(std::span<const std::uint8_t>(bytes));
  // size counts buffered bytes, all four of them before any line is taken.
  EXPECT_EQ(buffer.size(), 4u);
  EXPECT_EQ(buffer.next_line(), "OK");
  // The lone 0xFF tail decodes to one replacement character.
  EXPECT_EQ(buffer.take_rest(), "\xEF\xBF\xBD");
}

TEST(IoError, FailureMessageDependsOnKindOnly) {
  const struct {
    IoError error;
    bool timeout;
    const char* reply;
  } cases[] = {
      {IoError::timed_out("read"), true, "ERROR Request timed out"},
      {IoError::would_block("read"), true, "ERROR Request timed out"},
      {IoError::unexpected_eof("connection closed"), false, "ERROR Connection lost"},
      {IoError::invalid_data("bad record mac"), false, "ERROR Connection lost"},
      {IoError::other("timed out"), false, "ERROR Connection lost"},
  };
  // Timed-out and would-block both count as timeouts; the reply follows only the kind, so an Other
  // error whose text says timed out still reports a lost connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(kind_name(c.error.kind));
    EXPECT_EQ(c.error.is_timeout(), c.timeout);
    EXPECT_EQ(io_failure_message(c.error), c.reply);
  }
}

TEST(IoError, MapsSocketErrnoValues) {
  // EAGAIN and EWOULDBLOCK may share one value; each must map to WouldBlock.
  EXPECT_EQ(IoError::from_errno(EAGAIN).kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(IoError::from_errno(EWOULDBLOCK).kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(IoError::from_errno(ETIMEDOUT).kind, IoErrorKind::TimedOut);
  const IoError reset = IoError::from_errno(ECONNRESET, "recv");
  EXPECT_EQ(reset.kind, IoErrorKind::Other);
  // rfind from position 0 checks the prefix: the context comes first, then the error text, which
  // the size check requires to be non-empty.
  EXPECT_EQ(reset.message.rfind("recv: ", 0), 0u) << reset.message;
  EXPECT_GT(reset.message.size(), 6u);
}

}  // namespace
}  // namespace vantor_bet::protocol
