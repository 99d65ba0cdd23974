// A cache of small heap blocks in front of the C allocator, behind the programs' operator new
// and delete (new_delete.cc).
//
// Threads here hand objects to each other: one allocates, another frees. The C allocator's own
// per-thread cache then runs dry on the first and overflows on the second, and each miss takes
// the lock of one of the process's 2 arenas, which sleeps in the kernel when another thread holds
// it. Here each thread keeps, per size class, a list of at most two batches of blocks, and moves
// whole batches to and from one shared list per class, so a thread that frees what another
// allocates meets it under a short lock once a batch, not at the arena once a block.
//
// Every cached block is a block of the C allocator at least its class's size: free() of a block
// from operator new, and operator delete of one from malloc(), stay valid. A block from operator
// new is made at its request's class's size even where the thread does not cache, so a delete
// that is given the size asked for needs no look at the block. What is held is
// bounded: a thread's cache by its cap in bytes, the shared lists by theirs; beyond, blocks go
// back to free(). A thread's blocks go to the shared lists when it ends.
//
// A ThreadCache belongs to one thread; SharedLists may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace brennoak::alloc {

// Classes of 24, 40, 56 ... 520 bytes, then eight per doubling up to 8200 (584, 648 ... 1032,
// 1160 ... 2056 ... 4104 ... 8200): each the size the C allocator gives for one of its chunks
// (a 16-byte step less its 8-byte header), so a block asked for at a class's size uses all of
// its chunk, and one of the larger ones wastes at most an eighth.
inline constexpr std::size_t kClassCount = 64;
inline constexpr std::size_t kSmallClasses = 32;
constexpr std::size_t class_size(std::size_t cls) {
  if (cls < kSmallClasses) return 24 + 16 * cls;
  std::size_t doubling = (cls - kSmallClasses) / 8;
  return (std::size_t{512} << doubling) +
         (std::size_t{64} << doubling) * ((cls - kSmallClasses) % 8 + 1) + 8;
}
inline constexpr std::size_t kLargestCached = class_size(kClassCount - 1);

// The class that serves a request of n bytes (n <= kLargestCached): the smallest that holds it.
constexpr std::size_t class_of_request(std::size_t n) {
  if (n <= class_size(kSmallClasses - 1)) return n <= 24 ? 0 : (n - 9) / 16;
  std::size_t x = n - 9;  // in [512, 8191]: the class's size less 8 must be above it
  std::size_t doubling = std::bit_width(x) - 10;
  return kSmallClasses + 8 * doubling + ((x - (std::size_t{512} << doubling)) >> (6 + doubling));
}

// The class a block of `usable` bytes can serve (the largest it holds), kClassCount when it is
// smaller than the smallest class or not smaller than the largest class's size plus 16.
constexpr std::size_t class_of_block(std::size_t usable) {
  if (usable < class_size(0) || usable >= kLargestCached + 16) return kClassCount;
  if (usable < class_size(kSmallClasses)) {
    std::size_t cls = (usable - class_size(0)) / 16;
    return cls < kSmallClasses ? cls : kSmallClasses - 1;
  }
  std::size_t z = usable - 8;  // at least 576
  std::size_t doubling = std::bit_width(z) - 10;
  if (doubling > 3) return kClassCount - 1;
  std::size_t steps = (z - (std::size_t{512} << doubling)) >> (6 + doubling);
  // No step past the doubling's start: the last class of the doubling below.
  return kSmallClasses + 8 * doubling + steps - 1;
}

// What a thread's cache holds at most, and the shared lists of the process.
inline constexpr std::size_t kThreadCacheBytes = 256 * 1024;
inline constexpr std::size_t kSharedListBytes = 8 * 1024 * 1024;

// Blocks moved at once: up to 32 small ones, about 8 KiB of larger ones, at least 4.
constexpr std::uint32_t batch_count(std::size_t cls) {
  std::size_t n = 8192 / class_size(cls);
  return static_cast<std::uint32_t>(n > 32 ? 32 : n < 4 ? 4 : n);
}

// Blocks linked through their first word.
struct Chain {
  void* head = nullptr;
  std::uint32_t count = 0;
};

// Frees every block of a chain.
void free_chain(Chain chain);

class SharedLists {
 public:
  explicit constexpr SharedLists(std::size_t byte_cap) : byte_cap_(byte_cap) {}
  SharedLists(const SharedLists&) = delete;
  SharedLists& operator=(const SharedLists&) = delete;

  // Keeps a chain of class `cls`; false when that would pass the cap (the caller still owns it).
  bool put(std::size_t cls, Chain chain);
  // A chain of class `cls` put before, or an empty one.
  Chain take(std::size_t cls);
  // Frees every block held.
  void free_all();
  // Bytes held (at the classes' sizes).
  std::size_t held_bytes() const { return held_.load(std::memory_order_relaxed); }
  // Chains put and taken so far, each a turn of a class's lock.
  std::uint64_t turns() const;

  // Around fork(): the child must not find a list locked by a thread it does not have.
  void lock_all();
  void unlock_all();

 private:
  // Held for a few instructions, so waiters spin, then yield, rather than sleep.
  class SpinLock {
   public:
    void lock();
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };
  // Chains stacked through the second word of their head block, their count in the third.
  struct alignas(64) Slot {
    SpinLock lock;
    std::atomic<void*> top{nullptr};      // set under the lock
    std::atomic<std::uint64_t> turns{0};  // set under the lock
  };
  const std::size_t byte_cap_;
  std::atomic<std::size_t> held_{0};
  std::array<Slot, kClassCount> slots_{};
};

class ThreadCache {
 public:
  explicit constexpr ThreadCache(std::size_t byte_cap) : byte_cap_(byte_cap) {}
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // A block of class `cls`, from this thread's list or a chain of the shared ones; nullptr when
  // neither has one.
  void* take(SharedLists& shared, std::size_t cls);
  // Keeps a block of at least class_size(cls) bytes.
  void give(SharedLists& shared, void* block, std::size_t cls);
  // Everything held goes to the shared lists, or back to free() past their cap.
  void release(SharedLists& shared);
  std::size_t held_bytes() const { return bytes_; }

 private:
  // The blocks being used (at most a batch), and one full batch kept aside: a thread that
  // alternates around a batch's edge does not move a chain each time.
  struct List {
    Chain current;
    Chain full;
  };
  void hand_over(SharedLists& shared, std::size_t cls, Chain chain);
  const std::size_t byte_cap_;
  std::size_t bytes_ = 0;
  std::array<List, kClassCount> lists_{};
};

// The process's cache, which operator new and delete use (not under the address sanitizer, so
// that it keeps checking every block). cached_new throws std::bad_alloc as operator new does.
void* cached_new(std::size_t n);
void cached_delete(void* block) noexcept;
// `n` is the size the block was asked for from cached_new (no more: a smaller one only makes the
// block serve a smaller class).
void cached_delete(void* block, std::size_t n) noexcept;
SharedLists& process_lists();
// What the calling thread holds in its cache.
std::size_t this_thread_held_bytes();

}  // namespace brennoak::alloc
