// A channel's state (and the mutex inside it) is freed by whichever end lets go last. This
// program replaces the global operator delete to look at every block the size of a shared
// std::mutex as it is freed: a mutex still held at that moment would be unlocked after its
// memory went back to the heap, which corrupts it at random later. Its own program, since the
// replacement holds for every allocation made in it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/runtime/channel.h"

namespace {

// The block make_shared<std::mutex>() allocates, with the mutex at its end.
using MutexBlock = std::_Sp_counted_ptr_inplace<std::mutex, std::allocator<std::mutex>, __gnu_cxx::_S_atomic>;

std::atomic<std::thread::id> g_watched{};
std::atomic<int> g_seen{0};
std::atomic<int> g_held{0};

void look_at(void* p, std::size_t n) {
  if (n != sizeof(MutexBlock) || g_watched.load() != std::this_thread::get_id()) return;
  auto* m = reinterpret_cast<std::mutex*>(static_cast<char*>(p) + sizeof(MutexBlock) - sizeof(std::mutex));
  ++g_seen;
  if (m->try_lock()) {
    m->unlock();
  } else {
    ++g_held;
  }
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
  if (p) look_at(p, n);
  std::free(p);
}

namespace brennoak::runtime {
namespace {

// Watches the frees of the calling thread while it lives.
struct Watch {
  Watch() {
    g_seen = 0;
    g_held = 0;
    g_watched = std::this_thread::get_id();
  }
  ~Watch() { g_watched = std::thread::id{}; }
};

TEST(ChannelFree, TheLastEndToLetGoFreesTheStateOnlyAfterReleasingItsMutex) {
  struct Case {
    const char* what;
    void (*run)();
  } cases[] = {
      {"sender last", [] {
         auto [tx, rx] = channel<int>(4);
         (void)tx.try_send(1);
         { auto gone = std::move(rx); }
         { auto gone = std::move(tx); }
       }},
      {"copied senders, the copy last", [] {
         auto [tx, rx] = channel<int>(4);
         auto copy = tx;
         { auto gone = std::move(tx); }
         { auto gone = std::move(rx); }
         { auto gone = std::move(copy); }
       }},
      {"sender replaced by assignment", [] {
         auto [tx, rx] = channel<int>(4);
         auto [other_tx, other_rx] = channel<int>(4);
         { auto gone = std::move(rx); }
         tx = other_tx;
       }},
      {"receiver last", [] {
         auto [tx, rx] = channel<int>(4);
         (void)tx.try_send(1);
         { auto gone = std::move(tx); }
         { auto gone = std::move(rx); }
       }},
      {"oneshot sender last", [] {
         auto [tx, rx] = oneshot<int>();
         { auto gone = std::move(rx); }
         { auto gone = std::move(tx); }
       }},
  };
  for (const auto& c : cases) {
    int seen = 0, held = 0;
    {
      Watch watch;
      c.run();
      seen = g_seen;
      held = g_held;
    }
    if (seen == 0) GTEST_SKIP() << "this standard library does not lay a shared mutex out as this check reads it";
    EXPECT_EQ(held, 0) << c.what << ": a channel's mutex was freed while held";
  }
}

}  // namespace
}  // namespace brennoak::runtime
