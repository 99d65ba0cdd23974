// Whether one received name (a single path component) can be saved unchanged, and the smallest
// change that makes any name savable, under this computer's rules (lengths in UTF-8 bytes) or
// Windows rules (UTF-16 units, forbidden characters, trailing dots and spaces, device names).
// Pure text work; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace brennoak::core::download {

// What a receive folder's file system allows: its two flags, and the largest file it holds.
struct NameRules {
  bool windows = false;
  bool case_insensitive = false;
  std::uint64_t largest_file = std::numeric_limits<std::uint64_t>::max();
};

inline constexpr std::size_t kMaxNameUnits = 255;
inline constexpr std::size_t kCutNameUnits = 247;
inline constexpr std::size_t kMaxKeptExtensionUnits = 123;
inline constexpr std::string_view kMarkerPrefix = ".brennoak-";

// Units of a name: UTF-16 units under Windows rules, else bytes.
std::size_t name_units(std::string_view name, bool windows);

// Nothing when the name can be saved unchanged, else the reason.
std::optional<std::string_view> name_problem(std::string_view name, bool windows);
bool is_reserved_device_name(std::string_view name);
// The name itself when savable, else a repaired copy; never fails ("_" at worst, with a WARN).
std::string savable_name(std::string_view name, bool windows);
void fix_windows_name(std::string& name);
// The longest start of the name within the limit, never splitting a character, without a
// trailing zero-width joiner or U+FE0F.
std::string cut_name(std::string_view name, std::size_t limit, bool windows);
// "_" + name when the name, ASCII letters lowered, equals or begins with ".brennoak-".
std::optional<std::string> escape_marker_name(std::string_view name);

}  // namespace brennoak::core::download
