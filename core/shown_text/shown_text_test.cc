/*
 * Checks which characters are escaped, including the edges of the ranges, and that bytes which are
 * not valid UTF-8 pass through.
 */
#include "core/shown_text/shown_text.h"

#include <gtest/gtest.h>

namespace brennoak::core {
namespace {

TEST(ShownText, EscapesControlAndBidiMarksOnly) {
  // The fields are std::string because one input holds a zero byte, where a plain literal would be
  // cut short.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"", ""},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"tab\there\n", "tab\\u{9}here\\u{a}"},
      {"\x7f", "\\u{7f}"},
      {"\u0085x\u009f", "\\u{85}x\\u{9f}"},
      {"evil\u202Egnp.exe", "evil\\u{202e}gnp.exe"},
      {"\u202A\u202D\u2066\u2069", "\\u{202a}\\u{202d}\\u{2066}\\u{2069}"},
      // Neighbours of the escaped ranges, and other invisible characters, stay as they are.
      {"\u00a0\u200b\u2029\u206a\u2065", "\u00a0\u200b\u2029\u206a\u2065"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_text(c.in), c.out) << c.in;
}

// The 0x01 right behind the bad byte is still escaped, so decoding picks up again directly after
// 0xff.
TEST(ShownText, KeepsIllFormedBytesUnchanged) {
  EXPECT_EQ(shown_text("a\xff\x01"), "a\xff\\u{1}");
}

}  // namespace
}  // namespace brennoak::core
