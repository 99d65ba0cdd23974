/*
 * Exercises the parser of left-out paths: the normal form it gives a good list, and the rule and
 * entry it reports for a bad one.
 */
#include "core/left_out/left_out.h"

#include <gtest/gtest.h>

namespace brennoak::core {
namespace {

TEST(ParseLeftOut, NormalFormDropsEntriesUnderLeftOutOnesMergesAndSorts) {
  // "Photos" already covers "Photos/2020", and the second "Music" merges with the first. The order
  // is by byte, so capitals come before "a/x".
  auto set = parse_left_out({"Photos/2020", "Photos", "Music", "Music", "B", "a/x"});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (LeftOutSet{"B", "Music", "Photos", "a/x"}));
  auto empty = parse_left_out({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ParseLeftOut, RefusesEntriesThatAreNotPlainWithTheRuleTheyBreak) {
  using Rule = LeftOutError::Rule;
  struct Case {
    std::string entry;
    Rule rule;
  };
  // Some entries break two rules, and the expected one fixes the precedence: "a//b" splits into
  // three names, so it counts as too many rather than as an empty one.
  const Case cases[] = {
      {"a/b/c", Rule::TooManyNames},
      {"a//b", Rule::TooManyNames},
      {"a/", Rule::EmptyName},
      {"", Rule::EmptyName},
      {"./x", Rule::DotName},
      {"..", Rule::DotName},
      {"a\\b", Rule::BadCharacter},
      {"a\tb", Rule::BadCharacter},
      {"a\xC2\x85", Rule::BadCharacter},
      {"\x7F", Rule::BadCharacter},
      {"\xFF", Rule::BadCharacter},
      {std::string("a\0b", 3), Rule::BadCharacter},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(check_left_out_path(c.entry)) << c.entry;
    // The first bad entry decides, whatever follows.
    auto r = parse_left_out({"fine", c.entry, "a/b/c"});
    ASSERT_FALSE(r.has_value()) << c.entry;
    EXPECT_EQ(r.error().rule, c.rule) << c.entry;
    EXPECT_EQ(r.error().entry, c.entry);
  }
  for (std::string ok : {"a:b", "with spaces", "Photos/2020", ".hidden", "...", "\xC2\xA0x"}) {
    EXPECT_TRUE(check_left_out_path(ok)) << ok;
  }
}

}  // namespace
}  // namespace brennoak::core
