// The pool of threads for blocking work (file system, database, key store). Jobs are run in
// the order posted; a job still queued when the pool stops is dropped and told so, so its
// waiting caller gets an answer instead of hanging. Any thread may post.
//
// Without a keep-alive every thread starts with the pool and lives until it stops. With one,
// threads start when work finds none idle, never more than the count, and a thread idle for
// the keep-alive ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/semaphore.h"

namespace brennoak::runtime {
namespace detail {
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() = 0;   // on a blocking thread
  virtual void drop() = 0;  // discarded unrun
};
}  // namespace detail

class BlockingPool {
 public:
  BlockingPool(std::size_t threads, std::string thread_name,
               std::optional<std::chrono::steady_clock::duration> keep_alive = std::nullopt);
  ~BlockingPool();  // stop()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::unique_ptr<detail::BlockingJob> job);
  // Drops every queued job, waits for the running ones, ends the threads. Posts after this
  // are dropped at once.
  void stop();
  // Threads started and not ended yet.
  std::size_t thread_count() const;

 private:
  void start_thread_locked();
  void work();
  const std::size_t max_threads_;
  const std::string thread_name_;
  const std::optional<std::chrono::steady_clock::duration> keep_alive_;
  mutable std::mutex mutex_;
  Semaphore queued_;  // a count per queued job; one per thread once stopping
  std::deque<std::unique_ptr<detail::BlockingJob>> queue_;  // guarded by mutex_
  std::vector<std::thread> threads_;                        // guarded by mutex_
  std::vector<std::thread::id> ended_;  // threads that ended idle, to be joined; guarded
  std::size_t alive_ = 0;               // guarded by mutex_
  std::size_t idle_ = 0;                // waiting for a job; guarded by mutex_
  std::size_t started_ = 0;             // names the next thread; guarded by mutex_
  bool stopping_ = false;               // guarded by mutex_
};

}  // namespace brennoak::runtime
