/*
 * Judges and repairs single path components. name_problem gives the first reason a name cannot
 * stay as it is, and savable_name returns the name untouched when there is none. Otherwise it
 * replaces forbidden characters, breaks up a drive prefix, mends endings and device names, then
 * shortens, and finally asks name_problem again about the result. Lengths are counted by
 * name_units and cut_name in the same unit, so a cut and the later check agree. No state is kept
 * between calls.
 */
#include "core/download/saved_names/saved_names.h"

#include "platform/encoding/utf8.h"
#include "core/names/names.h"
#include "platform/log/log.h"

namespace brennoak::core::download {
namespace {

constexpr std::string_view kTarget = "brennoak_core::download::saved_names";

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool windows_forbidden(char32_t c) {
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'|': case U'?': case U'*':
      return true;
    default:
      return is_control(c);
  }
}

bool drive_like(std::string_view name) {
  return name.size() >= 2 && ascii_letter(name[0]) && name[1] == ':';
}

// The cost of one character in the unit name_units counts: U+1F600 is 2 under Windows rules and 4
// bytes otherwise.
std::size_t char_units(char32_t c, std::size_t bytes, bool windows) {
  if (!windows) return bytes;
  return c > 0xFFFF ? 2 : 1;
}

bool ieq_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::size_t name_units(std::string_view name, bool windows) {
  if (!windows) return name.size();
  std::size_t units = 0;
  encoding::for_each_char(name, [&](char32_t c, std::size_t, std::size_t) {
    units += c > 0xFFFF ? 2 : 1;
    return true;
  });
  return units;
}

bool is_reserved_device_name(std::string_view name) {
  // Only the part before the first dot counts, so "nul.tar.gz" is judged as "nul". Without a dot,
  // find gives npos and min turns that into the whole name.
  std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
  // Trailing White_Space off: decode from the front, remember where the last other char ends.
  std::size_t keep = 0;
  encoding::for_each_char(stem, [&](char32_t c, std::size_t, std::size_t end) {
    if (!is_white_space(c)) keep = end;
    return true;
  });
  stem = stem.substr(0, keep);
  for (auto word : {"aux", "con", "nul", "prn"}) {
    if (ieq_ascii(stem, word)) return true;
  }
  if (stem.size() < 4) return false;
  std::string_view head = stem.substr(0, 3);
  if (!ieq_ascii(head, "com") && !ieq_ascii(head, "lpt")) return false;
  std::string_view tail = stem.substr(3);
  // "com0" fails the digit range, and "lpt10" has a two-byte tail that matches none of the
  // superscripts below, so neither is reserved.
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  // Superscripts one, two, three (U+00B9, U+00B2, U+00B3): two bytes each.
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

std::optional<std::string_view> name_problem(std::string_view name, bool windows) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return "it is not a plain file or folder name here";
  }
  // Asked under both rule sets: "C:" is refused even where a colon is otherwise allowed, while
  // "1:x" passes there because it does not start with an ASCII letter.
  if (drive_like(name)) return "it looks like a Windows drive";
  if (!windows) {
    if (name.size() > kMaxNameUnits) return "the name is too long for this computer";
    return std::nullopt;
  }
  if (name_units(name, true) > kMaxNameUnits) return "the name is too long for this computer";
  bool bad = false;
  encoding::for_each_char(name, [&](char32_t c, std::size_t, std::size_t) {
    // bad holds the verdict on the last character visited. Stopping at the first forbidden one
    // keeps a later allowed character from overwriting it.
    bad = windows_forbidden(c);
    return !bad;
  });
  if (bad) return "it contains a character Windows does not allow in names";
  // back() needs a non-empty name; the first check of this function has already returned for an
  // empty one.
  if (name.back() == '.' || name.back() == ' ') return "Windows drops a trailing dot or space from names";
  if (is_reserved_device_name(name)) return "it is a reserved device name on Windows";
  return std::nullopt;
}

// Trims first, because trimming can uncover a device name: "prn..." becomes "prn", then "prn_".
// The underscore goes before the first dot, where the device check looks, so "COM1.txt" becomes
// "COM1_.txt".
void fix_windows_name(std::string& name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) name = "_";
  if (is_reserved_device_name(name)) {
    auto dot = name.find('.');
    if (dot == std::string::npos) {
      name += '_';
    } else {
      name.insert(dot, "_");
    }
  }
}

std::string cut_name(std::string_view name, std::size_t limit, bool windows) {
  std::size_t total = 0;
  std::size_t kept = 0;
  encoding::for_each_char(name, [&](char32_t c, std::size_t begin, std::size_t end) {
    std::size_t u = char_units(c, end - begin, windows);
    if (total + u > limit) return false;
    total += u;
    kept = end;
    return true;
  });
  std::string out(name.substr(0, kept));
  constexpr std::string_view kZwj = "\u200D";
  constexpr std::string_view kVs16 = "\uFE0F";
  // Loops because removing one of the two can expose the other, as in a name cut just after U+FE0F
  // and a joiner.
  for (;;) {
    if (out.ends_with(kZwj)) {
      out.resize(out.size() - kZwj.size());
    } else if (out.ends_with(kVs16)) {
      out.resize(out.size() - kVs16.size());
    } else {
      break;
    }
  }
  return out;
}

std::optional<std::string> escape_marker_name(std::string_view name) {
  if (name.size() < kMarkerPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kMarkerPrefix.size(); ++i) {
    // Only the name is lowered; the comparison relies on kMarkerPrefix being lower case already.
    if (ascii_lower(name[i]) != kMarkerPrefix[i]) return std::nullopt;
  }
  return "_" + std::string(name);
}

std::string savable_name(std::string_view name, bool windows) {
  if (!name_problem(name, windows)) return std::string(name);
  std::string copy;
  if (windows) {
    encoding::for_each_char(name, [&](char32_t c, std::size_t begin, std::size_t end) {
      if (windows_forbidden(c)) {
        copy += '_';
      } else {
        copy.append(name.substr(begin, end - begin));
      }
      return true;
    });
  } else {
    copy = std::string(name);
  }
  // Under Windows rules the colon is already replaced above, so this changes only names judged by
  // the other rules: "c:stuff" becomes "c_stuff".
  if (drive_like(copy)) copy[1] = '_';
  if (windows) fix_windows_name(copy);
  if (name_units(copy, windows) > kMaxNameUnits) {
    auto dot = copy.rfind('.');
    std::string_view stem = copy;
    std::string_view ext;
    if (dot != std::string::npos && dot != 0) {
      stem = std::string_view(copy).substr(0, dot);
      ext = std::string_view(copy).substr(dot);
    }
    std::size_t ext_units = name_units(ext, windows);
    std::string cut;
    // An extension of more than 123 units would take over half of the 247, so it gets no
    // protection and the whole name is cut from its end. A shorter one is kept whole: 296 x's and
    // ".pdf" become 243 x's and ".pdf".
    if (2 * ext_units > kCutNameUnits) {
      cut = cut_name(copy, kCutNameUnits, windows);
    } else {
      cut = cut_name(stem, kCutNameUnits - ext_units, windows) + std::string(ext);
    }
    // stem and ext are views into copy, so the shortened name is built in cut and moved in only
    // once both have been used.
    copy = std::move(cut);
    // A cut can leave a trailing dot or space, or bare a device name, so the repair runs again.
    // The underscore it may add still fits, since the cut stops at 247 of 255 units.
    if (windows) fix_windows_name(copy);
  }
  // Reached without Windows rules by "", "." and "..", which nothing above changes there.
  if (name_problem(copy, windows)) {
    log::warn(kTarget, "a name no rule could make savable; saved as \"_\"");
    return "_";
  }
  return copy;
}

}  // namespace brennoak::core::download
