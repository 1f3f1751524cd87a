// A pool of threads for calls that block (name resolution, file work, sockets polled with
// timeouts). It grows on demand up to a bound and lets idle threads go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qf {

class BlockingPool {
 public:
  // At most `max_threads` threads; a thread idle for `idle_exit` ends. At most `max_queued` jobs
  // wait (16 per thread when 0).
  explicit BlockingPool(std::size_t max_threads = 64,
                        std::chrono::milliseconds idle_exit = std::chrono::seconds(10), std::size_t max_queued = 0);
  ~BlockingPool();  // waits for queued and running jobs
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; false when the pool is stopping or `max_queued` jobs already wait.
  // A job must not throw.
  bool submit(std::function<void()> job);

  std::size_t threads() const;

 private:
  void worker();

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qf
