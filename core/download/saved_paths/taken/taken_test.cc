/*
 * Checks the bookkeeping through its public calls: clashes between file and folder places,
 * first-come ownership, and the separate map of saved folders. It also recomputes the hashes from
 * the process key to show that both hashers use it.
 */
#include "core/download/saved_paths/taken/taken.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace brennoak::core::download {
namespace {

TEST(TakenNames, FilePlacesFolderPlacesAndTheirOwners) {
  TakenNames ci(NameRules{false, true});
  ci.taken_mark_path("README.TXT", "README.TXT");
  EXPECT_FALSE(ci.taken_path_is_free("Readme.txt", "Readme.txt"));
  TakenNames cs(NameRules{false, false});
  cs.taken_mark_path("README.TXT", "README.TXT");
  EXPECT_TRUE(cs.taken_path_is_free("Readme.txt", "Readme.txt"));

  TakenNames t(NameRules{});
  t.taken_mark_path("docs", "docs");
  // "docs" is a file place by now, so it cannot also be the parent folder of x.txt.
  EXPECT_FALSE(t.taken_path_is_free("docs/x.txt", "docs/x.txt"));
  t.taken_mark_path("other/x.txt", "other/x.txt");
  EXPECT_FALSE(t.taken_path_is_free("other", "other"));

  TakenNames owners(NameRules{false, true});
  owners.taken_mark_path("A/one.txt", "A/one.txt");
  // The file names differ; the refusal comes from the folder. Place "a" belongs to sent folder
  // "A", and sent folder "a" is another text.
  EXPECT_FALSE(owners.taken_path_is_free("a/two.txt", "a/two.txt"));
  EXPECT_TRUE(owners.taken_path_is_free("A/two.txt", "A/two.txt"));
}

TEST(TakenNames, LookupsAndExactMarks) {
  TakenNames t(NameRules{});
  EXPECT_FALSE(t.taken_lookup("never"));
  t.taken_mark("place", "sent");
  // taken_mark gives "place" an id and an owner, but records no saved place for it.
  EXPECT_FALSE(t.taken_lookup("place"));
  t.taken_mark_exact("s/x.txt", "p/x.txt");
  // "s" already has "p", so "q" is ignored.
  t.taken_mark_exact("s/y.txt", "q/y.txt");
  EXPECT_EQ(t.taken_lookup("s"), "p");
  EXPECT_EQ(ancestor_pairs("a/b/c.txt", "x/y/z.txt"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"a/b", "x/y"}}));
  EXPECT_TRUE(ancestor_pairs("a", "x/y").empty());
}

// The maps hash with SipHash under a random key, so a listing cannot be built to collide.
TEST(TakenNames, TextsAndIdsHashUnderTheProcesssRandomKey) {
  auto key = detail::process_hash_key();
  ASSERT_EQ(key.size(), crypto_shorthash_KEYBYTES);
  EXPECT_FALSE(std::all_of(key.begin(), key.end(), [](unsigned char b) { return b == 0; }));
  auto expected = [&](const void* data, std::size_t size) {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, static_cast<const unsigned char*>(data), size, key.data());
    std::size_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
  };
  // The two long texts have 248 bytes each and differ in the last one alone, so the whole length
  // has to enter the hash.
  for (const std::string& text : std::vector<std::string>{"", "a", std::string(247, 'x') + "1", std::string(247, 'x') + "2"}) {
    EXPECT_EQ(KeyedTextHash{}(text), expected(text.data(), text.size())) << text.size();
  }
  for (std::uint32_t id : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(KeyedIdHash{}(id), expected(&id, sizeof id));
  EXPECT_NE(KeyedTextHash{}("a"), std::hash<std::string_view>{}("a"));
  // Equal addresses show that both calls see the same stored key.
  EXPECT_EQ(detail::process_hash_key().data(), key.data());  // drawn once
}

}  // namespace
}  // namespace brennoak::core::download
