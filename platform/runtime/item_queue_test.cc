#include "platform/runtime/item_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace brennoak::runtime::detail {
namespace {

// Each step pushes `push` items then pops `pop`, against a std::deque doing the same: the ring
// wraps, grows while wrapped and empties, and items are moved only (a unique_ptr each).
TEST(ItemQueue, KeepsTheOrderOfADequeAcrossWrapsAndGrowth) {
  struct Step {
    int push, pop;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"one at a time", {{1, 1}, {1, 1}, {1, 0}, {0, 1}}},
      {"fills the first ring", {{5, 0}, {0, 5}}},
      {"grows twice", {{20, 0}, {0, 20}}},
      {"wraps, then grows while wrapped", {{4, 0}, {0, 3}, {3, 0}, {6, 0}, {0, 10}}},
      {"empties and is used again", {{9, 9}, {3, 1}, {7, 0}, {0, 9}, {2, 2}}},
      {"pops past the end", {{2, 5}, {1, 0}}},
  };
  for (const auto& c : cases) {
    ItemQueue<std::unique_ptr<int>> q;
    std::deque<int> want;
    int next = 0;
    for (const auto& s : c.steps) {
      for (int i = 0; i < s.push; ++i, ++next) {
        q.push_back(std::make_unique<int>(next));
        want.push_back(next);
      }
      for (int i = 0; i < s.pop && !want.empty(); ++i) {
        ASSERT_FALSE(q.empty()) << c.what;
        EXPECT_EQ(*q.front(), want.front()) << c.what;
        q.pop_front();
        want.pop_front();
      }
      EXPECT_EQ(q.size(), want.size()) << c.what;
      EXPECT_EQ(q.empty(), want.empty()) << c.what;
    }
  }
}

// A queue moved out of leaves its items to the new one and none behind; every item is
// destroyed once, whichever queue ends with it.
TEST(ItemQueue, AMoveTakesEveryItemAndEachIsDestroyedOnce) {
  auto alive = std::make_shared<int>(0);
  struct Counted {
    std::shared_ptr<int> n;
    std::string name;
    explicit Counted(std::shared_ptr<int> c, std::string s) : n(std::move(c)), name(std::move(s)) { ++*n; }
    Counted(Counted&& o) noexcept : n(o.n), name(std::move(o.name)) { ++*n; }
    ~Counted() { --*n; }
  };
  {
    ItemQueue<Counted> a;
    for (int i = 0; i < 7; ++i) a.push_back(Counted(alive, std::to_string(i)));
    a.pop_front();
    EXPECT_EQ(*alive, 6);
    ItemQueue<Counted> b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.size(), 6u);
    EXPECT_EQ(b.front().name, "1");
    b.pop_front();
    ItemQueue<Counted> c(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(*alive, 5);
    EXPECT_EQ(c.front().name, "2");
    a.push_back(Counted(alive, "again"));
    EXPECT_EQ(a.front().name, "again");
  }
  EXPECT_EQ(*alive, 0);
}

}  // namespace
}  // namespace brennoak::runtime::detail
