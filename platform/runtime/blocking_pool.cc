#include "platform/runtime/blocking_pool.h"

#include "platform/runtime/threads.h"

namespace brennoak::runtime {

BlockingPool::BlockingPool(std::size_t threads, std::string thread_name) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, thread_name, i] {
      name_this_thread(thread_name, i);
      work();
    });
  }
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::unique_ptr<detail::BlockingJob> job) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      queued = true;
    }
  }
  if (queued) {
    queued_.release();
    return;
  }
  job->drop();
}

void BlockingPool::work() {
  for (;;) {
    std::unique_ptr<detail::BlockingJob> job;
    queued_.acquire();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job->run();
  }
}

void BlockingPool::stop() {
  std::deque<std::unique_ptr<detail::BlockingJob>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  // One count for each thread, so every one wakes and sees the stop.
  queued_.release(threads_.size());
  for (auto& job : dropped) job->drop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

}  // namespace brennoak::runtime
