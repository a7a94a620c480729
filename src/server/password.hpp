#pragma once
// Password storage for the ledger: bcrypt ("$2b$") through libxcrypt, plus the
// constant-time check of a password an earlier version kept in clear (it is
// replaced by a hash at the user's next login).

#include <expected>
#include <string>
#include <string_view>

namespace vantor_bet::server::password {

// A bcrypt hash of `password` at `cost` (4..31) with a fresh random salt, or
// an error text. A password holding a NUL byte is refused: bcrypt would
// silently ignore everything after it.
[[nodiscard]] std::expected<std::string, std::string> hash(std::string_view password, int cost);

// Whether `password` matches the bcrypt `hash`; an error text when the hash
// is not a usable bcrypt hash or the password holds a NUL byte.
[[nodiscard]] std::expected<bool, std::string> verify(std::string_view password, std::string_view hash);

// A stored value that is a bcrypt hash rather than a password kept in clear.
[[nodiscard]] bool is_bcrypt(std::string_view stored);

// Equality that takes the same time wherever the texts differ.
[[nodiscard]] bool equals_in_constant_time(std::string_view a, std::string_view b);

}  // namespace vantor_bet::server::password
