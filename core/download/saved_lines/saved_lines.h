// The lines the window shows for files saved under another name than the sender's: one line per
// changed name, ‘A:B’ saved as ‘A_B’ (12 files), rather than one per file. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brennoak::core::download {

struct SavedLine {
  std::string path;      // the sent path up to and including its first changed name
  std::string saved_as;  // the place up to and including the same name
  std::uint64_t files = 0;
  bool operator==(const SavedLine&) const = default;
};

struct SavedRecord {
  std::string path;
  std::string saved_as;
};

// The (path, saved_as) key of a file's line; nothing when the place equals the path or has
// another number of names.
std::optional<std::pair<std::string, std::string>> saved_line_key(std::string_view path,
                                                                  std::string_view saved_as);

// Lines gathered in the order of their first file; adds files one at a time.
class SavedLinesBuilder {
 public:
  void add(std::string_view path, std::string_view saved_as);
  std::vector<SavedLine> take() { return std::move(lines_); }

 private:
  std::vector<SavedLine> lines_;
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const;
  };
  std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> index_;
};

// From stored records, ordered by path first.
std::vector<SavedLine> list_saved_lines(std::vector<SavedRecord> records);

}  // namespace brennoak::core::download
