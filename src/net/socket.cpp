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

IoResult wait_for(int socket, short events, SteadyTime deadline, const CancelWaker& waker) {
  for (;;) {
    if (waker.cancelled()) return {IoStatus::cancelled};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {IoStatus::deadline};
    pollfd fds[2] = {{socket, events, 0}, {waker.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) return {IoStatus::failed, errno};
    if (fds[1].revents) return {IoStatus::cancelled};
    // Errors and hang-ups are reported by the call that follows.
    if (fds[0].revents) return {IoStatus::done};
  }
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

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

CancelWaker::CancelWaker(const CancelToken& token)
    : token_(token), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  const int fd = fd_.get();
  subscription_ = token_.on_cancel([fd] {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
  });
}

socklen_t to_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage) {
  storage = {};
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_scope_id = address.scope_id;
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    return sizeof *in6;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  std::memcpy(&in->sin_addr, address.bytes.data(), 4);
  return sizeof *in;
}

IoResult connect_tcp(const IpAddress& address, std::uint16_t port, SteadyTime deadline, const CancelWaker& waker,
                     UniqueFd& socket) {
  if (waker.fd() < 0) return {IoStatus::failed, EMFILE};
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, port, storage);
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return {IoStatus::failed, errno};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return {IoStatus::failed, errno};
    const IoResult ready = wait_for(fd.get(), POLLOUT, deadline, waker);
    if (ready.status != IoStatus::done) return ready;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return {IoStatus::failed, errno};
    if (error != 0) return {IoStatus::failed, error};
  }
  socket = std::move(fd);
  return {IoStatus::done};
}

IoResult write_all(int socket, std::span<const std::uint8_t> data, SteadyTime deadline, const CancelWaker& waker) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const IoResult ready = wait_for(socket, POLLOUT, deadline, waker);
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

IoResult read_some(int socket, std::span<std::uint8_t> buffer, SteadyTime deadline, const CancelWaker& waker) {
  for (;;) {
    const IoResult ready = wait_for(socket, POLLIN, deadline, waker);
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
