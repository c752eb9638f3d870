/*
 * Pins the character tests and the prefix match at their boundary inputs.
 */
#include "text/text.h"

#include <gtest/gtest.h>

using namespace zymbo;

TEST(Text, CharacterClasses) {
  for (char c : std::string(" -.;")) EXPECT_TRUE(is_comment_start(c)) << c;
  for (char c : std::string("\tA+=/\\\x1a\xff")) EXPECT_FALSE(is_comment_start(c)) << int(c);
  EXPECT_TRUE(is_blank(' '));
  EXPECT_TRUE(is_blank('\t'));
  EXPECT_FALSE(is_blank('\r'));
  EXPECT_FALSE(is_blank('\0'));
  EXPECT_EQ(upper_ascii('a'), 'A');
  EXPECT_EQ(upper_ascii('z'), 'Z');
  EXPECT_EQ(upper_ascii('\xe4'), '\xe4');  // high bytes stay
  // '{' is the byte just after 'z': a range one too wide would turn it into '['.
  EXPECT_EQ(upper_ascii('{'), '{');
}

// The result is the length matched, so "$d$" at 1 in "x$d$" gives 3; 0 means no match, also for a
// position past the end (3 in "ab").
TEST(Text, MatchPrefix) {
  struct Case {
    std::string_view text;
    size_t pos;
    std::string_view prefix;
    size_t want;
  } cases[] = {
      {"/FB=X ", 0, "/FB=", 4}, {"/FB=X ", 1, "/FB=", 0}, {"/fb=", 0, "/FB=", 0},
      {"/F", 0, "/FB=", 0},     {"ab", 2, "", 0},         {"ab", 3, "a", 0},
      {"x$d$", 1, "$d$", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(match_prefix(c.text, c.pos, c.prefix), c.want) << c.text;
}
