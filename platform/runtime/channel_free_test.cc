// A channel's state (and the mutex inside it) is freed by whichever end lets go last. This
// program replaces the global operator delete to look at every block the size of a channel's
// shared state as it is freed: a mutex still held at that moment would be unlocked after its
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

using State = brennoak::runtime::detail::ChannelState<int>;
// The block make_shared<State>() allocates, with the state at its end.
using StateBlock = std::_Sp_counted_ptr_inplace<State, std::allocator<State>, __gnu_cxx::_S_atomic>;

std::atomic<std::thread::id> g_watched{};
std::atomic<std::ptrdiff_t> g_mutex_offset{-1};  // of the mutex in the state
std::atomic<int> g_seen{0};
std::atomic<int> g_held{0};

void look_at(void* p, std::size_t n) {
  if (n != sizeof(StateBlock) || g_watched.load() != std::this_thread::get_id()) return;
  auto* state = static_cast<char*>(p) + sizeof(StateBlock) - sizeof(State);
  auto* m = reinterpret_cast<std::mutex*>(state + g_mutex_offset.load());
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
  {
    auto [tx, rx] = channel<int>(1);
    auto source = rx.ready_source();
    g_mutex_offset = reinterpret_cast<const char*>(source.mutex.get()) - static_cast<const char*>(source.state);
  }
  for (const auto& c : cases) {
    int seen = 0, held = 0;
    {
      Watch watch;
      c.run();
      seen = g_seen;
      held = g_held;
    }
    if (seen == 0) GTEST_SKIP() << "this standard library does not lay a shared state out as this check reads it";
    EXPECT_EQ(held, 0) << c.what << ": a channel's mutex was freed while held";
  }
}

}  // namespace
}  // namespace brennoak::runtime
