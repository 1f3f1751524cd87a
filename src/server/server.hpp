// The loopback API server: binding, serving and the maintenance ticks, behind a plain
// interface so that only one translation unit sees the networking templates.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "core/cancel.hpp"
#include "net/socket.hpp"

namespace qf {
class AgentState;
}

namespace qf::server {

// A bound, listening TCP socket on 127.0.0.1; closed when dropped unless handed to `serve`.
class Listener {
 public:
  // Error: the system's message for the failure.
  static std::expected<Listener, std::string> bind_loopback(std::uint16_t port);
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, qf::net::kNoSocket)) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener();
  qf::net::NativeSocket release() { return std::exchange(fd_, qf::net::kNoSocket); }

 private:
  explicit Listener(qf::net::NativeSocket fd) : fd_(fd) {}
  qf::net::NativeSocket fd_ = qf::net::kNoSocket;
};

struct ServeOutcome {
  enum class Kind { shutdown, stopped, failed } kind;
  std::string error;  // for `failed`: the I/O error text
};

// Serves the local API on `threads` worker threads and runs the maintenance task (one tick
// per second) until `shutdown` is cancelled or the listener fails. On shutdown: revokes all
// sessions, stops accepting, lets requests in progress finish, and returns at the latest two
// seconds after the token fired.
ServeOutcome serve(AgentState& state, Listener listener, const CancelToken& shutdown, unsigned threads);

}  // namespace qf::server
