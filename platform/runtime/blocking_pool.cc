#include "platform/runtime/blocking_pool.h"

#include <algorithm>
#include <system_error>

#include "platform/runtime/threads.h"

namespace brennoak::runtime {

BlockingPool::BlockingPool(std::size_t threads, std::string thread_name,
                           std::optional<std::chrono::steady_clock::duration> keep_alive)
    : max_threads_(threads == 0 ? 1 : threads),
      thread_name_(std::move(thread_name)),
      keep_alive_(keep_alive) {
  if (keep_alive_) return;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < max_threads_; ++i) start_thread_locked();
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::start_thread_locked() {
  const std::size_t n = started_;
  threads_.emplace_back([this, n] {
    name_this_thread(thread_name_, n);
    work();
  });
  ++started_;
  ++alive_;
}

void BlockingPool::post(std::unique_ptr<detail::BlockingJob> job) {
  std::vector<std::thread> ended;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      queued = true;
      // Each idle thread takes one job; more jobs than that want another thread.
      if (queue_.size() > idle_ && alive_ < max_threads_) {
        try {
          start_thread_locked();
        } catch (const std::system_error&) {
          // The threads there are take the job; with none, it is dropped.
          if (alive_ == 0) {
            job = std::move(queue_.back());
            queue_.pop_back();
            queued = false;
          }
        }
      }
      // Threads that ended idle are joined outside the lock.
      for (auto id : ended_) {
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [id](const std::thread& t) { return t.get_id() == id; });
        if (it == threads_.end()) continue;
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
      ended_.clear();
    }
  }
  if (!queued) {
    job->drop();
    return;
  }
  queued_.release();
  for (auto& t : ended) t.join();
}

void BlockingPool::work() {
  for (;;) {
    if (!keep_alive_) {
      queued_.acquire();
    } else {
      {
        std::lock_guard lock(mutex_);
        ++idle_;
      }
      const bool got = queued_.try_acquire_for(*keep_alive_);
      std::lock_guard lock(mutex_);
      --idle_;
      if (!got) {
        // A job queued meanwhile counted on this thread: its count is on its way.
        if (!queue_.empty() || stopping_) continue;
        --alive_;
        ended_.push_back(std::this_thread::get_id());
        return;
      }
    }
    std::unique_ptr<detail::BlockingJob> job;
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    ended_.clear();
  }
  // One count for each thread, so every one wakes and sees the stop.
  queued_.release(threads.size());
  for (auto& job : dropped) job->drop();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

}  // namespace brennoak::runtime
