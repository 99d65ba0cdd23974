/*
 * Checks the compact format byte by byte and the UTF-8 reading it depends on. Small helpers build
 * inputs, tables pair each input with its expected value or error, and fresh readers run over
 * them. The cases sit at the edges: the last value that fits a width and the first that does not,
 * lengths beyond the data, and ill-formed characters of each kind. The UTF-8 tests also cover
 * lossy_utf8, which the compact reader does not call.
 */
#include "platform/encoding/compact.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/encoding/utf8.h"

namespace brennoak::encoding {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = CompactError::Kind;

Bytes varint(std::uint64_t v) {
  Bytes out;
  encode_varint(out, v);
  return out;
}

TEST(Compact, VarintsAreShortestLeb128) {
  EXPECT_EQ(varint(0), Bytes{0x00});
  EXPECT_EQ(varint(127), Bytes{0x7f});
  EXPECT_EQ(varint(128), (Bytes{0x80, 0x01}));
  EXPECT_EQ(varint(300), (Bytes{0xac, 0x02}));
  // Nine full groups hold 63 bits, and the tenth byte carries the last one.
  Bytes max(9, 0xff);
  max.push_back(0x01);
  EXPECT_EQ(varint(std::numeric_limits<std::uint64_t>::max()), max);
  // Values on both sides of a length change: 16383 is the largest in two bytes, 16384 the first to
  // need three.
  for (std::uint64_t v : std::initializer_list<std::uint64_t>{0, 1, 127, 128, 16383, 16384, 1ull << 63,
                          std::numeric_limits<std::uint64_t>::max()}) {
    auto bytes = varint(v);
    CompactReader r(bytes);
    EXPECT_EQ(r.varint64(), v);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// In the 16-bit rows, ff ff 03 is 127 + 16256 + 49152 = 65535; a last byte of 04 would set a
// seventeenth bit. The error kinds matter too: nine continuation bytes simply run out, while ten
// break the width rule.
TEST(Compact, VarintReadingLimits) {
  struct Case {
    Bytes in;
    int width;
    std::expected<std::uint64_t, CompactError> out;
  } cases[] = {
      {Bytes{}, 64, std::unexpected(CompactError{K::UnexpectedEnd})},
      {Bytes(9, 0xff), 64, std::unexpected(CompactError{K::UnexpectedEnd})},
      {[] { Bytes b(9, 0xff); b.push_back(0x02); return b; }(), 64,
       std::unexpected(CompactError{K::BadVarint})},
      {Bytes(10, 0xff), 64, std::unexpected(CompactError{K::BadVarint})},
      {Bytes{0x80, 0x00}, 64, 0},  // not shortest, still accepted
      {Bytes{0xff, 0xff, 0x03}, 16, 65535},
      {Bytes{0xff, 0xff, 0x04}, 16, std::unexpected(CompactError{K::BadVarint})},
      {Bytes{0x80, 0x80, 0x80}, 16, std::unexpected(CompactError{K::BadVarint})},
      {Bytes{0xff, 0xff, 0xff, 0xff, 0x0f}, 32, 0xffffffffull},
      {Bytes{0xff, 0xff, 0xff, 0xff, 0x10}, 32, std::unexpected(CompactError{K::BadVarint})},
  };
  for (const Case& c : cases) {
    CompactReader r(c.in);
    std::expected<std::uint64_t, CompactError> got;
    if (c.width == 64) got = r.varint64();
    if (c.width == 32) {
      auto v = r.varint32();
      // Rewrapped as a 64-bit result so that one comparison serves all three widths.
      got = v ? std::expected<std::uint64_t, CompactError>(*v) : std::unexpected(v.error());
    }
    if (c.width == 16) {
      auto v = r.varint16();
      got = v ? std::expected<std::uint64_t, CompactError>(*v) : std::unexpected(v.error());
    }
    EXPECT_EQ(got, c.out) << c.in.size() << " bytes, width " << c.width;
  }
}

TEST(Compact, TextsBoolsOptionsAndEnums) {
  {
    // The prefix promises five bytes and four follow.
    Bytes b{0x05, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(CompactReader(b).text().error(), CompactError{K::UnexpectedEnd});
  }
  {
    Bytes b{0x01, 0xff};
    EXPECT_EQ(CompactReader(b).text().error(), CompactError{K::BadUtf8});
  }
  {
    Bytes b;
    // The accented letter takes two bytes, so the prefix counts 3 bytes, not 2 characters.
    encode_text(b, "h\u00e9");
    CompactReader r(b);
    EXPECT_EQ(r.text(), "h\u00e9");
    EXPECT_EQ(r.remaining(), 0u);
  }
  {
    // Each line makes a new reader, so the same byte 2 is read from the start four times: too
    // large for a marker or a bool, out of range among two variants, and the last index among
    // three.
    Bytes b{0x02};
    EXPECT_EQ(CompactReader(b).option().error(), CompactError{K::BadOption});
    EXPECT_EQ(CompactReader(b).boolean().error(), CompactError{K::BadBool});
    EXPECT_EQ(CompactReader(b).variant(2).error(), CompactError{K::BadValue});
    EXPECT_EQ(CompactReader(b).variant(3), 2u);
  }
  EXPECT_EQ(CompactError{K::UnexpectedEnd}.message(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(CompactError{K::BadBool}.message(), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(CompactError{K::BadUtf8}.message(), "Tried to parse invalid utf-8");
}

TEST(Compact, HostileListCountReservesNothing) {
  // The count of 2^40 takes six bytes, and the resize adds four zero bytes. Those four read as
  // elements, and the fifth read finds the end, so the loop stops long before the claimed count.
  Bytes b = varint(std::uint64_t{1} << 40);
  b.resize(10, 0x00);
  CompactReader r(b);
  auto count = r.varint64();
  ASSERT_TRUE(count);
  EXPECT_EQ(r.reservable(*count, 80), 0u);
  std::uint64_t read = 0;
  for (; read < *count; ++read) {
    auto v = r.varint64();
    if (!v) {
      EXPECT_EQ(v.error(), CompactError{K::UnexpectedEnd});
      break;
    }
  }
  EXPECT_LE(read, 10u);
  // A plausible count still reserves at most 1 MiB worth.
  Bytes big(1 << 21, 0);
  // The input has 2^21 bytes, enough for 2^20 elements of one byte or more, so here the memory cap
  // decides and not the remaining input. The next line stays under both limits.
  EXPECT_EQ(CompactReader(big).reservable(1 << 20, 80), (1u << 20) / 80);
  EXPECT_EQ(CompactReader(big).reservable(3, 80), 3u);
}

TEST(Utf8, RefusesWhatIsNotUtf8) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\u00e9\u20ac\U0010FFFF", true},
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\x80", false},
  };
  // The span is built from the string's size, so the text with an embedded NUL is checked to its
  // end.
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size())),
              c.ok)
        << c.in;
  }
  // The literals are split because a hex escape would otherwise take the following 'b' as another
  // digit. The two bytes of the unfinished sequence give one replacement, and the 'b' that broke
  // it is kept.
  EXPECT_EQ(lossy_utf8("a\xe2\x82" "b\xff"), "a\ufffd" "b\ufffd");
}

// One U+FFFD for each maximal ill-formed part, as Unicode recommends; well-formed text unchanged.
TEST(Utf8, LossyTextReplacesEachIllFormedPartOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xc0\x80", "\ufffd\ufffd"},                      // overlong: no start of a sequence
      {"\xe0\x80\xaf", "\ufffd\ufffd\ufffd"},              // overlong three bytes
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},              // a surrogate
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},    // above U+10FFFF
      {"\xf0\x9f\x98x", "\ufffdx"},                      // cut short: one for the three
      {"\xe2\x82", "\ufffd"},                              // cut short at the end
      {"a\x80\x80" "b", "a\ufffd\ufffdb"},
      {"", ""},
  };
  // Bytes that could begin a valid sequence share one replacement, as f0 9f 98 do before 'x'. In
  // e0 80 af the second byte is already outside the range for e0, so each byte is replaced on its
  // own.
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brennoak::encoding
