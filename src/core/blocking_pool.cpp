#include "core/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qf {

struct BlockingPool::Shared {
  Shared(std::size_t max_threads, std::size_t max_queued, std::chrono::milliseconds idle_exit)
      : max_threads(max_threads), max_queued(max_queued), idle_exit(idle_exit) {}
  const std::size_t max_threads;
  const std::size_t max_queued;
  const std::chrono::milliseconds idle_exit;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable all_done;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit, std::size_t max_queued)
    : shared_(std::make_shared<Shared>(max_threads, max_queued ? max_queued : max_threads * 16, idle_exit)) {}

BlockingPool::~BlockingPool() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  s.all_done.wait(lock, [&] { return s.threads == 0; });
}

bool BlockingPool::submit(std::function<void()> job) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (s.stopping || s.queue.size() >= s.max_queued) return false;
  s.queue.push_back(std::move(job));
  if (s.idle > s.queue.size() - 1) {
    s.cv.notify_one();
  } else if (s.threads < s.max_threads) {
    try {
      std::thread(&BlockingPool::worker, shared_).detach();
      ++s.threads;
    } catch (const std::system_error&) {
      if (s.threads == 0) {
        s.queue.pop_back();
        return false;
      }
    }
  }
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

void BlockingPool::worker(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.queue.empty()) {
      if (s.stopping) break;
      ++s.idle;
      bool woke = s.cv.wait_for(lock, s.idle_exit, [&] { return !s.queue.empty() || s.stopping; });
      --s.idle;
      if (!woke) break;  // idle for too long
      continue;
    }
    auto job = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --s.threads;
  if (s.threads == 0) s.all_done.notify_all();
}

}  // namespace qf
