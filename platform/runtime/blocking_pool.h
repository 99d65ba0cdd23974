// The pool of threads for blocking work (file system, database, key store). Jobs are run in
// the order posted; a job still queued when the pool stops is dropped and told so, so its
// waiting caller gets an answer instead of hanging. Any thread may post.
//
// Without a keep-alive every thread starts with the pool and lives until it stops. With one,
// threads start when work finds none idle, never more than the count, and a thread idle for
// the keep-alive ends.
//
// A thread that ends a job takes the next queued one before it sleeps. A job posted `Soon` is
// short and may wait a moment: it wakes no sleeping thread while the threads already awake
// (between jobs, running jobs of that kind, or woken and not yet up) are expected to reach it
// within a fifth of a millisecond, judged by how long such jobs took so far. A burst of them then costs one wake,
// not one each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// How long a Soon job may be left for the threads awake, at most; until Soon jobs have been
// timed, each is taken to run that long.
inline constexpr std::int64_t kSoonWaitNs = 200'000;

// Whether `queued` jobs (`now_queued` of them Now) want one more thread than the `woken` ones
// not up yet and the `soon` ones awake that come back to the queue shortly, when Soon jobs run
// `soon_ns` on average.
bool wants_thread(std::size_t queued, std::size_t now_queued, std::size_t woken, std::size_t soon,
                  std::int64_t soon_ns);

struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() = 0;   // on a blocking thread
  virtual void drop() = 0;  // discarded unrun
};
}  // namespace detail

class BlockingPool {
 public:
  enum class Wake { Now, Soon };

  BlockingPool(std::size_t threads, std::string thread_name,
               std::optional<std::chrono::steady_clock::duration> keep_alive = std::nullopt);
  ~BlockingPool();  // stop()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::unique_ptr<detail::BlockingJob> job, Wake wake = Wake::Now);
  // Drops every queued job, waits for the running ones, ends the threads. Posts after this
  // are dropped at once.
  void stop();
  // Threads started and not ended yet.
  std::size_t thread_count() const;

 private:
  struct Queued {
    std::unique_ptr<detail::BlockingJob> job;
    bool soon;
  };
  void start_thread_locked();
  // Whether the queued jobs want one more thread than those awake or woken already.
  bool wants_thread_locked() const;
  // Starts a thread when the queue wants one and none sleeps; true: a sleeping one is to be
  // woken (its count released once the lock is let go).
  bool add_thread_locked();
  void work();
  const std::size_t max_threads_;
  const std::string thread_name_;
  const std::optional<std::chrono::steady_clock::duration> keep_alive_;
  mutable std::mutex mutex_;
  Semaphore wakes_;  // a count per wake handed to a sleeping thread; one per thread once stopping
  std::deque<Queued> queue_;          // guarded by mutex_
  std::size_t now_queued_ = 0;        // the Now jobs in queue_; guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::vector<std::thread::id> ended_;  // threads that ended idle, to be joined; guarded
  std::size_t alive_ = 0;               // guarded by mutex_
  std::size_t sleeping_ = 0;            // waiting on wakes_; guarded by mutex_
  std::size_t woken_ = 0;               // counts in wakes_ not taken yet; guarded by mutex_
  // Threads awake that come to the queue soon: between jobs, or running a Soon job. Guarded.
  std::size_t soon_ = 0;
  // How long Soon jobs run (a moving mean, in ns); guarded by mutex_.
  std::int64_t soon_ns_;
  std::size_t started_ = 0;  // names the next thread; guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
};

}  // namespace brennoak::runtime
