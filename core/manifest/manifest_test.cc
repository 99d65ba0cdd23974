/*
 * Exercises the manifest format and its rules through the public functions, mostly against
 * handwritten bytes and exact messages. Because the bytes are spelled out, a format change made in
 * both encoder and decoder still fails here. Two small helpers build entries and long texts, and
 * each test makes its own values, so order does not matter.
 */
#include "core/manifest/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brennoak::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = ManifestError::Kind;

// The hash bytes run from 0 to 31, so a shifted or reordered hash would break equality. Entries
// made here differ only in path, size and mtime.
ManifestEntry entry(std::string path, std::uint64_t size = 1, std::uint64_t mtime = 2) {
  ManifestEntry e;
  e.path = std::move(path);
  e.size = size;
  e.mtime = mtime;
  for (int i = 0; i < 32; ++i) e.blob_hash.bytes[i] = static_cast<std::uint8_t>(i);
  return e;
}

// n counts copies, not bytes: 70 copies of U+00E9 make 140 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Manifest, RoundTripsFormatTwo) {
  Manifest m;
  m.name = "Holiday \u00e9t\u00e9";
  m.partial = true;
  // The paths sit at the edges of the rules: 'A' (0x41) sorts before 'a' (0x61), "a" before its
  // extension "a/b", and "..a" and ".x" only begin with dots. The sizes and times include 0 and
  // the largest 64-bit value.
  m.entries = {entry("A", 0, 0), entry("a", 300, 1700000000),
               entry("a/b", ~0ull, ~0ull), entry("b c/..a/.x")};
  auto bytes = encode_manifest(m);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ((*bytes)[0], 2);
  // The partial flag, directly after the format byte.
  EXPECT_EQ((*bytes)[1], 1);
  EXPECT_EQ(decode_manifest(*bytes), m);

  Manifest empty;
  EXPECT_EQ(encode_manifest(empty), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(decode_manifest(Bytes{2, 0, 0, 0}), empty);
}

TEST(Manifest, ReadsFormatOne) {
  EXPECT_EQ(decode_manifest(Bytes{1, 0}), Manifest{});
  // Format 1, one entry, path length 1, "x", size 5, mtime 6; the 32 hash bytes are appended
  // below.
  Bytes one{1, 1, 1, 'x', 5, 6};
  auto e = entry("x", 5, 6);
  one.insert(one.end(), e.blob_hash.bytes.begin(), e.blob_hash.bytes.end());
  auto m = decode_manifest(one);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "");
  EXPECT_FALSE(m->partial);
  EXPECT_EQ(m->entries, std::vector<ManifestEntry>{e});
  // Written back, it is format 2.
  EXPECT_EQ((*encode_manifest(*m))[0], 2);
}

TEST(Manifest, DecodeRefusals) {
  // A complete format 2 entry for "x" except that 31 of its 32 hash bytes are present.
  Bytes hash_cut{2, 0, 0, 1, 1, 'x', 1, 1};
  hash_cut.insert(hash_cut.end(), 31, 0);
  // Comparing messages pins the kind and its number together. For example, 2, 0, 1, 0xff, 0
  // reaches a name of length 1 whose byte can't occur in UTF-8, and 2, 0, 0, 0, 0 is a whole empty
  // manifest plus one byte.
  struct Case {
    Bytes in;
    std::string message;
  } cases[] = {
      {{}, "manifest is empty input"},
      {{2}, "malformed manifest: Hit the end of buffer, expected more data"},
      {{1}, "malformed manifest: Hit the end of buffer, expected more data"},
      {{2, 2, 0, 0}, "malformed manifest: Found a bool that wasn't 0 or 1"},
      {{2, 0, 1, 0xff, 0}, "malformed manifest: Tried to parse invalid utf-8"},
      {{2, 0, 5, 'a'}, "malformed manifest: Hit the end of buffer, expected more data"},
      {{3, 0, 0, 0}, "unsupported manifest format version 3"},
      {{0}, "unsupported manifest format version 0"},
      {{2, 0, 0, 0, 0}, "manifest has 1 trailing bytes"},
      {{1, 0, 9, 9, 9}, "manifest has 3 trailing bytes"},
      {hash_cut, "malformed manifest: Hit the end of buffer, expected more data"},
      {{2, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       std::string("malformed manifest: ") +
           std::string(encoding::CompactError{encoding::CompactError::Kind::BadVarint}.message())},
  };
  for (const Case& c : cases) {
    auto m = decode_manifest(c.in);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().message(), c.message);
  }
  EXPECT_EQ(decode_manifest(Bytes{2}).error().kind, K::Malformed);
  EXPECT_EQ(decode_manifest(Bytes{0}).error().version, 0);
}

TEST(Manifest, HostileCountEndsAtTheInput) {
  // Nine 0xff bytes and 0x01 claim 2^64 - 1 entries. The data behind them stops after path "a" and
  // size 0, so reading fails at the first mtime, long before the entry limit.
  Bytes b{2, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 1, 'a', 0};
  auto m = decode_manifest(b);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, K::Malformed);
}

TEST(Manifest, EntryCountIsCapped) {
  // Decoding holds at most the cap: one entry more is refused while reading, before any rule.
  Bytes b{2, 0, 0};
  encoding::encode_varint(b, kMaxManifestEntries + 1);
  // The count follows the format byte, the partial flag and the zero name length.
  const std::size_t count_at = 3;
  const std::size_t count_len = b.size() - count_at;
  // One 36-byte entry: path length 1, "a", size 1, mtime 2 and 32 hash bytes.
  Bytes one{1, 'a', 1, 2};
  one.insert(one.end(), 32, 7);
  // The <= appends one entry more than the cap, so the data really backs the count and the refusal
  // can't come from running out of input.
  for (std::uint64_t i = 0; i <= kMaxManifestEntries; ++i) b.insert(b.end(), one.begin(), one.end());
  auto over = decode_manifest(b);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, K::TooManyEntries);
  EXPECT_EQ(over.error().message(), "manifest has more than 1048576 entries");
  EXPECT_EQ(over.error().debug(), "TooManyEntries(1048576)");

  // Exactly the cap is read whole and passes the limit (it then fails on its equal paths).
  Bytes count;
  encoding::encode_varint(count, kMaxManifestEntries);
  // The new count overwrites the old one in place, which works only if both encode to the same
  // length.
  ASSERT_EQ(count.size(), count_len);
  std::copy(count.begin(), count.end(), b.begin() + count_at);
  // Without this the surplus entry would be reported as trailing bytes before the order is
  // checked.
  b.resize(b.size() - one.size());
  EXPECT_EQ(decode_manifest(b).error(), ManifestError::not_sorted("a"));

  // An owner never writes what its readers would refuse.
  Manifest m;
  // These entries have empty paths, which also break the path rule, so the answer shows that the
  // limit is tested first.
  m.entries.resize(kMaxManifestEntries + 1);
  EXPECT_EQ(encode_manifest(m).error().kind, K::TooManyEntries);
}

TEST(Manifest, PathRules) {
  for (std::string bad : std::initializer_list<std::string>{"", "/a", "a/", "a//b", "./a", "a/.", "a/../b", "..", "a\\b",
                          std::string("a\0b", 3)}) {
    auto ok = check_manifest_path(bad);
    ASSERT_FALSE(ok) << bad;
    EXPECT_EQ(ok.error(), ManifestError::invalid_path(bad));
    // The same path inside a manifest must give the same error through encode_manifest.
    Manifest m;
    m.entries = {entry(bad)};
    EXPECT_EQ(encode_manifest(m).error(), ManifestError::invalid_path(bad));
  }
  // The literal is split after \x01 because b is a hex digit and would join the escape. Control
  // characters are allowed in paths, though not in names.
  for (std::string good : std::initializer_list<std::string>{"..a", ".a", "a b", "a:b", "a\x01" "b", "x/y/z", "\u00e9"}) {
    EXPECT_TRUE(check_manifest_path(good)) << good;
  }
  EXPECT_EQ(ManifestError::invalid_path("a//b").message(), "invalid path in manifest: a//b");
}

TEST(Manifest, OrderRules) {
  auto sorted = [](std::vector<std::string> paths) {
    Manifest m;
    for (auto& p : paths) m.entries.push_back(entry(p));
    return check_manifest(m);
  };
  EXPECT_EQ(sorted({"a", "a"}).error(), ManifestError::not_sorted("a"));
  EXPECT_EQ(sorted({"b", "a"}).error(), ManifestError::not_sorted("a"));
  EXPECT_TRUE(sorted({"a", "a/b"}));
  EXPECT_TRUE(sorted({"A", "a"}));
  // Bytes compare unsigned: a non-ASCII path sorts after every ASCII one.
  EXPECT_TRUE(sorted({"z", "\u00e9"}));
  // U+00E9 starts with 0xC3, which is above 'z' (0x7A) only when compared unsigned.
  EXPECT_FALSE(sorted({"\u00e9", "z"}));
  EXPECT_EQ(ManifestError::not_sorted("a").message(),
            "manifest entries are not strictly sorted by path at a");

  // An unsorted list is refused on decoding too.
  Manifest m;
  // encode_manifest refuses an unsorted list, so a sorted one is encoded and its bytes are altered
  // afterwards.
  m.entries = {entry("a"), entry("b")};
  auto bytes = *encode_manifest(m);
  // Swap the two one-letter paths in place.
  for (auto& b : bytes) {
    // Only the paths hold these values: the hash bytes stop at 31 and the other fields are small.
    // The else keeps a swapped byte from being swapped back.
    if (b == 'a') b = 'b';
    else if (b == 'b') b = 'a';
  }
  EXPECT_EQ(decode_manifest(bytes).error(), ManifestError::not_sorted("a"));
}

TEST(Manifest, NameRules) {
  auto with_name = [](std::string name) {
    Manifest m;
    m.name = std::move(name);
    return check_manifest(m);
  };
  EXPECT_TRUE(with_name(""));
  EXPECT_TRUE(with_name(repeat("a", 60)));
  // The limit counts characters, so 60 four-byte characters still fit.
  EXPECT_TRUE(with_name(repeat("\U0001F600", 60)));  // 240 bytes
  EXPECT_EQ(with_name(repeat("a", 61)).error(), ManifestError::invalid_name(repeat("a", 61)));
  EXPECT_EQ(with_name("a\u200b").error().kind, K::InvalidName);
  EXPECT_EQ(with_name("a\tb").error().kind, K::InvalidName);
  EXPECT_EQ(ManifestError::invalid_name("x\u200b").message(),
            "invalid vorle name in manifest: x\u200b");
  // The name is checked before the paths.
  Manifest m;
  m.name = repeat("a", 61);
  m.entries = {entry("/bad")};
  EXPECT_EQ(check_manifest(m).error().kind, K::InvalidName);
}

TEST(Manifest, ManifestNameIsAlwaysValid) {
  // The tab is dropped as a control character, not turned into a space, so the two words join.
  EXPECT_EQ(manifest_name("  Photos\t2024  "), "Photos2024");
  EXPECT_EQ(manifest_name(repeat("a", 61)), repeat("a", 60));
  // The input has 61 characters and nothing to trim; cutting off the b leaves the space at the
  // end.
  EXPECT_EQ(manifest_name(repeat("a", 59) + " b"), repeat("a", 59) + " ");
  EXPECT_EQ(manifest_name("\u200b\u3000x\u202e"), "x");
  EXPECT_EQ(manifest_name(""), "");
  // Two-byte characters past the limit, bytes that are not UTF-8, and a mix of spaces and control
  // characters that is still too long after dropping and trimming.
  for (std::string in : std::initializer_list<std::string>{repeat("\u00e9", 70), std::string("\xff\xfe"), repeat(" a\u0085", 40)}) {
    Manifest m;
    m.name = manifest_name(in);
    EXPECT_TRUE(check_manifest(m)) << in;
  }
}

TEST(Manifest, ErrorsOfBuildingShowPathsAndDebugForms) {
  // The byte 0xFF never occurs in UTF-8, so both text forms must show U+FFFD for it.
  auto io = ManifestError::io_error("/x/\xff", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.message(), "I/O error at /x/\ufffd: Permission denied");
  EXPECT_EQ(io.debug(), "Io { path: \"/x/\ufffd\", source: \"Permission denied\" }");
  EXPECT_EQ(ManifestError::not_a_directory("/r").message(), "vorle root is not a directory: /r");
  EXPECT_EQ(ManifestError::non_utf8_path("/r/\xff").message(),
            "path is not valid UTF-8: /r/\ufffd");
  EXPECT_EQ(ManifestError::blob_error("/r/f", "the file changed").message(),
            "cannot encrypt /r/f: the file changed");
  EXPECT_EQ(ManifestError{K::EmptyInput}.debug(), "EmptyInput");
}

}  // namespace
}  // namespace brennoak::core
