/*
 * Checks a proposed account name by walking it one UTF-8 code point at a time. It rejects invalid
 * sequences, controls and Unicode white space, and counts code points against kMaxCharacters.
 */
#include "server/user_name.hpp"

#include <algorithm>
#include <array>

#include "protocol.hpp"

namespace vantor_bet::server::user_name {
namespace {

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

// Unicode's White_Space property beyond the controls above.
bool is_white_space(char32_t cp) {
  static constexpr std::array<char32_t, 11> kSingles{0x20,   0xA0,   0x1680, 0x2028, 0x2029, 0x202F,
                                                      0x205F, 0x3000, 0x85,   0x0B,   0x0C};
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return std::find(kSingles.begin(), kSingles.end(), cp) != kSingles.end();
}

}  // namespace

bool is_acceptable(std::string_view name) noexcept {
  if (name.empty()) return false;
  std::size_t characters = 0;
  while (!name.empty()) {
    const auto step = protocol::decode_utf8_step(name);
    if (!step.valid || is_control(step.code_point) || is_white_space(step.code_point)) return false;
    // Code points are counted, not bytes: a 33rd code point fails however few bytes it takes, and
    // 32 two-byte letters pass.
    if (++characters > kMaxCharacters) return false;
    name.remove_prefix(step.length);
  }
  return true;
}

}  // namespace vantor_bet::server::user_name
