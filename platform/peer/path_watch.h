// The path events of one connection as both endpoints keep them: a queue per subscriber that
// the connection's owner fills under its mutex, and the handle that takes events from it. Used
// by the QUIC endpoint and the in-memory network alike.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/peer/peer.h"
#include "platform/peer/wait.h"

namespace brennoak::peer::detail {

struct PathWatch {
  std::deque<PathEvent> events;
  bool ended = false;
  WaitList waiters;
};

using PathWatchers = std::vector<std::weak_ptr<PathWatch>>;

// Under the owner's mutex: queues `ev` for every live subscriber.
inline void emit_path_event(PathWatchers& watchers, const PathEvent& ev) {
  std::erase_if(watchers, [](auto& w) { return w.expired(); });
  for (auto& w : watchers) {
    if (auto watch = w.lock()) {
      watch->events.push_back(ev);
      watch->waiters.notify_all();
    }
  }
}

// Under the owner's mutex: the connection ended; subscribers get what is queued, then none.
inline void end_path_watches(PathWatchers& watchers) {
  for (auto& w : watchers) {
    if (auto watch = w.lock()) {
      watch->ended = true;
      watch->waiters.notify_all();
    }
  }
}

// `owner` keeps the mutex alive while the handle lives.
class PathWatchHandle final : public PathWatchBackend,
                              public std::enable_shared_from_this<PathWatchHandle> {
 public:
  PathWatchHandle(std::shared_ptr<void> owner, Mutex& mu, std::shared_ptr<PathWatch> w)
      : owner_(std::move(owner)), mu_(mu), w_(std::move(w)) {}

  Task<std::optional<PathEvent>> next() override {
    auto self = shared_from_this();
    co_return co_await wait_for<std::optional<PathEvent>>(
        self, mu_, w_->waiters, [&]() -> std::optional<std::optional<PathEvent>> {
          if (!w_->events.empty()) {
            auto ev = w_->events.front();
            w_->events.pop_front();
            return std::optional<PathEvent>(ev);
          }
          if (w_->ended) return std::optional<PathEvent>();
          return std::nullopt;
        });
  }

 private:
  std::shared_ptr<void> owner_;
  Mutex& mu_;
  std::shared_ptr<PathWatch> w_;
};

}  // namespace brennoak::peer::detail
