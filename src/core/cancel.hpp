// A shared, cancel-once token that coroutines and plain threads can both wait on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qf {

class CancelToken {
 public:
  // A fresh, uncancelled token.
  CancelToken();

  // Cancels the token and every child; runs the registered callbacks once. Idempotent.
  void cancel() const;
  bool cancelled() const;

  // Blocks the calling thread until cancelled or the timeout passes; true when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;

  // A token that is cancelled with this one but can also be cancelled on its own.
  CancelToken child() const;

  // Runs `fn` once when the token is cancelled (at once, on this thread, when it already is).
  // Dropping the returned subscription unregisters the callback; after the drop returns the
  // callback is not running and will not run.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class CancelToken;
    Subscription(std::shared_ptr<struct TokenState> token, std::uint64_t id);
    std::shared_ptr<struct TokenState> token_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription on_cancel(std::function<void()> fn) const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<struct TokenState> state_;
};

}  // namespace qf
