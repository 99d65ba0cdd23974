/*
 * Condenses pairs of sent and saved paths into counted lines. saved_line_key cuts both paths just
 * after their first differing name, and SavedLinesBuilder counts the files that share such a key.
 * list_saved_lines sorts stored records by path, feeds them through the builder and takes the
 * result.
 */
#include "core/download/saved_lines/saved_lines.h"

#include <algorithm>
#include <functional>

#include "core/download/folder/disk/disk.h"

namespace brennoak::core::download {

std::optional<std::pair<std::string, std::string>> saved_line_key(std::string_view path,
                                                                  std::string_view saved_as) {
  if (path == saved_as) return std::nullopt;
  auto a = split_path(path);
  auto b = split_path(saved_as);
  if (a.size() != b.size()) return std::nullopt;
  std::size_t at = a.size() - 1;
  // "docs/A:B/c:d" saved as "docs/A_B/c_d" stops at i = 1 and gives ("docs/A:B", "docs/A_B"); the
  // later change to the file name does not enter the key.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      at = i;
      break;
    }
  }
  std::string pa, pb;
  for (std::size_t i = 0; i <= at; ++i) {
    if (i) {
      pa += '/';
      pb += '/';
    }
    pa += a[i];
    pb += b[i];
  }
  return std::make_pair(std::move(pa), std::move(pb));
}

std::size_t SavedLinesBuilder::PairHash::operator()(const std::pair<std::string, std::string>& p) const {
  std::size_t h = std::hash<std::string>{}(p.first);
  return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void SavedLinesBuilder::add(std::string_view path, std::string_view saved_as) {
  auto key = saved_line_key(path, saved_as);
  if (!key) return;
  // lines_.size() is read before the push below, so a new key stores the index its line is about
  // to get.
  auto [it, fresh] = index_.try_emplace(*key, lines_.size());
  if (fresh) {
    lines_.push_back(SavedLine{key->first, key->second, 1});
  } else {
    ++lines_[it->second].files;
  }
}

std::vector<SavedLine> list_saved_lines(std::vector<SavedRecord> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SavedRecord& a, const SavedRecord& b) { return a.path < b.path; });
  SavedLinesBuilder lines;
  for (const auto& r : records) lines.add(r.path, r.saved_as);
  return lines.take();
}

}  // namespace brennoak::core::download
