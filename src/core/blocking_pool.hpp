// A pool of threads for calls that block (name resolution, file work, sockets polled with
// timeouts). It grows on demand up to a bound and lets idle threads go.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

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
  // What the workers share with the pool. A worker holds it until its thread is done with it, so
  // the lock outlives the pool while the last worker is still releasing it.
  struct Shared;
  static void worker(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace qf
