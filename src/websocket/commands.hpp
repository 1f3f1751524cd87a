// The command queue of one WebSocket session: the send and close handlers put commands in, the
// session's pump takes them out in arrival order. It holds at most `capacity` commands; a command
// that finds it full waits (without blocking a thread) until the pump takes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/encoding.hpp"

namespace qf::websocket {

struct Command {
  enum class Kind { send, close };
  Kind kind = Kind::send;
  bool binary = false;  // send: a binary message, else text
  Bytes payload;        // send
  std::uint16_t code = 1000;  // close
  std::string reason;         // close
};

class CommandQueue {
 public:
  explicit CommandQueue(std::size_t capacity = 16) : capacity_(capacity) {}

  // Queues `command` at once when there is room, else when the pump has made room; `accepted` is
  // then called with true (on this thread or on the pump's). It is called with false when the
  // queue closes first, or at once when it is closed already.
  void push(Command command, std::function<void(bool accepted)> accepted);
  // Pump side: the oldest command, admitting the oldest waiting one in its place.
  std::optional<Command> pop();
  // Called (from any thread, outside the lock) whenever a command becomes available.
  void set_notify(std::function<void()> notify);
  // Ends the queue: waiting commands are refused and later pushes too.
  void close();
  bool closed() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Command> queue_;
  std::deque<std::pair<Command, std::function<void(bool)>>> waiting_;
  std::function<void()> notify_;
  bool closed_ = false;
};

}  // namespace qf::websocket
