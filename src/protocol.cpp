#include "protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vantor_bet::protocol {

std::string_view kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WouldBlock: return "would block";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::Other: break;
  }
  return "other";
}

IoError IoError::from_errno(int err, std::string_view context) {
  IoErrorKind kind = IoErrorKind::Other;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    kind = IoErrorKind::WouldBlock;
  } else if (err == ETIMEDOUT) {
    kind = IoErrorKind::TimedOut;
  }
  std::string text = std::generic_category().message(err);
  if (!context.empty()) {
    text = std::string(context) + ": " + text;
  }
  return {kind, std::move(text)};
}

std::string io_failure_message(const IoError& error) {
  return error.is_timeout() ? "ERROR Request timed out" : "ERROR Connection lost";
}

// ---------------------------------------------------------------------------
// UTF-8

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Well-formed sequences (lead byte -> allowed range of the second byte; the
// rest are plain continuation bytes):
//   00-7F
//   C2-DF 80-BF
//   E0 A0-BF 80-BF | E1-EC 80-BF 80-BF | ED 80-9F 80-BF | EE-EF 80-BF 80-BF
//   F0 90-BF .. .. | F1-F3 80-BF .. .. | F4 80-8F .. ..
// Anything else is replaced by one U+FFFD per maximal subpart: the longest
// prefix that could still have begun a well-formed sequence, or one byte.
Utf8Step decode_utf8_step(std::string_view bytes) noexcept {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= bytes.size()) return {kReplacement, i, false};
    const auto b = static_cast<unsigned char>(bytes[i]);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return {kReplacement, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Copy runs of ASCII and well-formed sequences as they are.
    const std::size_t run_start = pos;
    Utf8Step step{};
    while (pos < bytes.size()) {
      step = decode_utf8_step(bytes.substr(pos));
      if (!step.valid) break;
      pos += step.length;
    }
    out.append(bytes.substr(run_start, pos - run_start));
    if (pos < bytes.size()) {
      append_utf8(out, kReplacement);
      pos += step.length;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// LineBuffer

namespace {

// Dropping consumed bytes costs a move of what is left, so it waits until the
// consumed part is both large and at least half of the buffer.
constexpr std::size_t kCompactThreshold = 4096;

std::string finish_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return decode_lossy(raw);
}

}  // namespace

void LineBuffer::compact() {
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
    scanned_ = 0;
  } else if (start_ >= kCompactThreshold && start_ * 2 >= bytes_.size()) {
    bytes_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
}

void LineBuffer::push(std::string_view bytes) {
  compact();
  bytes_.append(bytes);
}

void LineBuffer::push(std::span<const std::uint8_t> bytes) {
  push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> LineBuffer::next_line() {
  const std::size_t from = std::max(scanned_, start_);
  const std::size_t lf = bytes_.find('\n', from);
  if (lf == std::string::npos) {
    scanned_ = bytes_.size();
    return std::nullopt;
  }
  std::string line = finish_line(std::string_view(bytes_).substr(start_, lf - start_));
  start_ = lf + 1;
  scanned_ = start_;
  compact();
  return line;
}

std::optional<std::string> LineBuffer::take_rest() {
  if (empty()) return std::nullopt;
  std::string rest = finish_line(std::string_view(bytes_).substr(start_));
  bytes_.clear();
  start_ = 0;
  scanned_ = 0;
  return rest;
}

}  // namespace vantor_bet::protocol
