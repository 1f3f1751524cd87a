// Blocking-thread socket work with a deadline and a cancel token: a TCP connect, writes and
// reads. Every wait is one poll() that also watches the token, so a cancel ends it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/socket.h>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/ip_address.hpp"

namespace qf::net {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// A descriptor that becomes readable when the token is cancelled, for poll() sets.
class CancelWaker {
 public:
  explicit CancelWaker(const CancelToken& token);
  int fd() const { return fd_.get(); }
  bool cancelled() const { return token_.cancelled(); }

 private:
  CancelToken token_;
  UniqueFd fd_;  // eventfd
  CancelToken::Subscription subscription_;  // declared last: dropped before the descriptor
};

// How one socket step ended.
enum class IoStatus {
  done,       // connected / wrote / read (a read of 0 bytes is the end of the stream)
  failed,     // the system reported `error`
  deadline,   // the deadline passed first
  cancelled,  // the token fired first
};

struct IoResult {
  IoStatus status = IoStatus::done;
  int error = 0;           // errno when failed
  std::size_t bytes = 0;   // bytes moved by a read or write
};

// Fills `storage` with address:port (and the IPv6 scope id); returns the length to pass on.
socklen_t to_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage);

// Waits until `socket` shows poll `events`, the deadline passes or the token fires; `done` when
// the socket is ready (its errors and hang-ups are reported by the call that follows).
IoResult wait_for(int socket, short events, SteadyTime deadline, const CancelWaker& waker);

// Opens a TCP connection to address:port before `deadline`. On `done`, `socket` holds the
// connected, non-blocking socket.
IoResult connect_tcp(const IpAddress& address, std::uint16_t port, SteadyTime deadline, const CancelWaker& waker,
                     UniqueFd& socket);

// Writes all of `data`; a write that accepts no bytes fails with EIO.
IoResult write_all(int socket, std::span<const std::uint8_t> data, SteadyTime deadline, const CancelWaker& waker);

// Reads what is available (waiting for at least one byte or the end of the stream).
IoResult read_some(int socket, std::span<std::uint8_t> buffer, SteadyTime deadline, const CancelWaker& waker);

}  // namespace qf::net
