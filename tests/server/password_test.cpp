/*
 * Checks the bcrypt wrapper: each hash carries the requested cost and a fresh salt, and verify
 * accepts only the exact password. Inputs that bcrypt would truncate, or a cost it cannot use, are
 * refused.
 */
#include "server/password.hpp"

#include <gtest/gtest.h>

namespace vantor_bet::server::password {
namespace {

TEST(PasswordTest, HashesVerifyOnlyTheirOwnPassword) {
  const auto hashed = hash("correct horse", 4);
  ASSERT_TRUE(hashed) << hashed.error();
  EXPECT_TRUE(hashed->starts_with("$2b$04$")) << *hashed;
  EXPECT_TRUE(is_bcrypt(*hashed));
  EXPECT_NE(*hash("correct horse", 4), *hashed);  // a fresh salt each time

  EXPECT_EQ(verify("correct horse", *hashed), true);
  EXPECT_EQ(verify("correct horsE", *hashed), false);
  EXPECT_EQ(verify("", *hashed), false);
  // A malformed or non-bcrypt stored hash makes verify return false rather than match.
  EXPECT_FALSE(verify("correct horse", "$2b$04$short"));
  EXPECT_FALSE(verify("correct horse", "plain"));
}

TEST(PasswordTest, RefusesPasswordsBcryptWouldCutShort) {
  const std::string with_nul("abc\0def", 7);
  EXPECT_FALSE(hash(with_nul, 4));
  const auto hashed = hash("abc", 4);
  // Cut at the NUL the input would equal "abc" and match, so false shows verify refuses it too.
  EXPECT_FALSE(verify(with_nul, *hashed));
  // A cost of 99 is refused rather than clamped.
  EXPECT_FALSE(hash("pw", 99));
}

TEST(PasswordTest, ClearTextComparison) {
  EXPECT_TRUE(equals_in_constant_time("secret", "secret"));
  EXPECT_TRUE(equals_in_constant_time("", ""));
  EXPECT_FALSE(equals_in_constant_time("secret", "secreT"));
  EXPECT_FALSE(equals_in_constant_time("secret", "secret "));
  EXPECT_FALSE(is_bcrypt("$"));
  EXPECT_FALSE(is_bcrypt("secret"));
  // A bare "$2" already counts, so is_bcrypt tells stored hashes from clear text rather than
  // validating them.
  EXPECT_TRUE(is_bcrypt("$2"));
}

}  // namespace
}  // namespace vantor_bet::server::password
