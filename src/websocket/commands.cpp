#include "websocket/commands.hpp"

namespace qf::websocket {

void CommandQueue::push(Command command, std::function<void(Admission)> answer) {
  std::function<void()> notify;
  Admission admission = Admission::queued;
  {
    std::lock_guard lock(mu_);
    const bool waits = queue_.size() >= capacity_ || !waiting_.empty();
    if (closed_) {
      admission = Admission::closed;
    } else if ((waits && waiting_.size() >= max_waiting_) || held_bytes_ + command.payload.size() > max_bytes_) {
      admission = Admission::busy;
    } else if (waits) {
      held_bytes_ += command.payload.size();
      waiting_.emplace_back(std::move(command), std::move(answer));
      return;
    } else {
      held_bytes_ += command.payload.size();
      queue_.push_back(std::move(command));
      notify = notify_;
    }
  }
  // Answered outside the lock.
  if (notify) notify();
  answer(admission);
}

std::optional<Command> CommandQueue::pop() {
  std::function<void(Admission)> admitted;
  std::optional<Command> out;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    out = std::move(queue_.front());
    queue_.pop_front();
    held_bytes_ -= out->payload.size();
    if (!waiting_.empty()) {
      queue_.push_back(std::move(waiting_.front().first));
      admitted = std::move(waiting_.front().second);
      waiting_.pop_front();
    }
  }
  if (admitted) admitted(Admission::queued);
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
  std::deque<std::pair<Command, std::function<void(Admission)>>> refused;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    refused.swap(waiting_);
    held_bytes_ = 0;
    notify_ = nullptr;
  }
  for (auto& [command, answer] : refused) answer(Admission::closed);
}

bool CommandQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace qf::websocket
