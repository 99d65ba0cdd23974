/*
 * Checks a tag's printed forms, its ordering and the sharing of bytes between copies.
 */
#include "blobs/tag/tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace brennoak::blobs {
namespace {

TEST(Tag, ShownAndDebugForms) {
  // 0xff cannot occur in UTF-8, so the shown form falls back to hex; the zero byte survives
  // because the span carries the length.
  const std::uint8_t not_utf8[] = {0xff, 0x00};
  EXPECT_EQ(Tag::from_bytes(not_utf8).to_string(), "ff00");
  EXPECT_EQ(Tag("auto-1").to_string(), "\"auto-1\"");
  EXPECT_EQ(Tag().to_string(), "\"\"");
  EXPECT_EQ(Tag("a\"b").to_string(), "\"a\"b\"");  // no escaping inside
  EXPECT_EQ(Tag("x").debug(), "Tag(\"x\")");
}

TEST(Tag, OrdersBytewiseAsUnsigned) {
  const std::uint8_t high[] = {0xc3, 0xa9};
  std::vector<Tag> tags{Tag("b"), Tag::from_bytes(high), Tag("ab"), Tag("a"), Tag()};
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags[0], Tag());
  EXPECT_EQ(tags[1], Tag("a"));
  EXPECT_EQ(tags[2], Tag("ab"));  // a prefix sorts before the longer name
  EXPECT_EQ(tags[3], Tag("b"));
  EXPECT_EQ(tags[4], Tag::from_bytes(high));  // 0xc3 sorts after ASCII
}

TEST(Tag, CopiesShareTheBytes) {
  Tag a("shared name");
  Tag b = a;
  // Equal data pointers show the sharing; comparing the tags themselves would also pass for
  // separate copies.
  EXPECT_EQ(a.view().data(), b.view().data());
}

}  // namespace
}  // namespace brennoak::blobs
