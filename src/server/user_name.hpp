#pragma once
// Which names a new account may take. Names end up in replies, in the ledger
// and on the operator's console, so a new name is short, printable UTF-8:
// 1 to 32 characters, none of them a control character (C0, DEL, C1) or white
// space. Letters beyond ASCII are welcome. Accounts made before these rules
// keep their names and still log in.

#include <cstddef>
#include <string_view>

namespace vantor_bet::server::user_name {

inline constexpr std::size_t kMaxCharacters = 32;

// True when `name` may be registered.
[[nodiscard]] bool is_acceptable(std::string_view name) noexcept;

}  // namespace vantor_bet::server::user_name
