// Line framing of the wire protocol and the I/O error value shared by every
// stream in the system.
//
// Framing (both directions):
//   line      = *byte LF          ; senders write the LF alone
//   on read   : the LF and at most one CR directly before it are dropped;
//               the bytes are decoded leniently as UTF-8, each maximal
//               ill-formed subsequence becoming U+FFFD.
//   no length limit on a line.
//
// Nothing here does I/O; the TLS stream and the server host feed bytes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantor_bet::protocol {

// ---------------------------------------------------------------------------
// I/O errors

enum class IoErrorKind : std::uint8_t {
  TimedOut,       // a read waited longer than its time-out
  WouldBlock,     // nothing available; some systems report time-outs so
  UnexpectedEof,  // the peer's stream ended where more was due
  InvalidData,    // bytes arrived that cannot be processed (bad TLS records...)
  Other,
};

// "timed out", "would block", "unexpected end of file", "invalid data", "other".
[[nodiscard]] std::string_view kind_name(IoErrorKind kind) noexcept;

// The error of a failed stream operation: a kind that callers branch on and a
// message for people. Plain value; copy freely.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError timed_out(std::string message) { return {IoErrorKind::TimedOut, std::move(message)}; }
  static IoError would_block(std::string message) { return {IoErrorKind::WouldBlock, std::move(message)}; }
  static IoError unexpected_eof(std::string message) { return {IoErrorKind::UnexpectedEof, std::move(message)}; }
  static IoError invalid_data(std::string message) { return {IoErrorKind::InvalidData, std::move(message)}; }
  static IoError other(std::string message) { return {IoErrorKind::Other, std::move(message)}; }

  // Maps an errno value from a socket call: EAGAIN/EWOULDBLOCK -> WouldBlock,
  // ETIMEDOUT -> TimedOut, everything else -> Other. The message is
  // "{context}: {system text}", or just the system text when context is empty.
  static IoError from_errno(int err, std::string_view context = {});

  // Timed out and would block both mean "no answer in time" in this system.
  [[nodiscard]] bool is_timeout() const noexcept {
    return kind == IoErrorKind::TimedOut || kind == IoErrorKind::WouldBlock;
  }
  [[nodiscard]] bool is_would_block() const noexcept { return kind == IoErrorKind::WouldBlock; }
  [[nodiscard]] bool is_unexpected_eof() const noexcept { return kind == IoErrorKind::UnexpectedEof; }
  [[nodiscard]] bool is_invalid_data() const noexcept { return kind == IoErrorKind::InvalidData; }

  // The message alone; it is what users and logs see.
  [[nodiscard]] const std::string& to_string() const noexcept { return message; }

  friend bool operator==(const IoError&, const IoError&) = default;
};

// The reply text used in place of a reply when an exchange fails:
// "ERROR Request timed out" for time-outs (timed out, would block),
// "ERROR Connection lost" for every other kind.
[[nodiscard]] std::string io_failure_message(const IoError& error);

// ---------------------------------------------------------------------------
// UTF-8 helpers (lenient decoding as the framing above defines it)

// One step of UTF-8 decoding at the start of `bytes` (which must not be
// empty): the code point and how many bytes it took. An ill-formed sequence
// yields U+FFFD over its maximal subpart (at least one byte), with valid=false.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
[[nodiscard]] Utf8Step decode_utf8_step(std::string_view bytes) noexcept;

// The bytes as valid UTF-8: well-formed sequences are kept, ill-formed ones
// become U+FFFD.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// ---------------------------------------------------------------------------
// Line framing

// Received bytes that do not yet form a whole line. Lines are cut on LF; the
// buffer grows as needed. Amortised linear in the bytes pushed, even for a
// long line arriving in many small pieces.
class LineBuffer {
 public:
  void push(std::string_view bytes);
  void push(std::span<const std::uint8_t> bytes);

  // The first whole line, removed from the buffer with its terminator (LF and
  // one CR before it), decoded leniently; none if no LF has arrived yet.
  [[nodiscard]] std::optional<std::string> next_line();

  // Everything left (a last line without a terminator, one trailing CR
  // dropped), decoded leniently; empties the buffer. None if it was empty.
  [[nodiscard]] std::optional<std::string> take_rest();

  [[nodiscard]] bool empty() const noexcept { return start_ == bytes_.size(); }
  // Bytes held, not yet taken as lines.
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size() - start_; }

 private:
  void compact();

  std::string bytes_;          // bytes_[start_..] are pending
  std::size_t start_ = 0;      // first pending byte
  std::size_t scanned_ = 0;    // bytes_[start_..scanned_) are known to hold no LF
};

}  // namespace vantor_bet::protocol
