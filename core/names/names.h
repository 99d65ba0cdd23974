// Rules for vorle names and receivers' names: Unicode normalisation (NFC, White_Space trimmed),
// case-insensitive sameness with Unicode's full lower-case mapping, and the characters a name
// may not hold. Lengths count Unicode scalar values. Texts are UTF-8. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brennoak::core {

inline constexpr std::size_t kMaxVorleNameChars = 60;
inline constexpr std::size_t kMaxReaderNameChars = 40;

struct VorleNameError {
  enum class Kind : std::uint8_t { Empty, TooLong, BadCharacter, Taken };
  Kind kind;
  std::string name{};  // Taken: the other vorle's stored name

  std::string message() const;
  bool operator==(const VorleNameError&) const = default;
};

// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);
// Unicode's format characters plus the line and paragraph separators (172 code points).
bool is_invisible(char32_t c);
// Unicode White_Space.
bool is_white_space(char32_t c);

// Trims White_Space from both ends.
std::string trim_white_space(std::string_view text);
// NFC, then White_Space trimmed from both ends.
std::string normalize_name(std::string_view text);
// Both normalised and fully lower-cased (final sigma included), then compared byte for byte.
bool names_equal(std::string_view a, std::string_view b);
// At most 60 characters, no control or invisible character. The empty text passes.
bool check_vorle_name(std::string_view name);
// The normalised name, or why it cannot be a vorle's name among the owner's other vorles.
std::expected<std::string, VorleNameError> clean_vorle_name(
    std::string_view typed, std::span<const std::string> other_names = {});
// Not empty or white space only, at most 40 characters as given, no control or invisible one.
bool valid_reader_name(std::string_view name);

// Unicode's full lower-case mapping, language-neutral (final sigma included); no normalisation.
std::string lower_case(std::string_view text);

// The number of Unicode scalar values (an ill-formed byte counts as one).
std::size_t char_count(std::string_view text);

}  // namespace brennoak::core
