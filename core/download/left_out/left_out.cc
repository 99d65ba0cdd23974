/*
 * Checks, reduces and edits the set of entries a receiver leaves out, each a top-level name or a
 * name one level inside it. broken_rule judges a single text, and parse_left_out builds on it to
 * turn a list into a set where no entry lies under another. tick_left_out edits a set for one
 * tick, while is_left_out and tick_left_out_many only read it. Finding what lies below a folder
 * relies on the set's byte order: entries that start with "folder/" stand next to each other.
 */
#include "core/download/left_out/left_out.h"

#include <optional>

namespace brennoak::core {
namespace {

// Decodes one UTF-8 character at s[i]; nullopt when the bytes are not valid UTF-8.
std::optional<char32_t> next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so refusing them here spares
    // two-byte characters the overlong check below.
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    // Each following byte adds six bits: C2 85 starts with cp 0x02 and ends as 0x85.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  i += n;
  return cp;
}

// The order of the checks decides which rule is reported: the count of names first, then each name
// from the left, then the characters.
std::optional<LeftOutError::Rule> broken_rule(std::string_view text) {
  using Rule = LeftOutError::Rule;
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // k also takes the value text.size(), which closes the last name. So "a/" gives "a" and "", and
  // an empty text gives one empty name.
  for (std::size_t k = 0; k <= text.size(); ++k) {
    if (k == text.size() || text[k] == '/') {
      names.push_back(text.substr(start, k - start));
      start = k + 1;
    }
  }
  if (names.size() > 2) return Rule::TooManyNames;
  for (auto name : names) {
    if (name.empty()) return Rule::EmptyName;
    if (name == "." || name == "..") return Rule::DotName;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = next_char(text, i);
    if (!c) return Rule::BadCharacter;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || *c == U'\\') return Rule::BadCharacter;
  }
  return std::nullopt;
}

}  // namespace

std::string LeftOutError::message() const {
  switch (rule) {
    case Rule::TooManyNames:
      return "a left-out entry has more than two names";
    case Rule::EmptyName:
      return "a left-out entry has an empty name";
    case Rule::DotName:
      return "a left-out entry has a name \".\" or \"..\"";
    case Rule::BadCharacter:
      return "a left-out entry has a control character or a backslash";
  }
  return {};
}

bool check_left_out_path(std::string_view text) { return !broken_rule(text).has_value(); }

std::expected<LeftOutSet, LeftOutError> parse_left_out(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (auto rule = broken_rule(e)) return std::unexpected(LeftOutError{*rule, e});
  }
  // Views into entries, which outlives this set; it is filled before the loop so that a parent
  // counts even when listed after its child.
  std::set<std::string_view> given(entries.begin(), entries.end());
  LeftOutSet out;
  for (const auto& e : entries) {
    auto slash = e.find('/');
    // An entry inside a top-level entry that is itself left out says nothing more.
    if (slash != std::string::npos && given.contains(std::string_view(e).substr(0, slash))) {
      continue;
    }
    out.insert(e);
  }
  return out;
}

std::vector<std::string> collect_entry_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (check_left_out_path(n)) out.push_back(n);
  }
  return out;
}

LeftOutSet left_out_from_names(const std::vector<std::string>& names) {
  return LeftOutSet(names.begin(), names.end());
}

std::optional<std::string> is_left_out(const LeftOutSet& set, std::string_view path) {
  if (set.empty()) return std::nullopt;
  auto first = path.find('/');
  std::string one(path.substr(0, first));
  if (set.contains(one)) return one;
  if (first == std::string_view::npos) return std::nullopt;
  auto second = path.find('/', first + 1);
  // Without a second slash, second is npos and substr takes the whole path.
  std::string two(path.substr(0, second));
  if (set.contains(two)) return two;
  return std::nullopt;
}

namespace {
void erase_below(LeftOutSet& set, std::string_view path) {
  // The slash keeps a mere namesake out: "Photos/" matches "Photos/2020" but not "Photos2".
  const std::string prefix = std::string(path) + "/";
  for (auto it = set.lower_bound(prefix); it != set.end() && it->starts_with(prefix);) {
    it = set.erase(it);
  }
}
}  // namespace

void tick_left_out(LeftOutSet& set, std::string_view path, bool on,
                   const std::vector<std::string>& siblings) {
  if (!on) {
    erase_below(set, path);
    set.insert(std::string(path));
    return;
  }
  set.erase(std::string(path));
  erase_below(set, path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return;
  std::string parent(path.substr(0, slash));
  // If the parent was not left out itself, removing the entries above was enough.
  if (set.erase(parent) == 0) return;
  const std::string prefix = parent + "/";
  // The parent's one entry stood for everything in it, so the siblings directly inside it, except
  // path, now need entries of their own.
  for (const auto& s : siblings) {
    if (s == path || !s.starts_with(prefix)) continue;
    if (s.find('/', prefix.size()) != std::string::npos) continue;
    set.insert(s);
  }
}

TickState tick_left_out_many(const LeftOutSet& set, std::string_view path) {
  if (is_left_out(set, path)) return TickState::Off;
  const std::string prefix = std::string(path) + "/";
  auto it = set.lower_bound(prefix);
  if (it != set.end() && it->starts_with(prefix)) return TickState::Part;
  return TickState::On;
}

}  // namespace brennoak::core
