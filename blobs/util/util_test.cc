/*
 * Tests the small pieces under the blob protocol: varints, the wire forms of chunk sets and range
 * requests, bitfields, temp tags, automatic tag names and error chains. Wire cases are spelled out
 * byte by byte, so encoder and decoder are held to a fixed format and not just to each other.
 * Malformed sets and requests are matched by their error kind. The temp tag test is one long
 * sequence whose later steps rely on the scope counter left by earlier ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "blobs/util/auto_tag.h"
#include "blobs/util/bitfield.h"
#include "blobs/util/chunk_set.h"
#include "blobs/util/error.h"
#include "blobs/util/io_error.h"
#include "blobs/util/range_request.h"
#include "blobs/util/temp_tag.h"
#include "blobs/util/varint.h"

namespace brennoak::blobs {
namespace {

using B = std::vector<std::uint8_t>;

// Half-open: R(3, 5) holds chunks 3 and 4, while From(3) has no end.
ChunkSet R(std::uint64_t a, std::uint64_t b) { return ChunkSet::range(a, b); }
ChunkSet From(std::uint64_t a) { return ChunkSet::from(a); }

TEST(Varint, Sizes) {
  struct Case {
    std::uint64_t value;
    B bytes;
  } cases[] = {{0, {0}}, {127, {0x7F}}, {128, {0x80, 0x01}},
               {std::uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}}};
  for (auto& c : cases) {
    B out;
    put_varint(out, c.value);
    EXPECT_EQ(out, c.bytes);
    // The size must agree with the bytes written: 2^63 sets bit 63, past what nine groups of 7
    // bits cover, and so takes ten bytes.
    EXPECT_EQ(varint_size(c.value), c.bytes.size());
    std::size_t pos = 0;
    EXPECT_EQ(get_varint(out, pos), c.value);
    EXPECT_EQ(pos, out.size());
  }
  // Nine full bytes fill 63 bits; a tenth of 0x02 would set bit 64, beyond the type.
  B too_big = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  std::size_t pos = 0;
  EXPECT_FALSE(get_varint(too_big, pos));
  B truncated = {0x80};
  pos = 0;
  EXPECT_FALSE(get_varint(truncated, pos));
}

TEST(ChunkSetWire, BoundariesAndRangeSpecs) {
  B out;
  encode_boundaries(out, ChunkSet());
  EXPECT_EQ(out, (B{0}));
  out.clear();
  encode_boundaries(out, ChunkSet::all());
  // One boundary, at 0: an odd count leaves the last run open, so this is every chunk from 0 on.
  EXPECT_EQ(out, (B{1, 0}));

  // Range specs, as the peer writes them (count, then differences).
  struct Case {
    // {2, 3, 2} is two boundaries, 3 and 3 + 2 = 5, so [3, 5). {2, 2, 0} gives [2, 2), which holds
    // nothing and disappears.
    B wire;
    ChunkSet expected;
  } cases[] = {
      {{2, 3, 2}, R(3, 5)},
      {{1, 3}, From(3)},
      {{1, 0}, ChunkSet::all()},
      {{0}, ChunkSet()},
      {{2, 2, 0}, ChunkSet()},
      // touching runs merge: [0,2) [2,4) -> [0,4)
      {{4, 0, 2, 0, 2}, R(0, 4)},
      // a run touching an open tail merges into it
      {{3, 1, 2, 0}, From(1)},
  };
  for (auto& c : cases) {
    std::size_t pos = 0;
    auto set = decode_range_spec(c.wire, pos);
    ASSERT_TRUE(set) << ::testing::PrintToString(c.wire);
    EXPECT_EQ(*set, c.expected) << set->to_string();
    EXPECT_EQ(pos, c.wire.size());
  }
}

TEST(ChunkSetWire, HostileInput) {
  // Sums of differences past 64 bits.
  B overflow = {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x05};
  // The first difference is 2^64 - 1, and adding 5 passes 64 bits.
  std::size_t pos = 0;
  EXPECT_EQ(decode_range_spec(overflow, pos).error().kind, WireError::Kind::Overflow);
  // A huge count with little input behind it is refused before anything is allocated.
  B huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1};
  pos = 0;
  EXPECT_EQ(decode_range_spec(huge, pos).error().kind, WireError::Kind::Truncated);
  // Absolute boundaries that fall back are refused.
  B descending = {2, 5, 3};
  // As absolute boundaries, 3 after 5 goes backwards; read as differences, the same bytes would
  // mean 5 and 8.
  pos = 0;
  EXPECT_EQ(decode_boundaries(descending, pos).error().kind, WireError::Kind::Descending);
}

TEST(OffsetRangesTest, WireFormOfAWholeBlob) {
  RangeRequest req{Hash{}, OffsetRanges::whole(BlobFormat::Raw)};
  B out;
  encode_offset_ranges(out, req.ranges);
  // Two entries: offset 0 with {1, 0}, all chunks, then offset 0 + 1 with {0}, none. The second
  // one ends the request, since the last entry also holds for the offsets after it.
  EXPECT_EQ(out, (B{2, 0, 1, 0, 1, 0}));
  out.clear();
  encode_get_request(out, req);
  EXPECT_EQ(out.size(), get_request_encoded_size(req));
  std::size_t pos = 0;
  auto back = decode_get_request(out, pos);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, req);
}

TEST(OffsetRangesTest, DecodedEntriesAreNormalised) {
  // Entries (0, A), (2, B) keep their offsets; a repeated offset or equal neighbours collapse.
  B wire = {2, 0, 1, 0, 2, 2, 1, 1};
  std::size_t pos = 0;
  auto r = decode_offset_ranges(wire, pos);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->entries().size(), 2u);
  EXPECT_EQ(r->entries()[1].first, 2u);
  B same = {2, 0, 1, 0, 3, 1, 0};  // (0, all), (3, all)
  pos = 0;
  r = decode_offset_ranges(same, pos);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries().size(), 1u);
  B overflow = {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 5, 0};
  pos = 0;
  EXPECT_EQ(decode_offset_ranges(overflow, pos).error().kind, WireError::Kind::Overflow);
}

TEST(OffsetRangesTest, WalkAndBuilder) {
  // The limit is needed because a walk over an open request does not end; it yields the offsets
  // whose ranges are not empty.
  auto walk_all = [](const OffsetRanges& r, int limit) {
    std::vector<std::uint64_t> out;
    auto w = r.walk();
    while (limit-- > 0) {
      auto n = w.next();
      if (!n) break;
      out.push_back(n->first);
    }
    return out;
  };
  EXPECT_EQ(walk_all(OffsetRanges::whole(BlobFormat::Raw), 10), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(walk_all(OffsetRanges::whole(BlobFormat::HashSeq), 4),
            (std::vector<std::uint64_t>{0, 1, 2, 3}));

  RangeRequestBuilder b;
  b.set(0, ChunkSet());
  b.set(2, R(0, 1));
  b.set(5, ChunkSet::all());
  // Offset 0 was set to nothing and 1 was not set, so the walk starts at 2; the closed form ends
  // after offset 5.
  auto closed = b.build_closed();
  EXPECT_EQ(walk_all(closed, 10), (std::vector<std::uint64_t>{2, 5}));
  EXPECT_TRUE(closed.ranges_at(6).is_empty());
  // The open form lets the last entry run on, so 6 and 7 take the ranges of 5.
  auto open = b.build_open();
  EXPECT_EQ(walk_all(open, 4), (std::vector<std::uint64_t>{2, 5, 6, 7}));
  b.set(5, R(1, 2));  // set again: replaced
  EXPECT_EQ(b.build_closed().ranges_at(5), R(1, 2));
  b.set(1, R(3, 4));  // below offsets set before: still in order
  b.set(2, R(6, 7));
  auto later = b.build_closed();
  EXPECT_EQ(walk_all(later, 10), (std::vector<std::uint64_t>{1, 2, 5}));
  EXPECT_EQ(later.ranges_at(1), R(3, 4));
  EXPECT_EQ(later.ranges_at(2), R(6, 7));
  EXPECT_TRUE(later.ranges_at(3).is_empty());
}

TEST(BitfieldTest, Canonical) {
  struct Case {
    std::uint64_t size;
    ChunkSet ranges;
    ChunkSet canonical;
    bool complete;
    std::optional<std::uint64_t> validated;
  } cases[] = {
      {0, ChunkSet(), ChunkSet(), false, std::nullopt},
      {0, ChunkSet::all(), ChunkSet::all(), true, 0},
      {1024, R(0, 1), ChunkSet::all(), true, 1024},
      {1025, R(1, 2), From(1), false, 1025},
      {5000, R(0, 3), R(0, 3), false, std::nullopt},
      {2048, R(5, 7), R(5, 7), false, std::nullopt},
      {4096, R(0, 9), ChunkSet::all(), true, 4096},
      {5000, R(0, 2) | R(3, 5), R(0, 2) | From(3), false, 5000},
      {5000, R(1, 5), From(1), false, 5000},
  };
  for (auto& c : cases) {
    // Chunks are 1,024 bytes: 5,000 bytes make 5, so R(3, 5) holds the last one and becomes
    // From(3), which also validates the size. R(0, 3) lacks the last chunk and R(5, 7) on 2,048
    // bytes lies past the end, so both stay as they are.
    Bitfield b = Bitfield::make(c.ranges, c.size);
    EXPECT_EQ(b.ranges, c.canonical) << c.size;
    EXPECT_EQ(b.is_complete(), c.complete) << c.size;
    EXPECT_EQ(b.validated_size(), c.validated) << c.size;
    // As it came, before its canonical form: complete exactly when it holds every chunk.
    EXPECT_EQ((Bitfield{c.size, c.ranges}.is_complete()), c.complete) << c.size;
  }
}

TEST(BitfieldTest, CombineAndUpdate) {
  Bitfield a = Bitfield::make(R(0, 2), 4096);
  auto u = bitfield_update(a, Bitfield::make(R(2, 4), 4096));
  EXPECT_EQ(u.kind, BitfieldUpdate::Kind::StateChanged);
  EXPECT_EQ(u.before, (BitfieldState{false, std::nullopt}));
  EXPECT_EQ(u.after, (BitfieldState{true, 4096}));
  EXPECT_TRUE(a.ranges.is_all());

  EXPECT_EQ(bitfield_combine(Bitfield::make(ChunkSet::all(), 10), Bitfield{20, R(0, 1)}).size, 10u);

  Bitfield s{5, ChunkSet()};
  u = bitfield_update(s, Bitfield{7, ChunkSet()});
  // Neither side holds a chunk, so nothing is validated and the state is the same, though the
  // stored size moves from 5 to 7.
  EXPECT_EQ(u.kind, BitfieldUpdate::Kind::SameState);
  EXPECT_EQ(s.size, 7u);

  Bitfield same = a;
  EXPECT_EQ(bitfield_update(same, a).kind, BitfieldUpdate::Kind::Unchanged);
  EXPECT_EQ(a.debug_string(), "Bitfield { size: 4096, ranges: " + ChunkSet::all().to_string() + " }");
}

TEST(TempTagsTest, CountsListsAndScopes) {
  Hash h = empty_hash();
  TempTags tags;
  auto sorted = [&] {
    auto l = tags.list();
    return std::multiset<HashAndFormat>(l.begin(), l.end());
  };
  {
    TempTag r1 = tags.create(0, {h, BlobFormat::Raw});
    std::optional<TempTag> r2 = tags.create(0, {h, BlobFormat::Raw});
    std::optional<TempTag> s = tags.create(0, {h, BlobFormat::HashSeq});
    // Two raw tags and one hash sequence tag give two entries, as a list entry stands for a
    // nonzero count, not for a tag.
    EXPECT_EQ(sorted().size(), 2u);
    r2.reset();
    EXPECT_EQ(sorted().size(), 2u);
    s.reset();
    EXPECT_EQ(sorted(), (std::multiset<HashAndFormat>{{h, BlobFormat::Raw}}));
  }
  EXPECT_TRUE(tags.list().empty());

  // A tag in scope 7 makes scope 7; the counter later hands out 7 and reuses it.
  TempTag in7 = tags.create(7, {h, BlobFormat::Raw});
  std::uint64_t last = 0;
  // The counter runs from 1 to 7 and the seventh call lands on the scope made above; a fresh scope
  // there would lose the count of in7.
  for (int i = 0; i < 7; ++i) last = tags.create_scope().first;
  EXPECT_EQ(last, 7u);
  EXPECT_EQ(tags.list().size(), 1u);

  // Ending a scope ends its protection; a tag dropped afterwards does nothing.
  tags.end_scope(7);
  EXPECT_TRUE(tags.list().empty());

  // A detached tag keeps its count until its scope ends.
  auto [id, scope] = tags.create_scope();
  {
    TempTag t = tags.create(id, {h, BlobFormat::Raw});
    t.detach();
  }
  EXPECT_EQ(tags.list().size(), 1u);
  // The test still holds this scope through `scope`, so its count lives on; the list is empty
  // because the table has let go of it.
  tags.end_scope(id);
  EXPECT_TRUE(tags.list().empty());
  EXPECT_EQ(scope_debug_string(0), "Global");
  EXPECT_EQ(scope_debug_string(3), "Scope(3)");
}

TEST(AutoTag, NamesAndSuffixes) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797235444123));
  std::set<Tag> taken;
  auto is_taken = [&](const Tag& tag) { return taken.contains(tag); };
  Tag base = auto_tag_name(t, is_taken);
  EXPECT_EQ(base.view(), "auto-2026-12-14T08:04:04.123Z");
  taken.insert(base);
  std::string b(base.view());
  // The time is the same, so suffixes are tried in order: -1 first, then -2 once that is taken
  // too.
  EXPECT_EQ(auto_tag_name(t, is_taken).view(), b + "-1");
  taken.insert(Tag(b + "-1"));
  EXPECT_EQ(auto_tag_name(t, is_taken).view(), b + "-2");
}

// Link of an error chain whose text, cause and transparency are chosen by the test.
class Wrap final : public ChainError {
 public:
  Wrap(std::string text, ErrorPtr src, bool transparent)
      : text_(std::move(text)), src_(std::move(src)), transparent_(transparent) {}
  std::string own_text() const override { return text_; }
  const ChainError* source() const override { return src_.get(); }
  bool transparent() const override { return transparent_; }
  std::string variant_name() const override { return "Wrap"; }

 private:
  std::string text_;
  ErrorPtr src_;
  bool transparent_;
};

TEST(ErrorChain, Forms) {
  auto io = share_error(IoError::custom(IoKind::Other, "unexpected end of stream"));
  Wrap inner("inner error: unexpected end of stream", io, false);
  Wrap outer("Outer::Inner", share_error(inner), true);
  // The outer error is transparent, so its own text does not show and the inner one speaks for it.
  EXPECT_EQ(display(outer), "inner error: unexpected end of stream");
  if (!location_capture_on()) {
    // The alternate form appends the cause's text although the inner text already ends with it,
    // hence the doubled words.
    EXPECT_EQ(display_alternate(outer), "inner error: unexpected end of stream: unexpected end of stream");
    EXPECT_EQ(debug_report(outer),
              "inner error: unexpected end of stream\nCaused by:\n    unexpected end of stream");
  }
  MessageError m("invalid hash sequence");
  EXPECT_EQ(display(m), "invalid hash sequence");
  EXPECT_EQ(m.location().has_value(), location_capture_on());
}

}  // namespace
}  // namespace brennoak::blobs
