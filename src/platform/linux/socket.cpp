// The sockets and waits of net/socket.hpp on Linux: poll(2), an eventfd as the wakeup.
#include "net/socket.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qf::net {
namespace {

short poll_events(Ready what) { return what == Ready::read ? POLLIN : POLLOUT; }

}  // namespace

IoResult wait_for(NativeSocket socket, Ready what, SteadyTime deadline, const CancelWaker& waker) {
  for (;;) {
    if (waker.cancelled()) return {IoStatus::cancelled};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {IoStatus::deadline};
    pollfd fds[2] = {{socket, poll_events(what), 0}, {waker.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) return {IoStatus::failed, errno};
    if (fds[1].revents) return {IoStatus::cancelled};
    // Errors and hang-ups are reported by the call that follows.
    if (fds[0].revents) return {IoStatus::done};
  }
}

bool wait_any(std::span<WaitItem> items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) fds[i] = {items[i].socket, poll_events(items[i].what), 0};
  const int n = ::poll(fds.data(), fds.size(), timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  if (n < 0) return errno == EINTR;
  for (std::size_t i = 0; i < items.size(); ++i) items[i].ready = fds[i].revents != 0;
  return true;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

NativeSocket UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::signal() const {
  if (!fd_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::drain() const {
  std::uint64_t count = 0;
  [[maybe_unused]] auto read = ::read(fd_.get(), &count, sizeof count);
}

CancelWaker::CancelWaker(const CancelToken& token) : token_(token) {
  subscription_ = token_.on_cancel([this] { wakeup_.signal(); });
}

unsigned to_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage) {
  return address.to_sockaddr(storage, port);
}

IoResult start_connect(const IpAddress& address, std::uint16_t port, UniqueFd& socket) {
  sockaddr_storage storage;
  const socklen_t length = address.to_sockaddr(storage, port);
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return {IoStatus::failed, errno};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    socket = std::move(fd);
    return {IoStatus::done};
  }
  if (errno != EINPROGRESS) return {IoStatus::failed, errno};
  socket = std::move(fd);
  return {IoStatus::deadline};
}

int connect_error(NativeSocket socket) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

void reset_on_close(NativeSocket socket) {
  const linger abort_close{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

IoResult connect_tcp(const IpAddress& address, std::uint16_t port, SteadyTime deadline, const CancelWaker& waker,
                     UniqueFd& socket) {
  if (!waker.valid()) return {IoStatus::failed, EMFILE};
  UniqueFd fd;
  const IoResult started = start_connect(address, port, fd);
  if (started.status == IoStatus::failed) return started;
  if (started.status == IoStatus::deadline) {
    const IoResult ready = wait_for(fd.get(), Ready::write, deadline, waker);
    if (ready.status != IoStatus::done) return ready;
    if (const int error = connect_error(fd.get()); error != 0) return {IoStatus::failed, error};
  }
  socket = std::move(fd);
  return {IoStatus::done};
}

IoResult write_all(NativeSocket socket, std::span<const std::uint8_t> data, SteadyTime deadline,
                   const CancelWaker& waker) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const IoResult ready = wait_for(socket, Ready::write, deadline, waker);
    if (ready.status != IoStatus::done) return ready;
    const ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {IoStatus::failed, errno};
    }
    if (n == 0) return {IoStatus::failed, EIO};
    sent += static_cast<std::size_t>(n);
  }
  return {IoStatus::done, 0, sent};
}

IoResult read_some(NativeSocket socket, std::span<std::uint8_t> buffer, SteadyTime deadline,
                   const CancelWaker& waker) {
  for (;;) {
    const IoResult ready = wait_for(socket, Ready::read, deadline, waker);
    if (ready.status != IoStatus::done) return ready;
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {IoStatus::failed, errno};
    }
    return {IoStatus::done, 0, static_cast<std::size_t>(n)};
  }
}

}  // namespace qf::net
