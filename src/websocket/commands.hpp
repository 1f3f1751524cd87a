// The command queue of one WebSocket session: the send and close handlers put commands in, the
// session's pump takes them out in arrival order. It holds at most `capacity` commands; a command
// that finds it full waits (without blocking a thread) until the pump takes one.
//
// What a session holds for its pump, queued and waiting together, is bounded, so that a server
// that stops reading costs a fixed amount of memory rather than everything the page sends: at most
// `max_waiting` commands wait beyond a full queue, and the messages held come to at most
// `max_bytes` (four of the largest). A command past either bound is refused at once ("busy"); the
// message the pump is writing no longer counts.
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

inline constexpr std::size_t kMaxWaitingCommands = 16;
inline constexpr std::size_t kMaxHeldBytes = 4 * 1024 * 1024;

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
  explicit CommandQueue(std::size_t capacity = 16, std::size_t max_waiting = kMaxWaitingCommands,
                        std::size_t max_bytes = kMaxHeldBytes)
      : capacity_(capacity), max_waiting_(max_waiting), max_bytes_(max_bytes) {}

  enum class Admission { queued, busy, closed };
  // Queues `command` at once when there is room, else when the pump has made room; `answer` is
  // then called with `queued` (on this thread or on the pump's). It is called with `closed` when
  // the queue closes first or is closed already, and at once with `busy` past the bounds above.
  void push(Command command, std::function<void(Admission)> answer);
  // Pump side: the oldest command, admitting the oldest waiting one in its place.
  std::optional<Command> pop();
  // Called (from any thread, outside the lock) whenever a command becomes available.
  void set_notify(std::function<void()> notify);
  // Ends the queue: waiting commands are refused and later pushes too.
  void close();
  bool closed() const;

 private:
  const std::size_t capacity_;
  const std::size_t max_waiting_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<Command> queue_;
  std::deque<std::pair<Command, std::function<void(Admission)>>> waiting_;
  std::size_t held_bytes_ = 0;  // payloads in `queue_` and `waiting_`
  std::function<void()> notify_;
  bool closed_ = false;
};

}  // namespace qf::websocket
