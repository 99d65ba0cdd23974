// What a receiver chose not to get of a received vorle: top-level entries, or entries one level
// inside a top-level folder, as a set of texts. Pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brennoak::core {

// Ordered by the bytes of the texts, no duplicates.
using LeftOutSet = std::set<std::string>;

// Which rule an entry breaks.
struct LeftOutError {
  enum class Rule {
    TooManyNames,  // more than two names
    EmptyName,     // an empty name
    DotName,       // a name "." or ".."
    BadCharacter,  // a control character, a backslash, or text that is not UTF-8
  };
  Rule rule;
  std::string entry;
  std::string message() const;
};

// Whether the text is a plain left-out entry: at most two names split on "/", none empty, "."
// or "..", no control character (U+0000-U+001F, U+007F-U+009F) and no backslash.
bool check_left_out_path(std::string_view text);

// The set of the entries in normal form (an entry under another entry dropped, duplicates
// merged, ordered), or the rule that the first entry not plain breaks.
std::expected<LeftOutSet, LeftOutError> parse_left_out(const std::vector<std::string>& entries);

// The plain ones among the names, in their order; the others dropped silently.
std::vector<std::string> collect_entry_names(const std::vector<std::string>& names);
// The set of the names as given: sorted, merged, nothing checked or dropped.
LeftOutSet left_out_from_names(const std::vector<std::string>& names);
// The entry of the set that leaves the path out: its first name, or its first two names.
std::optional<std::string> is_left_out(const LeftOutSet& set, std::string_view path);

enum class TickState { On, Off, Part };
// One tick of the what-to-get tree; `siblings` are the paths shown beside `path` (it included).
void tick_left_out(LeftOutSet& set, std::string_view path, bool on,
                   const std::vector<std::string>& siblings);
TickState tick_left_out_many(const LeftOutSet& set, std::string_view path);

}  // namespace brennoak::core
