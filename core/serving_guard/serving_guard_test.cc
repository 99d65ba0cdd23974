/*
 * Checks that dropping an InFlightGuard lowers its store's count once, wakes the notifier's
 * waiters, and lets a publisher-like task remove an idle store. The fixture's take raises a count
 * and hands out the guard; wakes runs a waiter on a real runtime under a time limit. A reading
 * from seen must be taken before the release under test, or the wake-up is already counted and the
 * wait times out.
 */
#include "core/serving_guard/serving_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"

namespace brennoak::core {
namespace {

using namespace std::chrono_literals;

struct Held {
  std::uint64_t in_flight = 0;
  bool leaving = false;
};

// The smallest type that meets HeldStoresState: one mutex and a map from key to a count.
struct State {
  std::mutex mutex;
  std::map<std::uint64_t, Held> held;
};

using Guard = InFlightGuard<State>;

// The notifier is taken by value so that the coroutine's frame keeps it alive while it waits.
runtime::Task<bool> woken(std::shared_ptr<Notifier> notifier, std::uint64_t seen) {
  co_await notifier->wait(seen);
  co_return true;
}

class ServingGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::build({.workers = 2, .thread_name = "guard-test", .blocking_threads = 1});
    ASSERT_TRUE(rt) << rt.error().message();
    rt_ = std::move(*rt);
  }

  // A guard as decide_get hands it out: in_flight raised under the lock first.
  Guard take(std::uint64_t key) {
    std::lock_guard lock(state_->mutex);
    // operator[] adds the store with a count of 0 on its first take, so the first guard brings it
    // to 1.
    ++state_->held[key].in_flight;
    return Guard(state_, notifier_, key);
  }
  std::uint64_t in_flight(std::uint64_t key) {
    std::lock_guard lock(state_->mutex);
    // at throws for a store that was removed, so tests of removed keys look at held itself.
    return state_->held.at(key).in_flight;
  }
  // Whether a waiter that took its reading at `seen` is woken within a short time.
  bool wakes(std::uint64_t seen, std::chrono::milliseconds within = 2s) {
    return rt_->block_on(runtime::timeout(within, woken(notifier_, seen))).has_value();
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
};

TEST_F(ServingGuard, TwoGuardsOfOneStoreBringItsCountToZeroWakingEachTime) {
  Guard a = take(7);
  Guard b = take(7);
  ASSERT_EQ(in_flight(7), 2u);
  auto seen = notifier_->seen();
  release_in_flight(std::move(a));
  EXPECT_EQ(in_flight(7), 1u);
  EXPECT_TRUE(wakes(seen));
  seen = notifier_->seen();
  release_in_flight(std::move(b));
  EXPECT_EQ(in_flight(7), 0u);
  EXPECT_TRUE(wakes(seen));
}

TEST_F(ServingGuard, ARemovedStoreOrAnEmptyMapChangesNothingButStillWakes) {
  Guard gone = take(1);
  Guard other = take(2);
  {
    std::lock_guard lock(state_->mutex);
    state_->held.erase(1);
  }
  auto seen = notifier_->seen();
  release_in_flight(std::move(gone));
  EXPECT_TRUE(wakes(seen));
  // Lowering the count must go through find: operator[] would create the entry again.
  EXPECT_EQ(state_->held.count(1), 0u) << "a removed store is not put back";
  EXPECT_EQ(in_flight(2), 1u);

  {
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
  }
  seen = notifier_->seen();
  other = Guard(state_, notifier_, 3);  // replacing a guard releases the one it held
  EXPECT_TRUE(wakes(seen));
  EXPECT_TRUE(state_->held.empty());
}

TEST_F(ServingGuard, ACountNeverGoesBelowZeroAndAMovedGuardReleasesOnce) {
  state_->held[5] = Held{};
  { Guard stray(state_, notifier_, 5); }
  EXPECT_EQ(in_flight(5), 0u);

  // Both takes bring the count to 2. Moving first twice leaves sink empty, so it stays 2;
  // releasing moved gives 1, which second still holds.
  Guard first = take(5);
  Guard second = take(5);
  Guard moved = std::move(first);
  { Guard sink = std::move(first); }  // a moved-from guard holds nothing to release
  EXPECT_EQ(in_flight(5), 2u);
  release_in_flight(std::move(moved));
  EXPECT_EQ(in_flight(5), 1u);
}

TEST_F(ServingGuard, ALaterWaiterIsNotWokenByAnEarlierRelease) {
  release_in_flight(take(9));
  // The reading already includes the release of 9, so nothing moves the count past it and the wait
  // runs out after 100 ms.
  EXPECT_FALSE(wakes(notifier_->seen(), 100ms));
}

// The publisher's wait: take a reading, look under the lock, wait; guards dropped on other
// threads end it exactly when the count reaches 0.
runtime::Task<std::uint64_t> wait_until_idle(std::shared_ptr<State> state,
                                             std::shared_ptr<Notifier> notifier, std::uint64_t key) {
  std::uint64_t wakeups = 0;
  for (;;) {
    // Read before the look at the count: a guard dropped between the look and the wait changes the
    // reading, so the wait ends at once.
    auto seen = notifier->seen();
    {
      std::lock_guard lock(state->mutex);
      if (state->held.at(key).in_flight == 0) {
        // Erased under the same lock that saw 0, so no new request can be counted in between.
        state->held.erase(key);
        co_return wakeups;
      }
    }
    co_await notifier->wait(seen);
    ++wakeups;
  }
}

TEST_F(ServingGuard, GuardsDroppedOnOtherThreadsLetThePublisherRemoveTheStore) {
  std::vector<Guard> guards;
  for (int i = 0; i < 8; ++i) guards.push_back(take(4));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (auto& g : guards) {
    threads.emplace_back([&go, guard = std::move(g)]() mutable {
      while (!go.load()) std::this_thread::yield();
      release_in_flight(std::move(guard));
    });
  }
  go = true;
  auto wakeups = rt_->block_on(runtime::timeout(5s, wait_until_idle(state_, notifier_, 4)));
  // Joined before the assertion, which returns from the test on failure and would destroy threads
  // still joinable, ending the process.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(wakeups.has_value()) << "the publisher was never woken for the last release";
  // Each wait needs a fresh wake-up and eight guards give eight, so 8 is the ceiling; 0 is
  // possible when all are dropped before the first look.
  EXPECT_LE(*wakeups, 8u);
  EXPECT_TRUE(state_->held.empty());
}

}  // namespace
}  // namespace brennoak::core
