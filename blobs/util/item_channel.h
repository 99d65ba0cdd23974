// The channels of the store's requests: bounded item queues (reply streams and request streams)
// that know their capacity and how many slots are free (for the requests' debug forms), and
// one-shot answers. Senders may be used from any thread; a receiver belongs to one consumer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/channel.h"

namespace brennoak::blobs {

// The one word with which every in-process channel shows in debug forms.
inline constexpr const char* kInProcWord = "InProc";

namespace detail {
struct QueueCount {
  explicit QueueCount(std::size_t c) : cap(c) {}
  std::size_t cap;
  std::atomic<std::int64_t> queued{0};
};
}  // namespace detail

template <class T>
class ItemReceiver;

template <class T>
class ItemSender {
 public:
  // Waits for room; false when the receiver is gone (the item is dropped).
  runtime::Task<bool> send(T item) {
    auto sent = co_await tx_.send(std::move(item));
    if (!sent) co_return false;
    count_->queued.fetch_add(1);
    co_return true;
  }
  // As send() when there is room, without suspending (see runtime::Sender::send_now); the item
  // stays with the caller otherwise.
  std::expected<void, runtime::TrySendFailure> send_now(T& item, const runtime::Executor& ex) {
    auto r = tx_.send_now(item, ex);
    if (r) count_->queued.fetch_add(1);
    return r;
  }
  // Without waiting: the item back when the queue is full or the receiver gone.
  std::expected<void, runtime::TrySendError<T>> try_send(T item) {
    auto r = tx_.try_send(std::move(item));
    if (r) count_->queued.fetch_add(1);
    return r;
  }
  bool is_closed() const { return tx_.is_closed(); }
  runtime::Task<void> closed() { return tx_.closed(); }
  std::size_t capacity() const { return count_->cap; }
  std::size_t available() const {
    std::int64_t q = count_->queued.load();
    if (q < 0) q = 0;
    return q >= static_cast<std::int64_t>(count_->cap) ? 0 : count_->cap - static_cast<std::size_t>(q);
  }
  // "InProc { avail: 3, cap: 32 }"
  std::string debug_string() const {
    return std::string(kInProcWord) + " { avail: " + std::to_string(available()) +
           ", cap: " + std::to_string(capacity()) + " }";
  }

 private:
  template <class U>
  friend std::pair<ItemSender<U>, ItemReceiver<U>> item_channel(std::size_t);
  ItemSender(runtime::Sender<T> tx, std::shared_ptr<detail::QueueCount> c)
      : tx_(std::move(tx)), count_(std::move(c)) {}
  runtime::Sender<T> tx_;
  std::shared_ptr<detail::QueueCount> count_;
};

template <class T>
class ItemReceiver {
 public:
  // The next item; none once every sender is gone and the queue is empty.
  runtime::Task<std::optional<T>> recv() {
    auto item = co_await rx_.recv();
    if (item) count_->queued.fetch_sub(1);
    co_return item;
  }
  std::expected<T, runtime::TryRecvError> try_recv() {
    auto r = rx_.try_recv();
    if (r) count_->queued.fetch_sub(1);
    return r;
  }
  // From a coroutine on `ex`: a sender waiting for room is woken as recv() would wake it.
  std::expected<T, runtime::TryRecvError> try_recv(const runtime::Executor& ex) {
    auto r = rx_.try_recv(ex);
    if (r) count_->queued.fetch_sub(1);
    return r;
  }
  runtime::Task<void> ready() { return rx_.ready(); }
  // Where runtime::ready_any() waits on it.
  runtime::ReadySource ready_source() { return rx_.ready_source(); }
  void close() { rx_.close(); }
  std::size_t capacity() const { return count_->cap; }
  std::size_t available() const {
    std::int64_t q = count_->queued.load();
    if (q < 0) q = 0;
    return q >= static_cast<std::int64_t>(count_->cap) ? 0 : count_->cap - static_cast<std::size_t>(q);
  }
  std::string debug_string() const {
    return std::string(kInProcWord) + " { avail: " + std::to_string(available()) +
           ", cap: " + std::to_string(count_->cap) + " }";
  }
  runtime::Receiver<T>& raw() { return rx_; }

 private:
  template <class U>
  friend std::pair<ItemSender<U>, ItemReceiver<U>> item_channel(std::size_t);
  ItemReceiver(runtime::Receiver<T> rx, std::shared_ptr<detail::QueueCount> c)
      : rx_(std::move(rx)), count_(std::move(c)) {}
  runtime::Receiver<T> rx_;
  std::shared_ptr<detail::QueueCount> count_;
};

// A bounded queue of `capacity` items (at least 1).
template <class T>
std::pair<ItemSender<T>, ItemReceiver<T>> item_channel(std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto [tx, rx] = runtime::channel<T>(capacity);
  auto count = std::make_shared<detail::QueueCount>(capacity);
  return {ItemSender<T>(std::move(tx), count), ItemReceiver<T>(std::move(rx), count)};
}

}  // namespace brennoak::blobs
