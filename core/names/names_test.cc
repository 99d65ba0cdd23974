/*
 * Pins the name rules with literal inputs and exact results. The invisible set is checked over the
 * whole code point range against ICU, while the cleaning and reader rules run from tables of cases
 * that sit on both sides of each length limit. The remaining tests cover sameness across case,
 * composition and Greek sigma, and the exact message texts. Inputs are written as escapes so that
 * invisible or look-alike characters stay readable in the source.
 */
#include "core/names/names.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <vector>

namespace brennoak::core {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Names, InvisibleSetIsFormatCharactersAndSeparators) {
  int count = 0;
  // The bool adds 0 or 1. The bound is the last code point, and surrogates are walked too, which
  // is harmless because the function only compares numbers.
  for (char32_t c = 0; c <= 0x10ffff; ++c) count += is_invisible(c);
  EXPECT_EQ(count, 172);
  // The set is Unicode's format characters plus the line and paragraph separators (checked
  // against the ICU data this build uses).
  int differ = 0;
  // The total alone would miss one character lacking and another wrongly added, so each code point
  // is compared as well.
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    const bool icu = type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
                     type == U_PARAGRAPH_SEPARATOR;
    differ += icu != is_invisible(c);
  }
  EXPECT_EQ(differ, 0);
}

TEST(Names, CleanVorleNameRules) {
  using K = VorleNameError::Kind;
  // Two spaces of 30 letters around one blank make 30 + 1 + 30 = 61, so inner white space counts
  // towards the limit. U+00A0 inside a name passes: it is white space, yet neither a control nor
  // in the invisible set.
  struct Case {
    std::string typed;
    std::expected<std::string, VorleNameError> out;
  } cases[] = {
      {"  Photos  ", "Photos"},
      {"   ", std::unexpected(VorleNameError{K::Empty, {}})},
      {"", std::unexpected(VorleNameError{K::Empty, {}})},
      {"\u3000Photos\u2003", "Photos"},  // White_Space beyond ASCII
      {repeat("a", 60), repeat("a", 60)},
      {repeat("a", 61), std::unexpected(VorleNameError{K::TooLong, {}})},
      {repeat("a", 30) + " " + repeat("a", 30), std::unexpected(VorleNameError{K::TooLong, {}})},
      // Composed after normalisation: 60 characters though typed as 120.
      {repeat("e\u0301", 60), repeat("\u00e9", 60)},
      {"a\u200bb", std::unexpected(VorleNameError{K::BadCharacter, {}})},
      {"a\u202eb", std::unexpected(VorleNameError{K::BadCharacter, {}})},
      {"a\u00adb", std::unexpected(VorleNameError{K::BadCharacter, {}})},
      {"a\tb", std::unexpected(VorleNameError{K::BadCharacter, {}})},
      {"a\u0085b", std::unexpected(VorleNameError{K::BadCharacter, {}})},
      {"a\u00a0b", "a\u00a0b"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_vorle_name(c.typed), c.out) << c.typed;
  // Two typed characters compose to one, and the count is taken after that.
  EXPECT_EQ(char_count(*clean_vorle_name("e\u0301")), 1u);
}

TEST(Names, TakenComparesWithoutCase) {
  std::vector<std::string> others{"Music", "Photos"};
  // Builds the expected refusal; its name is the spelling in the list, not the one typed.
  auto taken = [](std::string name) {
    return std::expected<std::string, VorleNameError>(
        std::unexpected(VorleNameError{VorleNameError::Kind::Taken, std::move(name)}));
  };
  EXPECT_EQ(clean_vorle_name("PHOTOS", others), taken("Photos"));
  EXPECT_EQ(clean_vorle_name(" photos ", others), taken("Photos"));
  EXPECT_EQ(clean_vorle_name("Photos 2", others), "Photos 2");
  // Renaming leaves the renamed vorle out of the list.
  std::vector<std::string> without_self{"Music"};
  EXPECT_EQ(clean_vorle_name("PHOTOS", without_self), "PHOTOS");
  EXPECT_EQ(clean_vorle_name("PHOTOS", others).error().message(),
            "another vorle is called \u201cPhotos\u201d");

  // The capital sigma at the end of the word lower-cases to the final sigma.
  std::vector<std::string> greek{"\u039f\u0394\u039f\u03a3"};
  // Both sides end in the final sigma: the stored capitals get it from lower-casing, the typed
  // word has it already. The next check types the ordinary sigma at the end, which lower-casing
  // leaves alone, so the names differ.
  EXPECT_EQ(clean_vorle_name("\u03bf\u03b4\u03bf\u03c2", greek), taken("\u039f\u0394\u039f\u03a3"));
  EXPECT_FALSE(names_equal("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"));
  // Composed and decomposed forms are the same name; full mapping turns U+0130 into two.
  EXPECT_TRUE(names_equal("Caf\u00e9", "CAFE\u0301"));
  EXPECT_TRUE(names_equal("\u0130", "i\u0307"));
  // Lower-casing keeps U+00DF as it is; case folding would have turned it into "ss" and made these
  // equal.
  EXPECT_FALSE(names_equal("Strasse", "Stra\u00dfe"));
}

TEST(Names, CheckVorleNameAndMessages) {
  // Emptiness is refused by clean_vorle_name, not by this check.
  EXPECT_TRUE(check_vorle_name(""));
  // Each of these takes four bytes in UTF-8 and two units in UTF-16, so the 60 pass only because
  // scalar values are counted.
  EXPECT_TRUE(check_vorle_name(repeat("\U0001F600", 60)));
  EXPECT_FALSE(check_vorle_name(repeat("a", 61)));
  EXPECT_FALSE(check_vorle_name("a\x7f"));
  // name may be left out because it has an empty default; only Taken uses it in its text.
  EXPECT_EQ(VorleNameError{VorleNameError::Kind::Empty}.message(), "a vorle needs a name");
  EXPECT_EQ(VorleNameError{VorleNameError::Kind::TooLong}.message(),
            "a vorle's name has at most 60 characters");
  EXPECT_EQ(VorleNameError{VorleNameError::Kind::BadCharacter}.message(),
            "a vorle's name cannot hold invisible or control characters");
}

TEST(Names, ReaderNames) {
  // Nothing is trimmed here: a space and 39 letters make 40 and pass, while a space before or
  // after 40 letters makes 41 and fails. The newline in "Ann\n" is refused for the same reason,
  // where a vorle's name would have lost it to trimming.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {repeat("a", 40), true},
      {repeat("a", 41), false},
      {" " + repeat("a", 39), true},
      {" " + repeat("a", 40), false},
      {repeat("a", 40) + " ", false},
      {"   ", false},
      {"", false},
      {"Ann\u200b", false},
      {"Ann\n", false},
      {repeat("\U0001F600", 40), true},
      {"Z\u00fcrich laptop", true},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_reader_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace brennoak::core
