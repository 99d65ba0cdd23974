// The entry step's landing of one file: wrong sizes, taken places, and a partial folder swapped
// for a link.
#include "core/download/round/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/blob/stream/stream.h"
#include "core/download/round/test_support.h"
#include "core/keys/keys.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::download {
namespace {

namespace fs = std::filesystem;

// One blob of 200,000 plain bytes is landed against three false sizes, then its true size, then
// two places that no longer hold what was expected. The blob file is written again before each
// call, since a landing that succeeds removes it.
TEST(LandFile, ABlobLongerOrShorterThanAnnouncedIsNeverPlaced) {
  testing::TempDir dir;
  auto cipher = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  auto plain = pattern(200'000, 3);
  auto blob = *encipher_bytes(plain, cipher);
  auto partial = dir.path() / "recv" / ".brennoak-partial";
  fs::create_directories(partial);
  // Without this mark the landing turns the partial folder away with a not-found error, and the
  // size checks would not be reached.
  write_file(partial / ".brennoak-here", {});
  // The first two sizes make the blob longer than announced, by one byte and by far; the last
  // makes it one byte shorter.
  for (std::uint64_t size : {std::uint64_t{199'999}, std::uint64_t{1000}, std::uint64_t{200'001}}) {
    write_file(partial / "x.blob", blob);
    ManifestEntry e{"a.bin", size, 1'700'000'000, {}};
    auto r = land_file(*cipher, partial / "x.blob", partial / "x.plain", dir.path() / "recv", "a.bin", e, PlaceState{});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<download_error::SizeMismatch>()) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("a.bin: expected " + std::to_string(size) + " bytes, got "));
    EXPECT_FALSE(fs::exists(partial / "x.plain"));
    EXPECT_FALSE(fs::exists(dir.path() / "recv" / "a.bin"));
    // Cut off at the size, not after deciphering all of it.
    if (size < 200'000) {
      auto got = r.error().get<download_error::SizeMismatch>()->got;
      // With 1000 announced, at most 66,536 bytes may have been counted, well below the 200,000 a
      // full deciphering gives.
      EXPECT_LE(got, size + 65'536);
    }
  }
  write_file(partial / "x.blob", blob);
  ManifestEntry e{"a.bin", 200'000, 1'700'000'000, {}};
  auto r = land_file(*cipher, partial / "x.blob", partial / "x.plain", dir.path() / "recv", "a.bin", e, PlaceState{});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ(read_file(dir.path() / "recv" / "a.bin"), plain);
  EXPECT_FALSE(fs::exists(partial / "x.blob"));
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "recv" / "a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  // The entry's time is in whole seconds, so a nanosecond part would show a time that did not come
  // from the entry.
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);

  // A place taken since it was found free, or an own copy changed since: kept, nothing written,
  // no temporary file left.
  write_file(dir.path() / "recv" / "b.bin", {'u'});
  write_file(partial / "x.blob", blob);
  r = land_file(*cipher, partial / "x.blob", partial / "x.plain", dir.path() / "recv", "b.bin", e, PlaceState{});
  ASSERT_TRUE(r) << r.error().message();
  // A taken place is no error: the result holds a value, and that value is an empty stamp.
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_file(dir.path() / "recv" / "b.bin"), std::vector<std::uint8_t>{'u'});
  EXPECT_FALSE(fs::exists(partial / "x.plain"));
  write_file(partial / "x.blob", blob);
  // This stamp does not match the a.bin landed above, so that copy counts as changed since it was
  // recorded.
  FileStamp old{1, 1, 1};
  r = land_file(*cipher, partial / "x.blob", partial / "x.plain", dir.path() / "recv", "a.bin", e,
                PlaceState::own_copy(old));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_file(dir.path() / "recv" / "a.bin"), plain);
  EXPECT_FALSE(fs::exists(partial / "x.plain"));
}

// The partial folder swapped for a link after the fetch looked at it, the link's target made to
// look like the receiver's own (here mark and blob): the landing makes nothing there.
TEST(LandFile, APartialFolderSwappedForALinkGetsNothingOutside) {
  testing::TempDir dir;
  auto cipher = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  auto blob = *encipher_bytes(pattern(50'000, 4), cipher);
  const auto recv = dir.path() / "recv";
  const auto partial = recv / ".brennoak-partial";
  const auto outside = dir.path() / "outside";
  fs::create_directories(partial);
  fs::create_directories(outside);
  for (const auto& at : {partial, outside}) {
    write_file(at / ".brennoak-here", {});
    write_file(at / "x.blob", blob);
  }
  // The real folder is moved aside to free its name, so the same path now leads through the link
  // to `outside`.
  fs::rename(partial, recv / "aside");
  fs::create_directory_symlink(outside, partial);
  ManifestEntry e{"a.bin", 50'000, 1'700'000'000, {}};
  auto r = land_file(*cipher, partial / "x.blob", partial / "x.plain", recv, "a.bin", e, PlaceState{});
  ASSERT_FALSE(r);
  // The link is reported as a missing partial folder, unlike a link on the way to the saved place,
  // which has its own message.
  EXPECT_EQ(r.error().message(), "I/O error on " + partial.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(outside / "x.plain"));
  // The two entries are the mark and the blob put there above; a third would be something the
  // landing made.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(recv / "a.bin"));
}

// The round opens its folders once for all its landings: each landing looks at them again, so a
// change made after the first file landed takes the next file nowhere else, with the error a
// landing that opened them afresh gives.
TEST(LandFile, TheRoundsOpenedFoldersAreLookedAtAgainForEveryFile) {
  auto cipher = make_xchacha_cipher(CipherKey{1}, CipherKey{2});
  const auto plain = pattern(4096, 5);
  const auto blob = *encipher_bytes(plain, cipher);
  // Both landings of a case share this entry: the `saved_as` handed to `land` decides the place,
  // not the path given here.
  const ManifestEntry e{"d/b.bin", 4096, 1'700'000'000, {}};
  struct Case {
    const char* change;
    std::function<void(const fs::path& recv, const fs::path& outside)> make;
    bool refused_as_link;  // else the partial folder's not-found error
  };
  // The look-alike carries the mark too, so finding a marked folder at the right path is not
  // enough to pass.
  auto look_alike = [](const fs::path& at) {
    fs::create_directories(at / ".brennoak-partial");
    write_file(at / ".brennoak-partial" / ".brennoak-here", {});
  };
  const std::vector<Case> cases = {
      {"the partial folder swapped for a link to a look-alike",
       [&](const fs::path& recv, const fs::path& outside) {
         look_alike(outside);
         fs::rename(recv / ".brennoak-partial", recv / "aside");
         fs::create_directory_symlink(outside / ".brennoak-partial", recv / ".brennoak-partial");
       },
       false},
      {"the partial folder replaced by another one",
       [&](const fs::path& recv, const fs::path&) {
         // No link is involved here: a real, marked folder at the same path is still refused,
         // because it is not the one the round opened.
         fs::rename(recv / ".brennoak-partial", recv / "aside");
         look_alike(recv);
       },
       false},
      {"the here mark gone",
       [&](const fs::path& recv, const fs::path&) { fs::remove(recv / ".brennoak-partial" / ".brennoak-here"); },
       false},
      {"the receive folder moved and a look-alike put at its path",
       [&](const fs::path& recv, const fs::path& outside) {
         // A landing that went on through the folders opened earlier would put its file under
         // `outside/moved`, where the walk below would find it.
         fs::rename(recv, outside / "moved");
         look_alike(recv);
         // With `d` present, a missing folder at the saved place cannot be the cause of the
         // refusal.
         fs::create_directories(recv / "d");
       },
       false},
      {"the place's folder swapped for a link",
       [&](const fs::path& recv, const fs::path& outside) {
         // The partial folder stays as it was in this case, so the landing gets past it and is
         // refused only at the saved place.
         fs::create_directories(outside / "d");
         fs::rename(recv / "d", recv / "aside");
         fs::create_directory_symlink(outside / "d", recv / "d");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case gets its own tree, since the change it makes spoils the folders for the next one.
    testing::TempDir dir;
    const auto recv = dir.path() / "recv";
    const auto partial = recv / ".brennoak-partial";
    const auto outside = dir.path() / "outside";
    fs::create_directories(partial);
    fs::create_directories(outside);
    write_file(partial / ".brennoak-here", {});
    FolderSyncs syncs;
    LandingFolders folders(recv);
    // `aids` points at `syncs` and `folders`, which must outlive both landings; sharing them is
    // what makes the second landing meet folders that are already open.
    const LandingAids aids{cipher, &syncs, -1, -1, &folders};
    auto land = [&](const std::string& saved_as) {
      // The blob comes from memory and no x.blob is written, so the not-found error expected below
      // cannot be about a missing blob file.
      return land_file(*cipher, partial / "x.blob", partial / "x.plain", recv, saved_as, e, PlaceState{}, aids,
                       nullptr, std::span<const std::uint8_t>(blob));
    };
    // This landing opens the round's folders and makes `recv/d`, which the last case then renames.
    auto first = land("d/a.bin");
    ASSERT_TRUE(first && *first) << (first ? "not landed" : first.error().message());
    EXPECT_EQ(read_file(recv / "d" / "a.bin"), plain);

    c.make(recv, outside);
    auto r = land("d/b.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.refused_as_link
                                       ? "refusing to write d/b.bin: it would pass through a symbolic link"
                                       : "I/O error on " + partial.string() + ": No such file or directory");
    // The walk does not follow directory links, but `outside` lies within the temporary folder, so
    // a link's target is looked through at its real path.
    for (const auto& at : {dir.path(), outside}) {
      for (auto it = fs::recursive_directory_iterator(at); it != fs::recursive_directory_iterator(); ++it) {
        EXPECT_NE(it->path().filename(), "b.bin") << it->path();
        // A file refused at its place stays in the partial folder, as after any failed landing.
        if (it->path().filename() == "x.plain") {
          // Only the case refused at its place has deciphered anything by then; the other four
          // must stop before x.plain is made.
          EXPECT_TRUE(c.refused_as_link && it->path() == partial / "x.plain") << it->path();
        }
      }
    }
  }
}

}  // namespace
}  // namespace brennoak::core::download
