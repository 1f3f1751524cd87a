#include "core/blocking_pool.hpp"

#include <thread>

namespace qf {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit, std::size_t max_queued)
    : max_threads_(max_threads), max_queued_(max_queued ? max_queued : max_threads * 16), idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

bool BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(job));
  if (idle_ > queue_.size() - 1) {
    cv_.notify_one();
  } else if (threads_ < max_threads_) {
    try {
      std::thread(&BlockingPool::worker, this).detach();
      ++threads_;
    } catch (const std::system_error&) {
      if (threads_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
  }
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

}  // namespace qf
