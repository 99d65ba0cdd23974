/*
 * Pins down the exact stored bytes of a blob's record and the rules for merging, printing and
 * splitting such records. The expected bytes are literal hex, so a change of layout fails here
 * even when encoder and decoder still agree with each other. Tables of cases drive the codec and
 * merge tests. The merge cases work on the stored form, whose inline locations are empty, while
 * the display and split cases also build loaded records with bytes in them.
 */
#include "blobs/store/fs/entry_state/entry_state.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace brennoak::blobs::fs {
namespace {

std::string hex_of(const EntryState& s) {
  auto b = entry_state_to_bytes(s);
  EXPECT_TRUE(b);
  return encoding::to_hex(b->bytes());
}

// Dereferences the result without a check, so it suits only literals that are well-formed hex.
Bytes from_hex(std::string_view h) { return *encoding::from_hex(h); }

EntryState owned(std::uint64_t size, OutboardLocation ob = OutboardLocation::owned()) {
  return EntryState::complete(DataLocation::owned(size), std::move(ob));
}
EntryState external(std::vector<std::string> paths, std::uint64_t size,
                    OutboardLocation ob = OutboardLocation::owned()) {
  return EntryState::complete(DataLocation::external(std::move(paths), size), std::move(ob));
}

// Integers are little-endian base-128 varints. In "0101e807", 01 is partial, 01 says a size
// follows, and 1000 = 7 * 128 + 104 becomes e8 (104 with the continuation bit) and 07. In
// "000201042f612f620501", 00 is complete, 02 external, 01 the path count, 04 the path length, then
// "/a/b", size 5 and 01 for an owned outboard. UINT64_MAX takes ten bytes: nine carry 63 bits and
// the last carries one.
TEST(EntryStateBytes, ExamplesEncodeAndDecodeExactly) {
  struct Case {
    EntryState state;
    const char* hex;
  } cases[] = {
      {EntryState::partial(std::nullopt), "0100"},
      {EntryState::partial(1000), "0101e807"},
      {owned(1048576), "000180804001"},
      {EntryState::complete(DataLocation::inline_bytes(), OutboardLocation::not_needed()),
       "000002"},
      {external({"/a/b"}, 5), "000201042f612f620501"},
      {EntryState::complete(DataLocation::inline_bytes(), OutboardLocation::inline_bytes()),
       "000000"},
      {EntryState::partial(UINT64_MAX), "0101ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(c.state), c.hex);
    auto back = entry_state_from_bytes(from_hex(c.hex));
    ASSERT_TRUE(back) << c.hex << ": " << back.error().message();
    EXPECT_EQ(*back, c.state) << c.hex;
  }
}

// A damaged value has to come back as an error whose text has the decoder's prefix. The limits sit
// at the last varint byte: a tenth byte of 02 would set bit 64 of a size, and a variant number has
// 32 bits, so its fifth byte has room for four bits, at most 15. A path count of 10 with one byte
// left is refused as well.
TEST(EntryStateBytes, TrailingBytesAreIgnoredAndDamagedValuesRefused) {
  auto trailing = entry_state_from_bytes(from_hex("0100ff"));
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, EntryState::partial(std::nullopt));
  const char* bad[] = {
      "",                          // nothing
      "02",                        // no such state
      "0102",                      // option byte 2
      "0101",                      // size missing
      "0101ffffffffffffffffff02",  // size varint past 64 bits
      "0003",                      // no such data location
      "0001",                      // owned size missing
      "000105",                    // outboard missing
      "000103",                    // no such outboard location
      "0002010261",                // path shorter than its length
      "00020102ff610501",          // path not UTF-8
      "00020aff",                  // path count larger than the value
      "80808080800100",            // variant varint of six bytes
      "8080808010",                // fifth variant byte above 15
  };
  for (const char* h : bad) {
    auto r = entry_state_from_bytes(from_hex(h));
    EXPECT_FALSE(r) << h;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("undecodable entry state: ")) << h;
    }
  }
}

// 0xff never occurs in UTF-8, so this path cannot be stored. The error kind matters here, as the
// decoder reports the same fault in stored bytes as undecodable.
TEST(EntryStateBytes, NonUtf8ExternalPathIsRefusedWhenEncoding) {
  auto r = entry_state_to_bytes(external({std::string("/a/\xff")}, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EntryStateError::Kind::PathNotUtf8);
}

// Twenty paths of 26 or 27 characters with their length bytes come to 550 bytes, and five more for
// variants, path count, size and outboard make 555. That is well past the 128-byte array, so the
// round trip covers the move to the heap.
TEST(EntryStateBytes, LongValuesSpillPastTheInlineBuffer) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back("/some/longer/path/number/" + std::to_string(i));
  auto s = external(paths, 77);
  auto b = entry_state_to_bytes(s);
  ASSERT_TRUE(b);
  EXPECT_GT(b->bytes().size(), 128u);
  EXPECT_EQ(*entry_state_from_bytes(b->bytes()), s);
}

// The rows give an order for data locations whichever side reports them: owned wins over inline,
// and inline over external. A complete record wins over a partial one, even where the partial's
// size differs (10 against 3). Two external records become one with their paths sorted and without
// duplicates.
TEST(EntryStateUnion, Rules) {
  // Inline records in stored form carry no bytes and so no size, which is why they merge with a
  // 10-byte record without a size conflict.
  auto inl = EntryState::complete(DataLocation::inline_bytes(), OutboardLocation::not_needed());
  auto inl_inl =
      EntryState::complete(DataLocation::inline_bytes(), OutboardLocation::inline_bytes());
  struct Case {
    const char* name;
    EntryState old, incoming, expected;
  } cases[] = {
      {"partial none + 5", EntryState::partial(std::nullopt), EntryState::partial(5),
       EntryState::partial(5)},
      {"partial 5 + none", EntryState::partial(5), EntryState::partial(std::nullopt),
       EntryState::partial(5)},
      {"partial 5 + 5", EntryState::partial(5), EntryState::partial(5), EntryState::partial(5)},
      {"partial + complete", EntryState::partial(5), owned(5), owned(5)},
      {"complete + partial", owned(10, OutboardLocation::not_needed()), EntryState::partial(3),
       owned(10, OutboardLocation::not_needed())},
      {"inline + owned keeps old outboard", inl, owned(10),
       owned(10, OutboardLocation::not_needed())},
      {"inline + external keeps inline", inl_inl, external({"/p"}, 10), inl_inl},
      {"owned + inline keeps owned", owned(10), inl, owned(10)},
      {"external + inline takes inline", external({"/p"}, 10, OutboardLocation::not_needed()), inl,
       inl},
      {"external + owned takes owned", external({"/p"}, 10), owned(10), owned(10)},
      {"external paths merge", external({"/b", "/a"}, 10), external({"/a", "/c"}, 10),
       external({"/a", "/b", "/c"}, 10)},
      {"doubled separators are one path", external({"/a/b"}, 10), external({"/a//b"}, 10),
       external({"/a/b"}, 10)},
  };
  for (auto& c : cases) {
    auto r = entry_state_union(c.old, c.incoming);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name << ": " << entry_state_display(*r);
  }
}

// Sizes are compared between two partials that both know theirs, and between two external records.
// The message gives the recorded size first and the incoming one second, hence the pair of rows
// with 5 and 6 swapped.
TEST(EntryStateUnion, SizeMismatchesAreInconsistent) {
  struct Case {
    EntryState old, incoming;
    const char* message;
  } cases[] = {
      {EntryState::partial(5), EntryState::partial(6),
       "inconsistent database state: validated size mismatch 5 6"},
      {EntryState::partial(6), EntryState::partial(5),
       "inconsistent database state: validated size mismatch 6 5"},
      {external({"/a"}, 10), external({"/a"}, 11),
       "inconsistent database state: complete size mismatch 10 11"},
  };
  for (auto& c : cases) {
    auto r = entry_state_union(c.old, c.incoming);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), meta::ActorError::Kind::Inconsistent);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(EntryStateDisplay, Forms) {
  EXPECT_EQ(entry_state_display(EntryState::partial(std::nullopt)), "Partial { size: None }");
  EXPECT_EQ(entry_state_display(EntryState::partial(1000)), "Partial { size: Some(1000) }");
  EXPECT_EQ(entry_state_display(owned(7)), "Complete { data: Owned(7), outboard: Owned }");
  EXPECT_EQ(entry_state_display(external({"/a \"q\"", "/b"}, 5, OutboardLocation::not_needed())),
            "Complete { data: External([\"/a \\\"q\\\"\", \"/b\"], 5), outboard: NotNeeded }");
  // The data part prints an address that changes from run to run, so only the text before and
  // after it is compared.
  auto loaded = EntryState::complete(DataLocation::inline_bytes(Bytes(3, 1)),
                                     OutboardLocation::inline_bytes(Bytes(64, 2)));
  auto text = entry_state_display(loaded);
  EXPECT_TRUE(text.starts_with("Complete { data: Inline(3, addr=")) << text;
  EXPECT_TRUE(text.ends_with("), outboard: Inline(64) }")) << text;
}

TEST(EntryStateSplit, TakesInlineBytesOut) {
  auto s = split_entry_state(EntryState::complete(DataLocation::inline_bytes(Bytes{1, 2}),
                                                  OutboardLocation::inline_bytes(Bytes{})));
  EXPECT_EQ(s.stored,
            EntryState::complete(DataLocation::inline_bytes(), OutboardLocation::inline_bytes()));
  ASSERT_TRUE(s.inline_data);
  EXPECT_EQ(*s.inline_data, (Bytes{1, 2}));
  // An empty inline outboard still yields a value, which keeps "inline but empty" apart from "not
  // inline".
  ASSERT_TRUE(s.inline_outboard);  // present even when empty
  EXPECT_TRUE(s.inline_outboard->empty());
  auto p = split_entry_state(EntryState::partial(3));
  EXPECT_FALSE(p.inline_data);
  EXPECT_FALSE(p.inline_outboard);
}

}  // namespace
}  // namespace brennoak::blobs::fs
