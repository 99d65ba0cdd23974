// The first-in first-out queue of a channel's items. A std::deque allocates two blocks as soon
// as it is made, also when it stays empty, and most channels are oneshots or queues whose
// receiver keeps up: here the front item sits in place, and only the items behind it go to a
// ring that is made on first use, grows by doubling and keeps its room.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace brennoak::runtime::detail {

template <class T>
class ItemQueue {
 public:
  ItemQueue() = default;
  ItemQueue(const ItemQueue&) = delete;
  ItemQueue& operator=(const ItemQueue&) = delete;
  // Leaves `o` empty.
  ItemQueue(ItemQueue&& o) noexcept { take(o); }
  ItemQueue& operator=(ItemQueue&&) = delete;
  ~ItemQueue() { release(); }

  bool empty() const { return !front_; }
  std::size_t size() const { return front_ ? 1 + count_ : 0; }
  T& front() { return *front_; }

  void push_back(T value) {
    if (!front_) {
      front_.emplace(std::move(value));
      return;
    }
    if (count_ == cap_) grow();
    std::construct_at(ring_ + (first_ + count_) % cap_, std::move(value));
    ++count_;
  }

  void pop_front() {
    front_.reset();
    if (count_ == 0) return;
    T& next = ring_[first_];
    front_.emplace(std::move(next));
    std::destroy_at(&next);
    first_ = (first_ + 1) % cap_;
    --count_;
  }

 private:
  static constexpr std::size_t kFirstRing = 4;

  void grow() {
    const std::size_t cap = cap_ == 0 ? kFirstRing : 2 * cap_;
    T* ring = std::allocator<T>().allocate(cap);
    for (std::size_t i = 0; i < count_; ++i) {
      T& old = ring_[(first_ + i) % cap_];
      std::construct_at(ring + i, std::move(old));
      std::destroy_at(&old);
    }
    if (ring_) std::allocator<T>().deallocate(ring_, cap_);
    ring_ = ring;
    cap_ = cap;
    first_ = 0;
  }

  void take(ItemQueue& o) {
    if (o.front_) front_.emplace(std::move(*o.front_));
    o.front_.reset();
    ring_ = std::exchange(o.ring_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    first_ = std::exchange(o.first_, 0);
    count_ = std::exchange(o.count_, 0);
  }

  void release() {
    front_.reset();
    for (std::size_t i = 0; i < count_; ++i) std::destroy_at(ring_ + (first_ + i) % cap_);
    if (ring_) std::allocator<T>().deallocate(ring_, cap_);
    ring_ = nullptr;
    cap_ = first_ = count_ = 0;
  }

  // Empty only when the ring is: the front is always the oldest item.
  std::optional<T> front_;
  T* ring_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace brennoak::runtime::detail
