#include "platform/alloc/block_cache.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <new>

namespace brennoak::alloc {

namespace {

void*& word(void* block, std::size_t i) { return static_cast<void**>(block)[i]; }

void* pop(Chain& chain) {
  void* block = chain.head;
  chain.head = word(block, 0);
  --chain.count;
  return block;
}

}  // namespace

void free_chain(Chain chain) {
  while (chain.count != 0) std::free(pop(chain));
}

void SharedLists::SpinLock::lock() {
  for (;;) {
    if (!held_.exchange(true, std::memory_order_acquire)) return;
    for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
      if (spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        // The holder was switched out in its few instructions.
        sched_yield();
      }
    }
  }
}

bool SharedLists::put(std::size_t cls, Chain chain) {
  std::size_t bytes = chain.count * class_size(cls);
  if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes > byte_cap_) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  word(chain.head, 2) = reinterpret_cast<void*>(static_cast<std::uintptr_t>(chain.count));
  Slot& slot = slots_[cls];
  slot.lock.lock();
  word(chain.head, 1) = slot.top.load(std::memory_order_relaxed);
  slot.top.store(chain.head, std::memory_order_relaxed);
  slot.turns.store(slot.turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  slot.lock.unlock();
  return true;
}

Chain SharedLists::take(std::size_t cls) {
  Slot& slot = slots_[cls];
  // Most misses find the list empty: they need not take the lock to see it.
  void* seen = slot.top.load(std::memory_order_relaxed);
  if (seen == nullptr) return {};
  // The top chain's head was last written by the thread that put it: fetched while the lock is
  // taken, not under it.
  __builtin_prefetch(seen);
  slot.lock.lock();
  void* head = slot.top.load(std::memory_order_relaxed);
  if (head != nullptr) {
    slot.top.store(word(head, 1), std::memory_order_relaxed);
    slot.turns.store(slot.turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  slot.lock.unlock();
  if (head == nullptr) return {};
  Chain chain{head, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(word(head, 2)))};
  held_.fetch_sub(chain.count * class_size(cls), std::memory_order_relaxed);
  return chain;
}

void SharedLists::free_all() {
  for (std::size_t cls = 0; cls < kClassCount; ++cls) {
    for (Chain chain = take(cls); chain.count != 0; chain = take(cls)) free_chain(chain);
  }
}

std::uint64_t SharedLists::turns() const {
  std::uint64_t n = 0;
  for (const Slot& slot : slots_) n += slot.turns.load(std::memory_order_relaxed);
  return n;
}

void SharedLists::lock_all() {
  for (Slot& slot : slots_) slot.lock.lock();
}

void SharedLists::unlock_all() {
  for (Slot& slot : slots_) slot.lock.unlock();
}

void* ThreadCache::take(SharedLists& shared, std::size_t cls) {
  List& list = lists_[cls];
  if (list.current.count == 0) {
    if (list.full.count != 0) {
      list.current = list.full;
      list.full = {};
    } else {
      list.current = shared.take(cls);
      if (list.current.count == 0) return nullptr;
      bytes_ += list.current.count * class_size(cls);
    }
  }
  bytes_ -= class_size(cls);
  void* block = pop(list.current);
  // The next pop reads the next block's first word, a cold line when its chain was freed on
  // another thread: fetched now, it is there by the next request of the class.
  if (list.current.head != nullptr) __builtin_prefetch(list.current.head);
  return block;
}

void ThreadCache::give(SharedLists& shared, void* block, std::size_t cls) {
  List& list = lists_[cls];
  if (list.current.count == batch_count(cls)) {
    if (list.full.count != 0) hand_over(shared, cls, list.full);
    list.full = list.current;
    list.current = {};
  }
  word(block, 0) = list.current.head;
  list.current.head = block;
  ++list.current.count;
  bytes_ += class_size(cls);
  if (bytes_ > byte_cap_) release(shared);
}

void ThreadCache::release(SharedLists& shared) {
  for (std::size_t cls = 0; cls < kClassCount; ++cls) {
    List& list = lists_[cls];
    if (list.current.count != 0) hand_over(shared, cls, list.current);
    if (list.full.count != 0) hand_over(shared, cls, list.full);
    list = {};
  }
}

void ThreadCache::hand_over(SharedLists& shared, std::size_t cls, Chain chain) {
  bytes_ -= chain.count * class_size(cls);
  if (!shared.put(cls, chain)) free_chain(chain);
}

namespace {

constinit SharedLists g_lists{kSharedListBytes};

enum class State : unsigned char { Fresh, Caching, Ended };

struct ThreadState {
  ThreadCache cache{kThreadCacheBytes};
  State state = State::Fresh;
};

// Trivially built and destroyed, so using it costs no guard; a thread key gives its end.
constinit thread_local ThreadState t_state;

void on_thread_end(void* state) {
  auto* t = static_cast<ThreadState*>(state);
  // What the thread's last destructors free goes straight back to the C allocator.
  t->state = State::Ended;
  t->cache.release(g_lists);
}

struct EndKey {
  pthread_key_t key{};
  bool made = false;
};

const EndKey& end_key() {
  static const EndKey made = [] {
    EndKey k;
    k.made = pthread_key_create(&k.key, on_thread_end) == 0 &&
             pthread_atfork([] { g_lists.lock_all(); }, [] { g_lists.unlock_all(); },
                            [] { g_lists.unlock_all(); }) == 0;
    return k;
  }();
  return made;
}

bool caching(ThreadState& t) {
  if (t.state == State::Caching) [[likely]]
    return true;
  if (t.state == State::Ended) return false;
  const EndKey& k = end_key();
  t.state = k.made && pthread_setspecific(k.key, &t) == 0 ? State::Caching : State::Ended;
  return t.state == State::Caching;
}

}  // namespace

void* cached_new(std::size_t n) {
  if (n <= kLargestCached) {
    std::size_t cls = class_of_request(n);
    ThreadState& t = t_state;
    if (caching(t)) {
      if (void* block = t.cache.take(g_lists, cls)) return block;
    }
    // At the class's size, also where this thread does not cache: the block serves its class
    // when it is freed, and a delete given the size asked for may take that class on trust.
    n = class_size(cls);
  }
  for (;;) {
    if (void* block = std::malloc(n)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

namespace {

void keep_or_free(void* block, std::size_t cls) {
  if (cls < kClassCount) {
    ThreadState& t = t_state;
    if (caching(t)) {
      t.cache.give(g_lists, block, cls);
      return;
    }
  }
  std::free(block);
}

}  // namespace

void cached_delete(void* block) noexcept {
  if (block == nullptr) return;
  // The block's own size, so a delete without one (or of a block from malloc) is served alike.
  keep_or_free(block, class_of_block(malloc_usable_size(block)));
}

void cached_delete(void* block, std::size_t n) noexcept {
  if (block == nullptr) return;
  // Every block cached_new gives for n bytes holds class_of_request(n)'s size, whichever way it
  // was made: its chunk header, a cold line when the block was made on another thread, is not read.
  keep_or_free(block, n <= kLargestCached ? class_of_request(n) : kClassCount);
}

SharedLists& process_lists() { return g_lists; }

std::size_t this_thread_held_bytes() { return t_state.cache.held_bytes(); }

}  // namespace brennoak::alloc
