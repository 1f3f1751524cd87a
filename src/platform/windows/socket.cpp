// The sockets and waits of net/socket.hpp on Windows: Winsock with WSAPoll. The wakeup is a UDP
// socket bound to 127.0.0.1 that sends a datagram to itself, since WSAPoll watches only sockets.
// Errors are WSAGetLastError codes.
#include "net/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "platform/windows/text.hpp"

namespace qf::net {
namespace {

short poll_events(Ready what) { return what == Ready::read ? POLLRDNORM : POLLWRNORM; }

SOCKET as_socket(NativeSocket s) { return static_cast<SOCKET>(s); }

bool set_non_blocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

IoResult wait_for(NativeSocket socket, Ready what, SteadyTime deadline, const CancelWaker& waker) {
  for (;;) {
    if (waker.cancelled()) return {IoStatus::cancelled};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {IoStatus::deadline};
    WSAPOLLFD fds[2] = {{as_socket(socket), poll_events(what), 0}, {as_socket(waker.fd()), POLLRDNORM, 0}};
    const int n = ::WSAPoll(fds, 2, static_cast<INT>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n == SOCKET_ERROR) return {IoStatus::failed, ::WSAGetLastError()};
    if (fds[1].revents) return {IoStatus::cancelled};
    // Errors and hang-ups are reported by the call that follows.
    if (fds[0].revents) return {IoStatus::done};
  }
}

bool wait_any(std::span<WaitItem> items, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) fds[i] = {as_socket(items[i].socket), poll_events(items[i].what), 0};
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()),
                          timeout.count() < 0 ? -1 : static_cast<INT>(timeout.count()));
  if (n == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < items.size(); ++i) items[i].ready = fds[i].revents != 0;
  return true;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ != kNoSocket) ::closesocket(as_socket(fd_));
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ != kNoSocket) ::closesocket(as_socket(fd_));
}

NativeSocket UniqueFd::release() {
  const NativeSocket fd = fd_;
  fd_ = kNoSocket;
  return fd;
}

Wakeup::Wakeup() {
  platform::windows::ensure_winsock();
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!fd) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  if (::bind(as_socket(fd.get()), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(as_socket(fd.get()), reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      ::connect(as_socket(fd.get()), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      !set_non_blocking(as_socket(fd.get())))
    return;
  fd_ = std::move(fd);
}

void Wakeup::signal() const {
  if (!fd_) return;
  const char one = 1;
  ::send(as_socket(fd_.get()), &one, 1, 0);
}

void Wakeup::drain() const {
  if (!fd_) return;
  char buffer[64];
  while (::recv(as_socket(fd_.get()), buffer, sizeof buffer, 0) > 0) {
  }
}

CancelWaker::CancelWaker(const CancelToken& token) : token_(token) {
  subscription_ = token_.on_cancel([this] { wakeup_.signal(); });
}

unsigned to_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage) {
  return address.to_sockaddr(storage, port);
}

IoResult start_connect(const IpAddress& address, std::uint16_t port, UniqueFd& socket) {
  platform::windows::ensure_winsock();
  sockaddr_storage storage;
  const int length = static_cast<int>(address.to_sockaddr(storage, port));
  UniqueFd fd(::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!fd) return {IoStatus::failed, ::WSAGetLastError()};
  if (!set_non_blocking(as_socket(fd.get()))) return {IoStatus::failed, ::WSAGetLastError()};
  if (::connect(as_socket(fd.get()), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    socket = std::move(fd);
    return {IoStatus::done};
  }
  const int error = ::WSAGetLastError();
  if (error != WSAEWOULDBLOCK) return {IoStatus::failed, error};
  socket = std::move(fd);
  return {IoStatus::deadline};
}

int connect_error(NativeSocket socket) {
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(as_socket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
    return ::WSAGetLastError();
  return error;
}

void reset_on_close(NativeSocket socket) {
  const linger abort_close{1, 0};
  ::setsockopt(as_socket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close),
               sizeof abort_close);
}

IoResult connect_tcp(const IpAddress& address, std::uint16_t port, SteadyTime deadline, const CancelWaker& waker,
                     UniqueFd& socket) {
  if (!waker.valid()) return {IoStatus::failed, WSAEMFILE};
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
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 20));
    const int n = ::send(as_socket(socket), reinterpret_cast<const char*>(data.data() + sent), chunk, 0);
    if (n == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error == WSAEWOULDBLOCK || error == WSAEINTR) continue;
      return {IoStatus::failed, error};
    }
    if (n == 0) return {IoStatus::failed, WSAECONNRESET};
    sent += static_cast<std::size_t>(n);
  }
  return {IoStatus::done, 0, sent};
}

IoResult read_some(NativeSocket socket, std::span<std::uint8_t> buffer, SteadyTime deadline,
                   const CancelWaker& waker) {
  for (;;) {
    const IoResult ready = wait_for(socket, Ready::read, deadline, waker);
    if (ready.status != IoStatus::done) return ready;
    const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
    const int n = ::recv(as_socket(socket), reinterpret_cast<char*>(buffer.data()), chunk, 0);
    if (n == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error == WSAEWOULDBLOCK || error == WSAEINTR) continue;
      return {IoStatus::failed, error};
    }
    return {IoStatus::done, 0, static_cast<std::size_t>(n)};
  }
}

}  // namespace qf::net
