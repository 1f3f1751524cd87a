#include "core/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qf {

struct TokenState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Set while callbacks run, so an unsubscribe from another thread waits for them.
  std::thread::id running_on;
  bool running = false;
  std::condition_variable done_running;
  // For a child token: its subscription on the parent, dropped with the child.
  std::shared_ptr<void> parent_link;
};

CancelToken::CancelToken() : state_(std::make_shared<TokenState>()) {}

void CancelToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
    state_->running = true;
    state_->running_on = std::this_thread::get_id();
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(state_->mu);
    state_->running = false;
  }
  state_->done_running.notify_all();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool CancelToken::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

CancelToken CancelToken::child() const {
  CancelToken child;
  // The child keeps a subscription on the parent alive for as long as the child exists;
  // the callback holds the child's state weakly so the parent never keeps it alive.
  std::weak_ptr<TokenState> weak = child.state_;
  auto sub = std::make_shared<Subscription>(on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancelToken t;
      t.state_ = s;
      t.cancel();
    }
  }));
  std::lock_guard lock(child.state_->mu);
  child.state_->parent_link = std::move(sub);
  return child;
}

CancelToken::Subscription::Subscription(std::shared_ptr<TokenState> token, std::uint64_t id)
    : token_(std::move(token)), id_(id) {}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    token_ = std::move(other.token_);
    id_ = other.id_;
  }
  return *this;
}

CancelToken::Subscription::~Subscription() { reset(); }

void CancelToken::Subscription::reset() {
  if (!token_) return;
  std::unique_lock lock(token_->mu);
  token_->callbacks.erase(id_);
  // If the callbacks are being run by another thread, wait until they are done.
  if (token_->running && token_->running_on != std::this_thread::get_id())
    token_->done_running.wait(lock, [&] { return !token_->running; });
  lock.unlock();
  token_.reset();
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

}  // namespace qf
