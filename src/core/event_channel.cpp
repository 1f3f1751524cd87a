#include "core/event_channel.hpp"

namespace qf {

bool EventChannel::enqueue_locked(const OrderedJson& event) {
  queue_.push_back(dump_json(event) + '\n');
  return true;
}

bool EventChannel::push(const OrderedJson& event) {
  std::function<void()> notify;
  {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_ || finished_) return false;
    enqueue_locked(event);
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

bool EventChannel::try_push_text(std::string& text, bool line) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_ || finished_ || queue_.size() >= capacity_) return false;
    if (line) text += '\n';
    queue_.push_back(std::move(text));
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

bool EventChannel::try_push_line(std::string& line) { return try_push_text(line, true); }

bool EventChannel::try_push_text(std::string& text) { return try_push_text(text, false); }

bool EventChannel::try_push(const OrderedJson& event) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_ || finished_ || queue_.size() >= capacity_) return false;
    enqueue_locked(event);
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

void EventChannel::finish() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    notify = notify_;
  }
  if (notify) notify();
}

void EventChannel::finish_with(const OrderedJson& event) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !finished_) enqueue_locked(event);
    finished_ = true;
    notify = notify_;
  }
  if (notify) notify();
}

void EventChannel::finish_with_text(std::string text) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !finished_) queue_.push_back(std::move(text));
    finished_ = true;
    notify = notify_;
  }
  if (notify) notify();
}

void EventChannel::set_space_notify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  space_notify_ = std::move(notify);
}

bool EventChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void EventChannel::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

EventChannel::Item EventChannel::pop() {
  Item item;
  std::function<void()> space_notify;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      // Only a full queue can have turned a producer away; below that, nobody waits for room.
      const bool was_full = queue_.size() >= capacity_;
      item.line = std::move(queue_.front());
      queue_.pop_front();
      if (was_full) {
        space_.notify_one();
        space_notify = space_notify_;
      }
    }
    item.finished = finished_ && queue_.empty();
  }
  if (space_notify) space_notify();
  return item;
}

void EventChannel::abort() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    closed_ = true;
    notify = notify_;
  }
  space_.notify_all();
  if (notify) notify();
  gone_.cancel();
}

void EventChannel::close() {
  std::function<void()> space_notify;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    notify_ = nullptr;
    space_notify = std::move(space_notify_);
    space_notify_ = nullptr;
  }
  space_.notify_all();
  if (space_notify) space_notify();
  gone_.cancel();
}

}  // namespace qf
