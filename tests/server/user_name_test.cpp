#include "server/user_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantor_bet::server::user_name {
namespace {

TEST(UserNameTest, AcceptsPrintableNamesUpToThirtyTwoCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"alice", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"\xc3\xa9" + std::string(31, 'a'), true},  // counted in characters, not bytes
      {"\xe6\x9d\x8e\xe5\x9b\x9b", true},
      {"a\x1b[31m", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // NEL, a C1 control
      {"a\xc2\x9b" "2J", false},
      {"a\xc2\xa0" "b", false},  // no-break space
      {"a\xe3\x80\x80" "b", false},  // ideographic space
      {"a\xe2\x80\xa8" "b", false},  // line separator
      {"a\xff", false},
      {"a\xc3", false},  // cut short
      {"\xc0\xaf", false},  // overlong
      {"\xed\xa0\x80", false},  // surrogate
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_acceptable(name), ok) << ::testing::PrintToString(name);
}

}  // namespace
}  // namespace vantor_bet::server::user_name
