/*
 * Turns typed text into names that can be stored, compared and shown, with ICU doing the Unicode
 * work. clean_vorle_name is the main path: it normalises first, and the length, character and
 * sameness checks then work on that result, so what is measured is what is returned. The
 * per-character checks walk the UTF-8 through encoding::for_each_char. valid_reader_name instead
 * judges the text exactly as given, with no trimming or composing. The functions share no mutable
 * state.
 */
#include "core/names/names.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/encoding/utf8.h"

namespace brennoak::core {
namespace {

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string VorleNameError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "a vorle needs a name";
    case Kind::TooLong:
      return "a vorle's name has at most 60 characters";
    case Kind::BadCharacter:
      return "a vorle's name cannot hold invisible or control characters";
    case Kind::Taken:
      return "another vorle is called \u201c" + name + "\u201d";
  }
  // Reached only if kind holds a value outside the enumerators; a new Kind needs its own case
  // above.
  return {};
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool is_invisible(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  // Both ends of a range are included. The test compares this table with ICU's data, so an ICU
  // that knows more format characters makes it fail until a range is added here.
  static constexpr Range kRanges[] = {
      {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
      {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
      {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f},
  };
  for (const Range& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  encoding::for_each_char(text, [&](char32_t, std::size_t, std::size_t) {
    ++n;
    return true;
  });
  return n;
}

std::string trim_white_space(std::string_view text) {
  // begin at text.size() means no visible character was met yet, which no real start offset can
  // equal. For "  Photos  " begin becomes 2 and end 8, giving six bytes. White space alone leaves
  // begin above end, and the empty text leaves both at 0; both return empty.
  std::size_t begin = text.size(), end = 0;
  encoding::for_each_char(text, [&](char32_t c, std::size_t s, std::size_t e) {
    if (!is_white_space(c)) {
      if (begin == text.size()) begin = s;
      end = e;
    }
    return true;
  });
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string normalize_name(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // When ICU cannot supply or apply NFC the name is still trimmed, only left uncomposed, so
  // callers get no error.
  if (U_FAILURE(status)) return trim_white_space(text);
  const auto input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString composed = nfc->normalize(input, status);
  if (U_FAILURE(status)) return trim_white_space(text);
  return trim_white_space(to_utf8(composed));
}

std::string lower_case(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same under any user locale: "I" becomes "i" even where
  // Turkish rules would give a dotless one.
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

bool names_equal(std::string_view a, std::string_view b) {
  auto folded = [](std::string_view text) {
    const std::string n = normalize_name(text);
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(n.data(), static_cast<int32_t>(n.size())));
    // The root locale gives the language-neutral full mapping, with the final-sigma rule.
    s.toLower(icu::Locale::getRoot());
    // The lower-cased text is not composed again: U+0130 becomes "i" plus U+0307, which equals
    // that pair typed directly, since NFC has no single character for it.
    return to_utf8(s);
  };
  return folded(a) == folded(b);
}

bool check_vorle_name(std::string_view name) {
  std::size_t n = 0;
  bool ok = true;
  encoding::for_each_char(name, [&](char32_t c, std::size_t, std::size_t) {
    // The count goes up before the comparison, so character 60 passes and character 61 fails. ok
    // never returns to true.
    if (++n > kMaxVorleNameChars || is_control(c) || is_invisible(c)) ok = false;
    return ok;
  });
  return ok;
}

std::expected<std::string, VorleNameError> clean_vorle_name(
    std::string_view typed, std::span<const std::string> other_names) {
  std::string name = normalize_name(typed);
  if (name.empty()) return std::unexpected(VorleNameError{VorleNameError::Kind::Empty, {}});
  // Tested apart from check_vorle_name, which folds length and characters into one bool; after
  // this line its false can only mean a bad character.
  if (char_count(name) > kMaxVorleNameChars)
    return std::unexpected(VorleNameError{VorleNameError::Kind::TooLong, {}});
  if (!check_vorle_name(name))
    return std::unexpected(VorleNameError{VorleNameError::Kind::BadCharacter, {}});
  for (const std::string& other : other_names) {
    // names_equal normalises both sides, so stored names need not be normalised already. The first
    // match is reported in its stored spelling.
    if (names_equal(other, name))
      return std::unexpected(VorleNameError{VorleNameError::Kind::Taken, other});
  }
  return name;
}

bool valid_reader_name(std::string_view name) {
  std::size_t n = 0;
  bool ok = true, has_visible = false;
  encoding::for_each_char(name, [&](char32_t c, std::size_t, std::size_t) {
    if (++n > kMaxReaderNameChars || is_control(c) || is_invisible(c)) ok = false;
    if (!is_white_space(c)) has_visible = true;
    return ok;
  });
  // The empty text never runs the callback, so has_visible is what refuses it.
  return ok && has_visible;
}

}  // namespace brennoak::core
