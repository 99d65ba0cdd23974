// The block cache's rules, run directly (the programs' operators are left out under the
// sanitizers, which then check every block the cache moves): its classes fit what they serve,
// blocks freed on one thread reach another in batches, what is held stays under the caps, and a
// thread's blocks outlive it.
#include "platform/alloc/block_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace brennoak::alloc {
namespace {

// A block of class `cls` from the cache, else from the C allocator, as operator new gets one.
void* get_block(ThreadCache& cache, SharedLists& shared, std::size_t cls, std::size_t& fresh) {
  if (void* block = cache.take(shared, cls)) return block;
  ++fresh;
  return std::malloc(class_size(cls));
}

std::size_t largest_chain_bytes() {
  std::size_t most = 0;
  for (std::size_t cls = 0; cls < kClassCount; ++cls) {
    most = std::max(most, batch_count(cls) * class_size(cls));
  }
  return most;
}

TEST(BlockCache, ClassesHoldWhatTheyServe) {
  for (std::size_t n = 0; n <= kLargestCached; ++n) {
    std::size_t cls = class_of_request(n);
    ASSERT_LT(cls, kClassCount) << n;
    EXPECT_GE(class_size(cls), n) << n;
    if (cls > 0) {
      EXPECT_LT(class_size(cls - 1), n) << "not the smallest class for " << n;
    }
  }
  for (std::size_t usable = 0; usable <= kLargestCached + 64; ++usable) {
    std::size_t cls = class_of_block(usable);
    if (usable < class_size(0) || usable >= kLargestCached + 16) {
      EXPECT_EQ(cls, kClassCount) << "a block of " << usable << " bytes is cached";
      continue;
    }
    ASSERT_LT(cls, kClassCount) << usable;
    EXPECT_LE(class_size(cls), usable) << usable;
    if (cls + 1 < kClassCount) {
      EXPECT_GT(class_size(cls + 1), usable) << usable;
    }
  }
  // A block asked for at its class's size serves that class (or a larger one) once freed.
  for (std::size_t cls = 0; cls < kClassCount; ++cls) {
    void* block = std::malloc(class_size(cls));
    EXPECT_GE(class_of_block(malloc_usable_size(block)), cls) << class_size(cls);
    std::free(block);
  }
}

// One thread allocates, another checks and frees. The freed blocks come back a batch per turn of
// a lock, no block is handed out while it is still in use, and once enough blocks go round none
// is asked of the C allocator: they exist only in flight, in the freeing thread's two batches,
// or in the one the allocating thread took.
TEST(BlockCache, FreedBlocksReachAnotherThreadInBatches) {
  constexpr std::size_t kBlocks = 12000;
  constexpr std::size_t kInFlight = 48;
  for (std::size_t cls :
       {std::size_t{0}, std::size_t{5}, std::size_t{16}, kSmallClasses + 4, kClassCount - 1}) {
    SCOPED_TRACE(class_size(cls));
    SharedLists shared(kSharedListBytes);
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::pair<void*, unsigned char>> queue;
    std::size_t broken = 0;
    std::thread consumer([&] {
      ThreadCache cache(kThreadCacheBytes);
      for (std::size_t i = 0; i < kBlocks; ++i) {
        std::pair<void*, unsigned char> item;
        {
          std::unique_lock lock(mu);
          changed.wait(lock, [&] { return !queue.empty(); });
          item = queue.front();
          queue.pop_front();
        }
        changed.notify_all();
        auto* bytes = static_cast<unsigned char*>(item.first);
        if (!std::all_of(bytes, bytes + class_size(cls),
                         [&](unsigned char b) { return b == item.second; })) {
          ++broken;
        }
        cache.give(shared, item.first, cls);
      }
      cache.release(shared);
    });
    ThreadCache cache(kThreadCacheBytes);
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      void* block = get_block(cache, shared, cls, fresh);
      auto tag = static_cast<unsigned char>(i * 37);
      std::memset(block, tag, class_size(cls));
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return queue.size() < kInFlight; });
        queue.emplace_back(block, tag);
      }
      changed.notify_all();
    }
    consumer.join();
    cache.release(shared);
    EXPECT_EQ(broken, 0u) << "a block was written while in use";
    EXPECT_LE(fresh, kInFlight + 3 * batch_count(cls));
    EXPECT_LE(shared.turns(), 2 * (kBlocks / batch_count(cls) + 2));
    shared.free_all();
    EXPECT_EQ(shared.held_bytes(), 0u);
  }
}

// Threads putting and taking chains of one class at once: every chain put is taken once, none is
// lost or handed to two threads.
TEST(BlockCache, SharedListsKeepEveryChainUnderContention) {
  constexpr std::size_t kCls = 2;
  constexpr int kThreads = 4;
  constexpr int kChainsEach = 8;
  constexpr int kTurns = 20000;
  SharedLists shared(kSharedListBytes);
  std::atomic<std::size_t> blocks_left{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<Chain> mine;
      for (int i = 0; i < kChainsEach; ++i) {
        Chain chain;
        for (std::uint32_t n = 0; n < batch_count(kCls); ++n) {
          void* block = std::malloc(class_size(kCls));
          *static_cast<void**>(block) = chain.head;
          chain.head = block;
          ++chain.count;
        }
        mine.push_back(chain);
      }
      for (int turn = 0; turn < kTurns; ++turn) {
        if (!mine.empty() && (turn % 3 != 0 || mine.size() == kChainsEach)) {
          EXPECT_TRUE(shared.put(kCls, mine.back()));
          mine.pop_back();
        } else if (Chain chain = shared.take(kCls); chain.count != 0) {
          mine.push_back(chain);
        }
      }
      for (Chain chain : mine) {
        blocks_left += chain.count;
        free_chain(chain);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (Chain chain = shared.take(kCls); chain.count != 0; chain = shared.take(kCls)) {
    blocks_left += chain.count;
    free_chain(chain);
  }
  EXPECT_EQ(blocks_left.load(), std::size_t{kThreads} * kChainsEach * batch_count(kCls));
  EXPECT_EQ(shared.held_bytes(), 0u);
}

// However blocks of mixed classes are freed, a thread holds at most its cap (and one chain just
// taken beyond it), the shared lists at most theirs; past them blocks go back to the C allocator
// (the leak checker sees a block lost on the way, the address checker one freed twice or used
// by two classes).
TEST(BlockCache, HeldBytesStayUnderTheCaps) {
  struct Case {
    const char* name;
    std::size_t thread_cap;
    std::size_t shared_cap;
  };
  for (Case c : {Case{"the process's caps", kThreadCacheBytes, kSharedListBytes},
                 Case{"a small thread cap", 2048, kSharedListBytes},
                 Case{"no room shared", kThreadCacheBytes, 0}, Case{"small caps", 4096, 8192}}) {
    SCOPED_TRACE(c.name);
    SharedLists shared(c.shared_cap);
    ThreadCache cache(c.thread_cap);
    std::size_t fresh = 0;
    std::size_t most_after_give = 0;
    std::size_t most_after_take = 0;
    std::size_t most_shared = 0;
    std::vector<std::pair<void*, std::size_t>> blocks;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < 3000; ++i) {
        std::size_t cls = (i * 7 + round) % kClassCount;
        void* block = get_block(cache, shared, cls, fresh);
        std::memset(block, 0xa5, class_size(cls));
        most_after_take = std::max(most_after_take, cache.held_bytes());
        blocks.emplace_back(block, cls);
      }
      for (auto [block, cls] : blocks) {
        cache.give(shared, block, cls);
        most_after_give = std::max(most_after_give, cache.held_bytes());
        most_shared = std::max(most_shared, shared.held_bytes());
      }
      blocks.clear();
    }
    cache.release(shared);
    EXPECT_LE(most_after_give, c.thread_cap);
    EXPECT_LE(most_after_take, c.thread_cap + largest_chain_bytes());
    EXPECT_LE(most_shared, c.shared_cap);
    EXPECT_EQ(cache.held_bytes(), 0u);
    EXPECT_LE(shared.held_bytes(), c.shared_cap);
    shared.free_all();
    EXPECT_EQ(shared.held_bytes(), 0u);
  }
}

// The process's cache: a thread's blocks go to the shared lists when it ends and serve a thread
// started after it; a delete without a size finds the class from the block itself.
TEST(BlockCache, AThreadsBlocksOutliveIt) {
  constexpr std::size_t kClassBytes = class_size(11);
  constexpr std::size_t kCount = 5;
  // The tests' programs keep the C++ operators of their own: only this test uses the cache.
  process_lists().free_all();
  std::set<void*> freed;
  std::thread([&] {
    std::vector<void*> blocks;
    // Requests of several sizes in one class all get blocks of the class's size.
    for (std::size_t i = 0; i < kCount; ++i) blocks.push_back(cached_new(kClassBytes - 3 * i));
    for (void* block : blocks) {
      std::memset(block, 0x3c, kClassBytes);
      cached_delete(block);
      freed.insert(block);
    }
    EXPECT_EQ(this_thread_held_bytes(), kCount * kClassBytes);
  }).join();
  EXPECT_EQ(process_lists().held_bytes(), kCount * kClassBytes);
  std::set<void*> taken;
  std::thread([&] {
    for (std::size_t i = 0; i < kCount; ++i) taken.insert(cached_new(kClassBytes));
    for (void* block : taken) cached_delete(block);
  }).join();
  EXPECT_EQ(taken, freed);
  EXPECT_EQ(process_lists().held_bytes(), kCount * kClassBytes);
}

// A delete given the size asked for takes the block into that request's class without looking at
// it: every block operator new gives must then hold the class's size, also one made after the
// thread's cache ended (in a thread key's destructor that runs after the cache's own). Each
// block comes back for a request at its class's full size and is written whole.
TEST(BlockCache, ASizedDeleteTrustsOnlyWhatEveryBlockHolds) {
  static constexpr std::size_t kAsked[] = {1, 30, 520, 600, class_size(kSmallClasses + 1), 5000, kLargestCached,
                                    kLargestCached + 1};
  process_lists().free_all();
  // The cache's own thread key exists before the test's, whose destructor then runs after it.
  cached_delete(cached_new(64));
  std::vector<void*> made;
  static thread_local int rounds = 0;
  struct Late {
    std::vector<void*>* made;
    pthread_key_t key;
  };
  Late late{&made, {}};
  ASSERT_EQ(pthread_key_create(&late.key,
                               [](void* arg) {
                                 auto* l = static_cast<Late*>(arg);
                                 // A second round of key destructors, so the cache's has run.
                                 if (++rounds == 1) {
                                   pthread_setspecific(l->key, l);
                                   return;
                                 }
                                 for (std::size_t n : kAsked) l->made->push_back(cached_new(n));
                               }),
            0);
  std::thread([&] {
    cached_delete(cached_new(64));
    pthread_setspecific(late.key, &late);
  }).join();
  pthread_key_delete(late.key);
  ASSERT_EQ(made.size(), std::size(kAsked));
  std::thread([&] {
    for (std::size_t i = 0; i < std::size(kAsked); ++i) {
      const std::size_t n = kAsked[i];
      SCOPED_TRACE(n);
      const std::size_t before = this_thread_held_bytes();
      cached_delete(made[i], n);
      if (n > kLargestCached) {
        EXPECT_EQ(this_thread_held_bytes(), before) << "a block past the classes is cached";
        continue;
      }
      const std::size_t full = class_size(class_of_request(n));
      EXPECT_EQ(this_thread_held_bytes(), before + full);
      void* again = cached_new(full);
      EXPECT_EQ(again, made[i]);
      ASSERT_GE(malloc_usable_size(again), full);
      std::memset(again, 0x5a, full);
      cached_delete(again, full);
    }
  }).join();
  process_lists().free_all();
}

}  // namespace
}  // namespace brennoak::alloc
