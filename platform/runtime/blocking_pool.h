// The pool of threads for blocking work (file system, database, key store). Jobs are run in
// the order posted; a job still queued when the pool stops is dropped and told so, so its
// waiting caller gets an answer instead of hanging. Any thread may post.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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
  BlockingPool(std::size_t threads, std::string thread_name);
  ~BlockingPool();  // stop()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::unique_ptr<detail::BlockingJob> job);
  // Drops every queued job, waits for the running ones, ends the threads. Posts after this
  // are dropped at once.
  void stop();

 private:
  void work();
  std::mutex mutex_;
  Semaphore queued_;  // a count per queued job; one per thread once stopping
  std::deque<std::unique_ptr<detail::BlockingJob>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace brennoak::runtime
