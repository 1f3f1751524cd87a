// A bounded queue of ndjson events between a producing task and the connection that writes
// them. The connection writes each event as its own chunk as soon as it arrives; when the
// connection goes away the channel closes and the producer stops at its next push.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/json.hpp"

namespace qf {

class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity = 64) : capacity_(capacity) {}

  // Producer side. Waits while the queue is full; false once the consumer has gone.
  bool push(const OrderedJson& event);
  // Like push, but never waits: false when full or closed.
  bool try_push(const OrderedJson& event);
  // Like try_push for an event already serialised (without its line feed); takes `line` only
  // when it returns true.
  bool try_push_line(std::string& line);
  // Like try_push_line for a piece of one document streamed in pieces: queued as it is.
  bool try_push_text(std::string& text);
  // The producer's last word: the consumer ends the stream after the queued events.
  void finish();
  // The producer failed: the consumer drops what is queued and ends the stream at once, without
  // its proper end, so the reader sees a broken stream.
  void abort();
  // Queues a last event even when the queue is full, then finishes.
  void finish_with(const OrderedJson& event);
  // The same for the last piece of a document streamed in pieces.
  void finish_with_text(std::string text);
  // For a producer that must not wait: `notify` is called (from any thread) whenever the consumer
  // takes an event from a full queue (the only kind a push can have found no room in) or goes
  // away. It must not call back into the channel.
  void set_space_notify(std::function<void()> notify);
  // True once the consumer has gone.
  bool closed() const;
  // Cancelled when the consumer goes, so a producer busy elsewhere can stop at once.
  const CancelToken& consumer_gone() const { return gone_; }

  // Consumer side. `notify` is called (from any thread) whenever an event arrives or the
  // producer finishes; it must not call back into the channel.
  void set_notify(std::function<void()> notify);
  struct Item {
    std::optional<std::string> line;  // one serialised event with its line feed
    bool finished = false;            // no more events will come
  };
  Item pop();
  void close();

 private:
  bool enqueue_locked(const OrderedJson& event);
  bool try_push_text(std::string& text, bool line);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable space_;
  std::deque<std::string> queue_;
  std::function<void()> notify_;
  std::function<void()> space_notify_;
  bool finished_ = false;
  bool closed_ = false;
  CancelToken gone_;
};

}  // namespace qf
