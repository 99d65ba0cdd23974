#include "platform/runtime/blocking_pool.h"

#include <algorithm>
#include <system_error>

#include "platform/runtime/threads.h"

namespace brennoak::runtime {

using detail::kSoonWaitNs;

bool detail::wants_thread(std::size_t queued, std::size_t now_queued, std::size_t woken, std::size_t soon,
                          std::int64_t soon_ns) {
  // Every queued job has a woken thread on its way.
  if (queued <= woken) return false;
  if (now_queued > woken) return true;
  // Only Soon jobs lack one: the threads coming to the queue take them within the wait. A woken
  // thread not taken by a Now job is one of those: a burst of Soon jobs posted before it is up
  // wakes no other.
  const std::size_t coming = soon + woken - now_queued;
  if (coming == 0) return true;
  return static_cast<std::int64_t>(queued - now_queued) * soon_ns > static_cast<std::int64_t>(coming) * kSoonWaitNs;
}

BlockingPool::BlockingPool(std::size_t threads, std::string thread_name,
                           std::optional<std::chrono::steady_clock::duration> keep_alive)
    : max_threads_(threads == 0 ? 1 : threads),
      thread_name_(std::move(thread_name)),
      keep_alive_(keep_alive),
      soon_ns_(kSoonWaitNs) {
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
  ++soon_;
}

bool BlockingPool::wants_thread_locked() const {
  return detail::wants_thread(queue_.size(), now_queued_, woken_, soon_, soon_ns_);
}

bool BlockingPool::add_thread_locked() {
  if (!wants_thread_locked()) return false;
  if (sleeping_ > woken_) {
    ++woken_;
    return true;
  }
  if (alive_ < max_threads_) start_thread_locked();
  return false;
}

void BlockingPool::post(std::unique_ptr<detail::BlockingJob> job, Wake wake) {
  std::vector<std::thread> ended;
  bool queued = false;
  bool release = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(Queued{std::move(job), wake == Wake::Soon});
      if (wake == Wake::Now) ++now_queued_;
      queued = true;
      try {
        release = add_thread_locked();
      } catch (const std::system_error&) {
        // The threads there are take the job; with none, it is dropped.
        if (alive_ == 0) {
          job = std::move(queue_.back().job);
          queue_.pop_back();
          if (wake == Wake::Now) --now_queued_;
          queued = false;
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
  if (release) wakes_.release();
  for (auto& t : ended) t.join();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!queue_.empty()) {
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      if (!next.soon) {
        --now_queued_;
        --soon_;  // a job of any length: this thread may not be back soon
      }
      // What is left may want another thread now that this one is taken.
      bool release = false;
      try {
        release = add_thread_locked();
      } catch (const std::system_error&) {
        // This thread comes back to the queue after its job.
      }
      lock.unlock();
      if (release) wakes_.release();
      const auto start = next.soon ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      next.job->run();
      next.job.reset();
      const auto end = next.soon ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      lock.lock();
      if (next.soon) {
        const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
        soon_ns_ += (took - soon_ns_) / 8;
      } else {
        ++soon_;
      }
      continue;
    }
    --soon_;
    ++sleeping_;
    lock.unlock();
    bool woke = true;
    if (!keep_alive_) {
      wakes_.acquire();
    } else {
      woke = wakes_.try_acquire_for(*keep_alive_);
    }
    lock.lock();
    --sleeping_;
    ++soon_;
    if (woke) {
      --woken_;
      continue;
    }
    // A wake handed out meanwhile is on its way to a sleeper, maybe this one: it stays.
    if (!queue_.empty() || stopping_ || woken_ > sleeping_) continue;
    --soon_;
    --alive_;
    ended_.push_back(std::this_thread::get_id());
    return;
  }
}

void BlockingPool::stop() {
  std::deque<Queued> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
    now_queued_ = 0;
    threads.swap(threads_);
    ended_.clear();
    woken_ += threads.size();
  }
  // One count for each thread, so every one wakes and sees the stop.
  wakes_.release(threads.size());
  for (auto& queued : dropped) queued.job->drop();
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
