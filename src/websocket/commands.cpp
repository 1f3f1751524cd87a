#include "websocket/commands.hpp"

namespace qf::websocket {

void CommandQueue::push(Command command, std::function<void(bool)> accepted) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // Answered outside the lock.
    } else if (queue_.size() >= capacity_ || !waiting_.empty()) {
      waiting_.emplace_back(std::move(command), std::move(accepted));
      return;
    } else {
      queue_.push_back(std::move(command));
      notify = notify_ ? notify_ : [] {};
    }
  }
  if (!notify) return accepted(false);
  notify();
  accepted(true);
}

std::optional<Command> CommandQueue::pop() {
  std::function<void(bool)> admitted;
  std::optional<Command> out;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    out = std::move(queue_.front());
    queue_.pop_front();
    if (!waiting_.empty()) {
      queue_.push_back(std::move(waiting_.front().first));
      admitted = std::move(waiting_.front().second);
      waiting_.pop_front();
    }
  }
  if (admitted) admitted(true);
  return out;
}

void CommandQueue::set_notify(std::function<void()> notify) {
  std::function<void()> now;
  {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
    if (!queue_.empty()) now = notify_;
  }
  if (now) now();
}

void CommandQueue::close() {
  std::deque<std::pair<Command, std::function<void(bool)>>> refused;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    refused.swap(waiting_);
    notify_ = nullptr;
  }
  for (auto& [command, accepted] : refused) accepted(false);
}

bool CommandQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace qf::websocket
