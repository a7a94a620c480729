/*
 * Handles the account requests: AUTH checks a password against the ledger and sets the
 * connection's login, INFO reports the logged-in user's account id and balance, and REGISTER adds
 * a user with a bcrypt hash. AUTH accepts a stored bcrypt hash or a stored clear value, and after
 * a clear value matches it tries to store a hash in its place. Only AUTH changes the login.
 */
#include "server/core_impl.hpp"

#include <string>

#include "server/password.hpp"
#include "server/user_name.hpp"

namespace vantor_bet::server::core {

std::string ServerCore::Impl::auth(Login& login, const Pieces& p) {
  // The count includes the command, so 3 means "AUTH <user> <secret>".
  if (p.count != 3) return "ERROR Invalid AUTH format";
  const std::string user(p[1]);
  const std::string_view secret = p[2];
  const auto stored = database::get_hashed_password(ledger, user);
  if (!stored) return "ERROR User not found";

  if (password::is_bcrypt(*stored)) {
    const auto matches = password::verify(secret, *stored);
    // A verify error and a mismatch get the same reply.
    if (!matches || !*matches) return "ERROR Invalid credentials";
  } else {
    // Kept in clear by an earlier version: compare, then store a hash instead.
    if (!password::equals_in_constant_time(secret, *stored)) return "ERROR Invalid credentials";
    // Upgrade failures go only to the error sink and the login still succeeds; the stored value
    // stays clear, so the next AUTH tries again.
    if (auto hashed = password::hash(secret, password_cost); !hashed) {
      log("bcrypt failed for " + user + ": " + hashed.error() + "\n");
    } else if (auto saved = database::set_hashed_password(ledger, user, *hashed); !saved) {
      log("failed to upgrade password for " + user + ": " + saved.error().message + "\n");
    }
  }
  login = user;
  return "OK " + user;
}

std::string ServerCore::Impl::info(Login& login, const Pieces&) {
  if (!login) return "ERROR Not logged in";
  const auto account = database::get_account_id(ledger, *login);
  const auto balance = database::get_balance(ledger, *login);
  if (!account || !balance) return "ERROR Error retrieving user info";
  return "INFO " + *login + " " + std::to_string(*account) + " " + std::to_string(*balance);
}

std::string ServerCore::Impl::register_user(Login&, const Pieces& p) {
  if (p.count != 3 || !user_name::is_acceptable(p[1])) return "ERROR Invalid REGISTER format";
  const std::string user(p[1]);
  if (database::get_hashed_password(ledger, user)) return "ERROR User already exists";
  const auto hashed = password::hash(p[2], password_cost);
  if (!hashed) {
    log("bcrypt failed for " + user + ": " + hashed.error() + "\n");
    return "ERROR Could not hash password";
  }
  // Any add_user failure, such as a name taken since the check above, is answered as an existing
  // user.
  if (auto added = database::add_user(ledger, user, *hashed); !added) return "ERROR User already exists";
  return "REGISTERED " + user;
}

}  // namespace vantor_bet::server::core
