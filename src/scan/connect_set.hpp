// Many TCP connect attempts in flight at once on one thread: non-blocking sockets watched by one
// poll set, each with its own deadline. A connection that succeeds is closed at once (with a reset,
// so no TIME_WAIT piles up); nothing is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/ip_address.hpp"
#include "net/socket.hpp"

namespace qf::scan {

class ConnectSet {
 public:
  struct Outcome {
    std::uint64_t tag = 0;   // the caller's tag given to start()
    net::IoStatus status = net::IoStatus::done;  // done (connected), failed (see error) or deadline
    int error = 0;           // errno (WSAGetLastError on Windows) when failed
    SteadyTime started{};
    SteadyTime finished{};
  };

  // `waker` ends every wait when its token fires; it must outlive the set.
  explicit ConnectSet(const net::CancelWaker& waker);
  ~ConnectSet();
  ConnectSet(const ConnectSet&) = delete;
  ConnectSet& operator=(const ConnectSet&) = delete;

  // Starts a connect to address:port that must finish before `deadline`. An attempt that ends at
  // once (refused on loopback, no socket available) is reported by the next wait().
  void start(const IpAddress& address, std::uint16_t port, SteadyTime deadline, std::uint64_t tag);

  // Attempts started and not yet reported.
  std::size_t pending() const { return attempts_.size() + ready_.size(); }

  // Also ends a wait when `fd` turns readable (the caller drains it); `fd` must outlive the set.
  void watch(net::NativeSocket fd);

  // Waits until at least one attempt has ended, a watched descriptor is readable, `until` has
  // come or the waker's token fires, and moves the ended attempts into `out`. Without attempts
  // and without `until` it returns at once unless a descriptor is watched. False when cancelled
  // (the attempts in flight stay open until abandon() or destruction).
  bool wait(std::vector<Outcome>& out, std::optional<SteadyTime> until = std::nullopt);

  // Closes every attempt in flight without reporting it.
  void abandon();

 private:
  struct Attempt {
    net::UniqueFd fd;
    std::uint64_t tag = 0;
    SteadyTime started{};
    SteadyTime deadline{};
  };
  void finish(std::size_t index, net::IoStatus status, int error, SteadyTime now, std::vector<Outcome>& out);

  const net::CancelWaker& waker_;
  std::vector<Attempt> attempts_;  // unordered
  std::vector<Outcome> ready_;     // ended inside start()
  std::vector<net::NativeSocket> watched_;
  std::vector<net::WaitItem> items_;  // the poll set of one wait
};

}  // namespace qf::scan
