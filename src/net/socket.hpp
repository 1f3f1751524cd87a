// Blocking-thread socket work with a deadline and a cancel token: a TCP connect, writes and
// reads. Every wait is one poll (WSAPoll on Windows) that also watches the token, so a cancel ends
// it at once. The system's code is in src/platform/<system>/socket.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/ip_address.hpp"

namespace qf::net {

// A socket (or, on Linux, any file descriptor): a SOCKET handle on Windows.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Owns one socket or descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeSocket fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  NativeSocket get() const { return fd_; }
  explicit operator bool() const { return fd_ != kNoSocket; }
  NativeSocket release();

 private:
  NativeSocket fd_ = kNoSocket;
};

// Something a wait set can watch that turns readable when signalled (from any thread) and stays
// so until drained: an eventfd on Linux, a loopback UDP socket that sends to itself on Windows.
class Wakeup {
 public:
  Wakeup();
  NativeSocket handle() const { return fd_.get(); }
  bool valid() const { return static_cast<bool>(fd_); }
  void signal() const;
  void drain() const;

 private:
  UniqueFd fd_;
};

// A wakeup that is signalled when the token is cancelled, for wait sets.
class CancelWaker {
 public:
  explicit CancelWaker(const CancelToken& token);
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;
  NativeSocket fd() const { return wakeup_.handle(); }
  bool valid() const { return wakeup_.valid(); }
  bool cancelled() const { return token_.cancelled(); }

 private:
  CancelToken token_;
  Wakeup wakeup_;
  CancelToken::Subscription subscription_;  // declared last: dropped before the wakeup
};

// Fills `storage` with address:port (and the IPv6 scope id); returns the length to pass on.
unsigned to_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage);

// What a wait asks of a socket.
enum class Ready : short { read = 1, write = 2 };

// How one socket step ended.
enum class IoStatus {
  done,       // connected / wrote / read (a read of 0 bytes is the end of the stream)
  failed,     // the system reported `error`
  deadline,   // the deadline passed first
  cancelled,  // the token fired first
};

struct IoResult {
  IoStatus status = IoStatus::done;
  int error = 0;           // errno (WSAGetLastError on Windows) when failed
  std::size_t bytes = 0;   // bytes moved by a read or write
};

// Waits until `socket` is ready for `what`, the deadline passes or the token fires; `done` when
// the socket is ready (its errors and hang-ups are reported by the call that follows).
IoResult wait_for(NativeSocket socket, Ready what, SteadyTime deadline, const CancelWaker& waker);

// Opens a TCP connection to address:port before `deadline`. On `done`, `socket` holds the
// connected, non-blocking socket.
IoResult connect_tcp(const IpAddress& address, std::uint16_t port, SteadyTime deadline, const CancelWaker& waker,
                     UniqueFd& socket);

// Writes all of `data`; a write that accepts no bytes fails with EIO.
IoResult write_all(NativeSocket socket, std::span<const std::uint8_t> data, SteadyTime deadline, const CancelWaker& waker);

// Reads what is available (waiting for at least one byte or the end of the stream).
IoResult read_some(NativeSocket socket, std::span<std::uint8_t> buffer, SteadyTime deadline, const CancelWaker& waker);

// One socket of a wait set and what it waits for; `ready` is set by wait_any.
struct WaitItem {
  NativeSocket socket = kNoSocket;
  Ready what = Ready::read;
  bool ready = false;  // ready for `what`, or failed / hung up
};

// Waits until one of `items` is ready or `timeout` (negative: none) passes; false on a failed wait.
bool wait_any(std::span<WaitItem> items, std::chrono::milliseconds timeout);

// Starts a non-blocking TCP connect: `done` when connected at once, `deadline` while it is in
// progress (then wait for Ready::write and ask connect_error), `failed` with the error otherwise.
// On `done` and `deadline`, `socket` holds the new socket.
IoResult start_connect(const IpAddress& address, std::uint16_t port, UniqueFd& socket);

// The pending error of a socket whose connect has ended (SO_ERROR); 0 when it connected.
int connect_error(NativeSocket socket);

// Makes closing the socket reset the connection instead of leaving it in TIME_WAIT.
void reset_on_close(NativeSocket socket);

}  // namespace qf::net
