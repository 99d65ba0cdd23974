/*
 * Tests the left-out set: parsing and refusing entries, looking paths up, ticking the tree, and
 * the two helpers that take lists of names. The refusals and lookups run through tables of cases,
 * while the tick test carries one set through several steps, so there each step depends on the one
 * before.
 */
#include "core/download/left_out/left_out.h"

#include <gtest/gtest.h>

namespace brennoak::core {
namespace {

// "Photos" comes after "Photos/2020" in the list and still removes it, while "a/x" stays because
// "a" is not given.
TEST(ParseLeftOut, NormalFormDropsEntriesUnderLeftOutOnesMergesAndSorts) {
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
  // "a//b" splits into three names, so the count is reported before the empty name. The text with
  // a NUL is built with its length, since a C string would end at the NUL.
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
  // C2 A0 is U+00A0, the first character past the refused control range, and "..." is an ordinary
  // name.
  for (std::string ok : {"a:b", "with spaces", "Photos/2020", ".hidden", "...", "\xC2\xA0x"}) {
    EXPECT_TRUE(check_left_out_path(ok)) << ok;
  }
}

}  // namespace
}  // namespace brennoak::core

namespace brennoak::core {
namespace {

TEST(LeftOutChoice, IsLeftOutLooksAtTheFirstOneOrTwoNames) {
  struct Case {
    LeftOutSet set;
    std::string path;
    std::optional<std::string> entry;
  };
  const Case cases[] = {
      {{"Photos"}, "Photos", "Photos"},
      {{"Photos"}, "Photos/2020/a.jpg", "Photos"},
      {{"Photos"}, "Photos2/a.jpg", std::nullopt},
      {{"Photo"}, "Photos/a.jpg", std::nullopt},
      {{"Photos/2020"}, "Photos/2020/x", "Photos/2020"},
      {{"Photos/2020"}, "Photos/2021/x", std::nullopt},
      {{"Photos/2020"}, "Photos", std::nullopt},
      {{"a/b/c"}, "a/b/c/d", std::nullopt},  // deeper prefixes are never looked up
      {{}, "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_left_out(c.set, c.path), c.entry) << c.path;
}

TEST(LeftOutChoice, TicksChangeTheSetAsTheTreeShowsIt) {
  LeftOutSet set;
  tick_left_out(set, "Photos/2020", false, {});
  EXPECT_EQ(set, (LeftOutSet{"Photos/2020"}));
  tick_left_out(set, "Photos", false, {});
  EXPECT_EQ(set, (LeftOutSet{"Photos"}));
  // "Photos" is left out as a whole here, so ticking one child replaces it with the other two;
  // "Photos/2020/deep" lies a level too deep to become an entry.
  tick_left_out(set, "Photos/2020", true, {"Photos/2019", "Photos/2020", "Photos/2021", "Photos/2020/deep"});
  EXPECT_EQ(set, (LeftOutSet{"Photos/2019", "Photos/2021"}));
  tick_left_out(set, "Photos", true, {});
  EXPECT_EQ(set, LeftOutSet{});

  // A fresh set shows the three states: an entry below gives Part, the entry itself Off, and an
  // unrelated name On.
  LeftOutSet states{"Photos/2020"};
  EXPECT_EQ(tick_left_out_many(states, "Photos"), TickState::Part);
  EXPECT_EQ(tick_left_out_many(states, "Photos/2020"), TickState::Off);
  EXPECT_EQ(tick_left_out_many(states, "Music"), TickState::On);
}

TEST(LeftOutChoice, CollectKeepsPlainNamesAndFromNamesChecksNothing) {
  EXPECT_EQ(collect_entry_names({"a", "a//b", "b/c", "x\\y", "..", "k"}),
            (std::vector<std::string>{"a", "b/c", "k"}));
  EXPECT_EQ(left_out_from_names({"b", "a", "b", "a/x"}), (LeftOutSet{"a", "a/x", "b"}));
}

}  // namespace
}  // namespace brennoak::core
