/*
 * Runs list_saved_lines over small record sets and compares the grouping, the counts and the order
 * of the resulting lines.
 */
#include "core/download/saved_lines/saved_lines.h"

#include <gtest/gtest.h>

namespace brennoak::core::download {
namespace {

TEST(SavedLines, OneLinePerChangedName) {
  struct Case {
    std::vector<SavedRecord> records;
    std::vector<SavedLine> lines;
  };
  // In the third case c:d.txt changed too, but its key ends at A:B, so both files share that line.
  // The fifth gives its records out of order and expects path order.
  const Case cases[] = {
      {{{"A:B/one.txt", "A_B/one.txt"}, {"A:B/two.txt", "A_B/two.txt"}}, {{"A:B", "A_B", 2}}},
      {{{"docs/a:b.txt", "docs/a_b.txt"}}, {{"docs/a:b.txt", "docs/a_b.txt", 1}}},
      {{{"A:B/c:d.txt", "A_B/c_d.txt"}, {"A:B/x.txt", "A_B/x.txt"}}, {{"A:B", "A_B", 2}}},
      {{{"same.txt", "same.txt"}, {"a/b.txt", "c.txt"}}, {}},
      {{{"b/x:y", "b/x_y"}, {"a/z:1", "a/z_1"}}, {{"a/z:1", "a/z_1", 1}, {"b/x:y", "b/x_y", 1}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(list_saved_lines(c.records), c.lines);
}

}  // namespace
}  // namespace brennoak::core::download
